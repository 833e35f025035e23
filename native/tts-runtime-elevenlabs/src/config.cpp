/*
 * Builds the default ElevenLabs configuration from the environment: fixed timeouts, service URLs,
 * model, voice and output format. The API key is left as a reference to an environment variable
 * and resolved later, per call.
 */
#include "velto/tts-runtime-elevenlabs/config.hpp"

#include <cstdlib>

#include "velto/json/utf8.hpp"
#include "velto/stt-remote-core/url.hpp"

namespace velto::tts {

ElevenLabsConfig ElevenLabsConfig::from_env() {
  std::optional<std::string> agent_id;
  // The agent id is taken only when set and valid UTF-8; otherwise it stays empty and
  // convai_agent_id falls back to the session options.
  if (const char* value = std::getenv("ELEVENLABS_AGENT_ID"); value != nullptr && json::valid_utf8(value)) {
    agent_id = std::string(value);
  }
  return ElevenLabsConfig{
      .request_timeout_secs = 120,
      .connect_timeout_secs = 10,
      .read_timeout_secs = 60,
      .api_key = stt::SecretRef::env("ELEVENLABS_API_KEY"),
      .rest_base = stt::builtin_url("https://api.elevenlabs.io/v1/"),
      .ws_base = stt::builtin_url("wss://api.elevenlabs.io/v1/text-to-speech/"),
      .convai_base = stt::builtin_url("wss://api.elevenlabs.io/v1/convai/conversation"),
      .model_id = "eleven_turbo_v2_5",
      .voice_id = "21m00Tcm4TlvDq8ikWAM",
      .output_format = "mp3_44100_128",
      .agent_id = std::move(agent_id),
      .retry_policy = stt::RetryPolicy{},
  };
}

}  // namespace velto::tts
