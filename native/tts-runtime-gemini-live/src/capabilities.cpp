/*
 * Builds the backend's capability record once, in a function-local static, and returns a reference
 * to that one object on every call. A namespace-scope reference forces the first build while the
 * library loads. The record describes a realtime-only backend: streamed output, no plain
 * synthesis, five prebuilt voices, every language, at most four concurrent streams and 24 kHz mono
 * PCM16 output.
 */
#include "velto/tts-runtime-gemini-live/capabilities.hpp"

namespace velto::tts {

const TtsCapabilities& gemini_live_capabilities() {
  using stt::LanguageSupport;
  using G = VoiceGender;
  // The language runs this initialiser exactly once, even when first calls race. The runner's
  // constructor and every other caller share this object.
  static const TtsCapabilities caps{
      .plain_tts = false,
      .voicegen_from_text = false,
      .voice_cloning = {VoiceCloning::Kind::none, 0.0f},
      .dialogue_multispeaker = std::nullopt,
      .sound_effects = false,
      .realtime_bidirectional = true,
      .streaming_output = true,
      .voice_library = voice_list({{"Puck", "Puck", "en-us", G::male},
                                   {"Charon", "Charon", "en-us", G::male},
                                   {"Kore", "Kore", "en-us", G::female},
                                   {"Fenrir", "Fenrir", "en-us", G::male},
                                   {"Aoede", "Aoede", "en-us", G::female}}),
      .max_concurrent_streams = 4,
      .languages = LanguageSupport::every(),
      .style_control = false,
      .ssml = false,
      .prosody_control = false,
      .word_timestamps = false,
      .max_chars_per_request = std::nullopt,
      .real_time_factor = std::nullopt,
      .typical_ttfb_ms = 280,
      .requires_network = true,
      .supported_output_formats = {pcm16_mono(24000)},
      .partial_results = true,
      .cost_per_1k_chars_usd = std::nullopt,
      .cost_per_audio_min_usd = std::nullopt,
  };
  return caps;
}

namespace {
// Built as the library loads: no thread is ever inside its first build
// when the process forks.
[[maybe_unused]] const auto& g_capabilities_at_load = gemini_live_capabilities();
}  // namespace

}  // namespace velto::tts
