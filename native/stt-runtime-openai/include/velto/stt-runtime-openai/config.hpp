#pragma once
// Settings of the OpenAI transcription backend.
#include <boost/url/url.hpp>

#include <optional>
#include <string>

#include "velto/stt-remote-core/http.hpp"
#include "velto/stt-remote-core/retry.hpp"
#include "velto/stt-remote-core/secret.hpp"

namespace velto::stt {

struct OpenAiSttConfig {
  std::optional<std::uint64_t> request_timeout_secs;
  std::optional<std::uint64_t> connect_timeout_secs;
  std::optional<std::uint64_t> read_timeout_secs;
  SecretRef api_key;
  boost::urls::url base_url;  // ends in '/': "audio/transcriptions" is resolved against it
  std::string model;
  std::optional<std::string> organization;
  std::optional<std::string> language;
  RetryPolicy retry_policy;

  // The built-in defaults; reads no environment variable (the key stays a
  // reference to OPENAI_API_KEY).
  static OpenAiSttConfig from_env();

  HttpClientOptions http_options() const {
    return {request_timeout_secs, connect_timeout_secs, read_timeout_secs};
  }
};

}  // namespace velto::stt
