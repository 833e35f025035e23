#include "velto/tts-runtime-gemini-live/config.hpp"

#include "velto/stt-remote-core/url.hpp"

namespace velto::tts {

// Fills a config with built-in values only: fixed timeouts, the API key as a reference to an
// environment variable that is resolved later, the bidirectional WebSocket endpoint, and the
// model, voice and audio-only output.
GeminiLiveConfig GeminiLiveConfig::from_env() {
  GeminiLiveConfig c;
  c.request_timeout_secs = 120;
  c.connect_timeout_secs = 10;
  c.read_timeout_secs = 60;
  c.api_key = stt::SecretRef::env("GOOGLE_API_KEY");
  c.ws_base = stt::builtin_url(
      "wss://generativelanguage.googleapis.com/ws/"
      "google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent");
  c.model = "models/gemini-2.0-flash-live-001";
  c.voice = "Puck";
  c.response_modalities = {"AUDIO"};
  return c;
}

}  // namespace velto::tts
