/*
 * Describes what the hosted speech endpoint can do as one static TtsCapabilities value. The value
 * is built on the first call and returned by reference to every later caller. The runner's
 * capabilities() returns it, and the namespace-scope reference below forces that first build while
 * the library loads. Each output kind listed here is one that plan in the runner maps to its own
 * response_format name.
 */
#include "velto/tts-runtime-openai/capabilities.hpp"

namespace velto::tts {

const TtsCapabilities& openai_speech_capabilities() {
  using stt::AudioFormat;
  using stt::AudioKind;
  using stt::LanguageSupport;
  using G = VoiceGender;
  // A function-local static, so C++ builds it once even when several threads make the first call.
  // The PCM entry's 24000 Hz matches the rate format_from_str reports for "pcm". At 0.015 USD per
  // 1000 characters, a 4096-character request, the largest allowed here, costs about 0.061 USD.
  static const TtsCapabilities caps{
      .plain_tts = true,
      .voicegen_from_text = false,
      .voice_cloning = {VoiceCloning::Kind::none, 0.0f},
      .dialogue_multispeaker = std::nullopt,
      .sound_effects = false,
      .realtime_bidirectional = false,
      .streaming_output = true,
      .voice_library = voice_list({{"alloy", "Alloy", "en", G::neutral},
                                   {"echo", "Echo", "en", G::male},
                                   {"fable", "Fable", "en", G::neutral},
                                   {"onyx", "Onyx", "en", G::male},
                                   {"nova", "Nova", "en", G::female},
                                   {"shimmer", "Shimmer", "en", G::female},
                                   {"ash", "Ash", "en", G::male},
                                   {"ballad", "Ballad", "en", G::male},
                                   {"coral", "Coral", "en", G::female},
                                   {"sage", "Sage", "en", G::neutral},
                                   {"verse", "Verse", "en", G::neutral}}),
      .max_concurrent_streams = std::nullopt,
      .languages = LanguageSupport::every(),
      .style_control = true,
      .ssml = false,
      .prosody_control = false,
      .word_timestamps = false,
      .max_chars_per_request = 4096,
      .real_time_factor = std::nullopt,
      .typical_ttfb_ms = 400,
      .requires_network = true,
      .supported_output_formats = {AudioFormat::encoded(AudioKind::mp3), AudioFormat::encoded(AudioKind::opus),
                                   AudioFormat::encoded(AudioKind::aac), AudioFormat::encoded(AudioKind::flac),
                                   AudioFormat::encoded(AudioKind::wav), pcm16_mono(24000)},
      .partial_results = true,
      .cost_per_1k_chars_usd = 0.015f,
      .cost_per_audio_min_usd = std::nullopt,
  };
  return caps;
}

namespace {
// Built as the library loads: no thread is ever inside its first build
// when the process forks.
[[maybe_unused]] const auto& g_capabilities_at_load = openai_speech_capabilities();
}  // namespace

}  // namespace velto::tts
