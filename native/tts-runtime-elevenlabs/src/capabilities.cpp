/*
 * Provides the single capability record of the ElevenLabs backend: a function-local static built
 * on first call and shared by reference for the rest of the process.
 */
#include "velto/tts-runtime-elevenlabs/capabilities.hpp"

namespace velto::tts {

const TtsCapabilities& elevenlabs_capabilities() {
  using stt::AudioFormat;
  using stt::AudioKind;
  using stt::LanguageSupport;
  // Initialised once even with concurrent first callers. Callers may keep the returned reference,
  // as the realtime session does through its spec pointer.
  static const TtsCapabilities caps{
      .plain_tts = true,
      .voicegen_from_text = true,
      .voice_cloning = {VoiceCloning::Kind::both, 60.0f},
      .dialogue_multispeaker = std::nullopt,
      .sound_effects = true,
      .realtime_bidirectional = true,
      .streaming_output = true,
      .voice_library = dynamic_voices(),
      .max_concurrent_streams = 10,
      .languages = LanguageSupport::subset({"en", "es", "fr", "de", "it", "pt", "pl", "tr", "ru", "nl",
                                            "cs", "ar", "zh", "ja", "hu", "ko", "hi", "id", "fi", "fil",
                                            "uk", "el", "vi", "no", "ro", "da", "sk", "sv", "ta", "ms"}),
      .style_control = true,
      .ssml = false,
      .prosody_control = false,
      .word_timestamps = true,
      .max_chars_per_request = 5000,
      .real_time_factor = std::nullopt,
      .typical_ttfb_ms = 150,
      .requires_network = true,
      .supported_output_formats = {AudioFormat::encoded(AudioKind::mp3), pcm16_mono(16000), pcm16_mono(22050),
                                   pcm16_mono(24000), pcm16_mono(44100), AudioFormat::mulaw(8000)},
      .partial_results = true,
      .cost_per_1k_chars_usd = 0.3f,
      .cost_per_audio_min_usd = std::nullopt,
  };
  return caps;
}

namespace {
// Built as the library loads: no thread is ever inside its first build
// when the process forks.
[[maybe_unused]] const auto& g_capabilities_at_load = elevenlabs_capabilities();
}  // namespace

}  // namespace velto::tts
