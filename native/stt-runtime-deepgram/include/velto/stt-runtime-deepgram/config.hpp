#pragma once
// Settings of the Deepgram backend.
#include <boost/url/url.hpp>

#include <optional>
#include <string>

#include "velto/stt-remote-core/http.hpp"
#include "velto/stt-remote-core/retry.hpp"
#include "velto/stt-remote-core/secret.hpp"

namespace velto::stt {

struct DeepgramConfig {
  std::optional<std::uint64_t> request_timeout_secs;
  std::optional<std::uint64_t> connect_timeout_secs;
  std::optional<std::uint64_t> read_timeout_secs;
  SecretRef api_key;
  boost::urls::url rest_base;  // ends in '/': "listen" is resolved against it
  boost::urls::url ws_base;    // the live endpoint, /v1/listen
  std::string model;
  std::optional<std::string> language;
  std::optional<std::string> tier;
  RetryPolicy retry_policy;

  // The built-in defaults; reads no environment variable (the key stays a
  // reference to DEEPGRAM_API_KEY).
  static DeepgramConfig from_env();

  HttpClientOptions http_options() const {
    return {request_timeout_secs, connect_timeout_secs, read_timeout_secs};
  }
};

}  // namespace velto::stt
