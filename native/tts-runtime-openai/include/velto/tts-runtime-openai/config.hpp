#pragma once
// Settings of the OpenAI speech backend.
#include <boost/url/url.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "velto/stt-remote-core/http.hpp"
#include "velto/stt-remote-core/retry.hpp"
#include "velto/stt-remote-core/secret.hpp"

namespace velto::tts {

struct OpenAiTtsConfig {
  std::optional<std::uint64_t> request_timeout_secs;
  std::optional<std::uint64_t> connect_timeout_secs;
  std::optional<std::uint64_t> read_timeout_secs;
  stt::SecretRef api_key;
  boost::urls::url base_url;  // "audio/speech" is resolved against it
  std::string model;
  std::string voice;  // kept for callers: the voice always comes from the request
  std::string response_format;
  std::optional<std::string> organization;
  std::optional<float> speed;
  stt::RetryPolicy retry_policy;

  // The built-in defaults; reads no environment variable (the key stays a
  // reference to OPENAI_API_KEY, read on each call).
  static OpenAiTtsConfig from_env();

  stt::HttpClientOptions http_options() const {
    return {request_timeout_secs, connect_timeout_secs, read_timeout_secs};
  }
};

}  // namespace velto::tts
