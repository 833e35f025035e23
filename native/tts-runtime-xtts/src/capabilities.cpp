/*
 * Describes a backend served by a colocated server as one static TtsCapabilities value, built on
 * the first call and shared by reference. The namespace-scope reference below forces that build at
 * library load. Unlike the other capability sets here, it reports zero-shot voice cloning, at most
 * two concurrent streams and 400 characters per request. Its only output is 16-bit mono PCM at
 * 24000 Hz.
 */
#include "velto/tts-runtime-xtts/capabilities.hpp"

namespace velto::tts {

const TtsCapabilities& xtts_capabilities() {
  using stt::LanguageSupport;
  static const TtsCapabilities caps{
      .plain_tts = true,
      .voicegen_from_text = false,
      .voice_cloning = {VoiceCloning::Kind::zero_shot, 6.0f},
      .dialogue_multispeaker = std::nullopt,
      .sound_effects = false,
      .realtime_bidirectional = false,
      .streaming_output = true,
      .voice_library = dynamic_voices(),
      .max_concurrent_streams = 2,
      .languages = LanguageSupport::subset({"en", "es", "fr", "de", "it", "pt", "pl", "tr", "ru", "nl", "cs", "ar",
                                            "zh", "ja", "ko", "hu", "hi"}),
      .style_control = false,
      .ssml = false,
      .prosody_control = true,
      .word_timestamps = false,
      .max_chars_per_request = 400,
      .real_time_factor = 0.4f,
      .typical_ttfb_ms = 350,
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
[[maybe_unused]] const auto& g_capabilities_at_load = xtts_capabilities();
}  // namespace

}  // namespace velto::tts
