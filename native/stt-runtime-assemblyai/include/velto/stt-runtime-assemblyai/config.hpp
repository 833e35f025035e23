#pragma once
// Settings of the AssemblyAI backend.
#include <boost/url/url.hpp>

#include <optional>
#include <string>

#include "velto/stt-remote-core/http.hpp"
#include "velto/stt-remote-core/retry.hpp"
#include "velto/stt-remote-core/secret.hpp"

namespace velto::stt {

struct AssemblyAiConfig {
  std::optional<std::uint64_t> request_timeout_secs;
  std::optional<std::uint64_t> connect_timeout_secs;
  std::optional<std::uint64_t> read_timeout_secs;
  SecretRef api_key;
  boost::urls::url rest_base;  // ends in '/': REST paths are resolved against it
  boost::urls::url ws_base;    // the live endpoint, /v3/ws
  std::string speech_model;
  std::optional<std::string> language;
  RetryPolicy retry_policy;  // the upload only
  bool speaker_labels = false;

  // The built-in defaults; reads no environment variable (the key stays a
  // reference to ASSEMBLYAI_API_KEY).
  static AssemblyAiConfig from_env();

  HttpClientOptions http_options() const {
    return {request_timeout_secs, connect_timeout_secs, read_timeout_secs};
  }
};

}  // namespace velto::stt
