#pragma once
// Settings of the ElevenLabs backend (speech, sound effects, agents).
#include <boost/url/url.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "velto/stt-remote-core/http.hpp"
#include "velto/stt-remote-core/retry.hpp"
#include "velto/stt-remote-core/secret.hpp"

namespace velto::tts {

struct ElevenLabsConfig {
  std::optional<std::uint64_t> request_timeout_secs;
  std::optional<std::uint64_t> connect_timeout_secs;
  std::optional<std::uint64_t> read_timeout_secs;
  stt::SecretRef api_key;
  boost::urls::url rest_base;    // speech, sound effects and streamed speech
  boost::urls::url ws_base;      // kept for callers; nothing reads it
  boost::urls::url convai_base;  // the conversational-agent endpoint
  std::string model_id;
  std::string voice_id;  // kept for callers: the voice always comes from the request
  std::string output_format;
  std::optional<std::string> agent_id;
  stt::RetryPolicy retry_policy;

  // The built-in defaults. Reads one variable, ELEVENLABS_AGENT_ID, into
  // `agent_id` when it is set and valid UTF-8 (an empty value counts); the
  // key stays a reference to ELEVENLABS_API_KEY, read on each request.
  static ElevenLabsConfig from_env();

  stt::HttpClientOptions http_options() const {
    return {request_timeout_secs, connect_timeout_secs, read_timeout_secs};
  }
};

}  // namespace velto::tts
