/*
 * Builds this on-device backend's capability record once and returns that same object on every
 * call. A namespace-scope reference forces the build while the library loads. The record offers
 * plain and streamed synthesis with prosody control but no realtime sessions. It lists a fixed
 * library of 21 voices, supports English only, needs no network, and outputs 24 kHz mono PCM16.
 */
#include "velto/tts-runtime-kokoro/capabilities.hpp"

namespace velto::tts {

const TtsCapabilities& kokoro_capabilities() {
  using stt::LanguageSupport;
  using G = VoiceGender;
  // Initialised exactly once by the language, even when first calls race.
  static const TtsCapabilities caps{
      .plain_tts = true,
      .voicegen_from_text = false,
      .voice_cloning = {VoiceCloning::Kind::none, 0.0f},
      .dialogue_multispeaker = std::nullopt,
      .sound_effects = false,
      .realtime_bidirectional = false,
      .streaming_output = true,
      .voice_library = voice_list({{"af_alloy", "Alloy", "en-us", G::female},
                                   {"af_aoede", "Aoede", "en-us", G::female},
                                   {"af_bella", "Bella", "en-us", G::female},
                                   {"af_jessica", "Jessica", "en-us", G::female},
                                   {"af_kore", "Kore", "en-us", G::female},
                                   {"af_nicole", "Nicole", "en-us", G::female},
                                   {"af_nova", "Nova", "en-us", G::female},
                                   {"af_sarah", "Sarah", "en-us", G::female},
                                   {"af_sky", "Sky", "en-us", G::female},
                                   {"am_adam", "Adam", "en-us", G::male},
                                   {"am_echo", "Echo", "en-us", G::male},
                                   {"am_eric", "Eric", "en-us", G::male},
                                   {"am_fenrir", "Fenrir", "en-us", G::male},
                                   {"am_liam", "Liam", "en-us", G::male},
                                   {"am_michael", "Michael", "en-us", G::male},
                                   {"am_onyx", "Onyx", "en-us", G::male},
                                   {"am_puck", "Puck", "en-us", G::male},
                                   {"bf_emma", "Emma", "en-gb", G::female},
                                   {"bf_isabella", "Isabella", "en-gb", G::female},
                                   {"bm_george", "George", "en-gb", G::male},
                                   {"bm_lewis", "Lewis", "en-gb", G::male}}),
      .max_concurrent_streams = std::nullopt,
      .languages = LanguageSupport::subset({"en"}),
      .style_control = false,
      .ssml = false,
      .prosody_control = true,
      .word_timestamps = false,
      .max_chars_per_request = std::nullopt,
      .real_time_factor = 0.1f,
      .typical_ttfb_ms = 120,
      .requires_network = false,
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
[[maybe_unused]] const auto& g_capabilities_at_load = kokoro_capabilities();
}  // namespace

}  // namespace velto::tts
