/*
 * Builds this server-backed backend's capability record once, in a function-local static, and
 * returns that object on every call. A namespace-scope reference forces the build while the
 * library loads. It advertises plain and realtime synthesis, zero-shot cloning, up to five
 * dialogue speakers, sound effects, ten languages, and a voice library from dynamic_voices()
 * rather than a fixed list.
 */
#include "velto/tts-runtime-moss/capabilities.hpp"

namespace velto::tts {

const TtsCapabilities& moss_capabilities() {
  using stt::LanguageSupport;
  static const TtsCapabilities caps{
      .plain_tts = true,
      .voicegen_from_text = true,
      .voice_cloning = {VoiceCloning::Kind::zero_shot, 3.0f},
      .dialogue_multispeaker = 5,
      .sound_effects = true,
      .realtime_bidirectional = true,
      .streaming_output = true,
      .voice_library = dynamic_voices(),
      .max_concurrent_streams = 4,
      .languages = LanguageSupport::subset({"en", "zh", "ja", "ko", "fr", "de", "es", "ar", "ru", "hi"}),
      .style_control = true,
      .ssml = false,
      .prosody_control = true,
      .word_timestamps = false,
      .max_chars_per_request = std::nullopt,
      .real_time_factor = 0.51f,
      .typical_ttfb_ms = 180,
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
[[maybe_unused]] const auto& g_capabilities_at_load = moss_capabilities();
}  // namespace

}  // namespace velto::tts
