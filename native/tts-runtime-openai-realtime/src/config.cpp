/*
 * Default settings for the realtime backend. The API key is only named by its environment variable
 * here and is resolved when a session opens.
 */
#include "velto/tts-runtime-openai-realtime/config.hpp"

#include "velto/stt-remote-core/url.hpp"

namespace velto::tts {

// The order given here is the order in which session_update writes the modalities.
std::vector<std::string> default_modalities() { return {"audio", "text"}; }

// instructions stays unset, which makes session_update send an empty string unless a session's
// options give instructions.
OpenAiRealtimeConfig OpenAiRealtimeConfig::from_env() {
  OpenAiRealtimeConfig c;
  c.request_timeout_secs = 120;
  c.connect_timeout_secs = 10;
  c.read_timeout_secs = 60;
  c.api_key = stt::SecretRef::env("OPENAI_API_KEY");
  c.ws_base = stt::builtin_url("wss://api.openai.com/v1/realtime");
  c.model = "gpt-4o-realtime-preview";
  c.voice = "alloy";
  c.modalities = default_modalities();
  c.sample_rate = 24000;
  return c;
}

}  // namespace velto::tts
