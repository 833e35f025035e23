/*
 * Describes what this backend offers: realtime two-way sessions only, with no plain synthesis,
 * eight fixed voices, and two output formats. The description is built once as a function-local
 * static and forced at library load. Sessions and the runner keep references or pointers to it.
 */
#include "velto/tts-runtime-openai-realtime/capabilities.hpp"

namespace velto::tts {

const TtsCapabilities& openai_realtime_capabilities() {
  using stt::AudioFormat;
  using stt::LanguageSupport;
  using G = VoiceGender;
  // A static local, so every call returns the same object and its address stays valid for the
  // whole process. WsSession stores that address in SessionSpec.
  static const TtsCapabilities caps{
      .plain_tts = false,
      .voicegen_from_text = false,
      .voice_cloning = {VoiceCloning::Kind::none, 0.0f},
      .dialogue_multispeaker = std::nullopt,
      .sound_effects = false,
      .realtime_bidirectional = true,
      .streaming_output = true,
      .voice_library = voice_list({{"alloy", "Alloy", "en-us", G::neutral},
                                   {"ash", "Ash", "en-us", G::male},
                                   {"ballad", "Ballad", "en-us", G::male},
                                   {"coral", "Coral", "en-us", G::female},
                                   {"echo", "Echo", "en-us", G::male},
                                   {"sage", "Sage", "en-us", G::female},
                                   {"shimmer", "Shimmer", "en-us", G::female},
                                   {"verse", "Verse", "en-us", G::male}}),
      .max_concurrent_streams = 8,
      .languages = LanguageSupport::every(),
      .style_control = true,
      .ssml = false,
      .prosody_control = false,
      .word_timestamps = false,
      .max_chars_per_request = std::nullopt,
      .real_time_factor = std::nullopt,
      .typical_ttfb_ms = 220,
      .requires_network = true,
      .supported_output_formats = {pcm16_mono(24000), AudioFormat::mulaw(8000)},
      .partial_results = true,
      .cost_per_1k_chars_usd = std::nullopt,
      .cost_per_audio_min_usd = 0.06f,
  };
  // Returns the one shared instance, never a copy built per call.
  return caps;
}

namespace {
// Built as the library loads: no thread is ever inside its first build
// when the process forks.
[[maybe_unused]] const auto& g_capabilities_at_load = openai_realtime_capabilities();
}  // namespace

}  // namespace velto::tts
