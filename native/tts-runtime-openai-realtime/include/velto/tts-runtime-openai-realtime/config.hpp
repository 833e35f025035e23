#pragma once
// Settings of the OpenAI Realtime backend.
#include "velto/stt-remote-core/secret.hpp"

#include <boost/url/url.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto::tts {

// "audio", "text".
std::vector<std::string> default_modalities();

struct OpenAiRealtimeConfig {
  std::optional<std::uint64_t> request_timeout_secs;  // read by nothing: no HTTP requests
  std::optional<std::uint64_t> connect_timeout_secs;  // read by nothing
  std::optional<std::uint64_t> read_timeout_secs;     // read by nothing
  stt::SecretRef api_key;
  boost::urls::url ws_base;
  std::string model;
  std::string voice;
  std::vector<std::string> modalities;
  std::optional<std::string> instructions;
  std::uint32_t sample_rate = 24000;  // read by nothing

  // The built-in defaults; reads no environment variable.
  static OpenAiRealtimeConfig from_env();
};

}  // namespace velto::tts
