/*
 * Describes an on-device backend as one static TtsCapabilities value, built on the first call and
 * then shared by reference. The namespace-scope reference below makes that first call while the
 * library loads. Voices are reported as dynamic rather than listed, and output is 16-bit mono PCM
 * at 22050 Hz. No network, per-request character limit or cost is reported.
 */
#include "velto/tts-runtime-piper/capabilities.hpp"

namespace velto::tts {

const TtsCapabilities& piper_capabilities() {
  using stt::LanguageSupport;
  // A function-local static, so C++ builds it once even when several threads make the first call.
  static const TtsCapabilities caps{
      .plain_tts = true,
      .voicegen_from_text = false,
      .voice_cloning = {VoiceCloning::Kind::none, 0.0f},
      .dialogue_multispeaker = std::nullopt,
      .sound_effects = false,
      .realtime_bidirectional = false,
      .streaming_output = true,
      .voice_library = dynamic_voices(),
      .max_concurrent_streams = std::nullopt,
      .languages = LanguageSupport::subset({"ar", "ca", "cs", "cy", "da", "de", "el", "en", "es", "fa", "fi", "fr",
                                            "hu", "is", "it", "ka", "kk", "lb", "ne", "nl", "no", "pl", "pt", "ro",
                                            "ru", "sk", "sl", "sr", "sv", "sw", "tr", "uk", "vi", "zh"}),
      .style_control = false,
      .ssml = false,
      .prosody_control = true,
      .word_timestamps = false,
      .max_chars_per_request = std::nullopt,
      .real_time_factor = 0.05f,
      .typical_ttfb_ms = 80,
      .requires_network = false,
      .supported_output_formats = {pcm16_mono(22050)},
      .partial_results = true,
      .cost_per_1k_chars_usd = std::nullopt,
      .cost_per_audio_min_usd = std::nullopt,
  };
  return caps;
}

namespace {
// Built as the library loads: no thread is ever inside its first build
// when the process forks.
[[maybe_unused]] const auto& g_capabilities_at_load = piper_capabilities();
}  // namespace

}  // namespace velto::tts
