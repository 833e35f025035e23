/*
 * Holds one fixed capability record per speech backend. Each record is built as a function-local
 * static on its first call and returned by const reference, so every call yields the same object
 * and callers may compare addresses. The records differ in the features they claim, in how voices
 * are listed (a fixed list or a dynamic library), and in their language sets, output formats,
 * limits, speed figures and cost basis. The helpers in the anonymous namespace only shorten the
 * format and library entries.
 */
#include "velto/tts-core/tables.hpp"

namespace velto::tts {

namespace {

using stt::AudioFormat;
using stt::AudioKind;
using stt::LanguageSupport;
using stt::SampleFormat;
using G = VoiceGender;

// Every PCM format built here is mono with i16 samples at the given rate; for example,
// pcm16(24000) is one channel at 24000 Hz.
AudioFormat pcm16(std::uint32_t rate) { return AudioFormat::pcm(rate, 1, SampleFormat::i16); }
// Shorthand for an encoded format named only by its kind, with no rate or channel count given
// here.
AudioFormat enc(AudioKind kind) { return AudioFormat::encoded(kind); }

// A dynamic library carries an empty voice list, so its voices cannot be read from these tables.
VoiceLibrary dynamic() { return {VoiceLibrary::Kind::dynamic, {}}; }
// A static library holds exactly the voices listed where it is called, in that order.
VoiceLibrary voices(std::vector<VoiceInfo> list) { return {VoiceLibrary::Kind::static_list, std::move(list)}; }

}  // namespace

// The only record with voice cloning of kind both, and the only one with word timestamps turned
// on. It caps requests at 5000 and concurrent streams at 10, and prices by characters. It offers
// encoded mp3, PCM at four rates and 8000 Hz mu-law.
const TtsCapabilities& elevenlabs_capabilities() {
  // Designated initializers must follow the declaration order of the members of TtsCapabilities,
  // so reordering those members breaks every table in this file.
  static const TtsCapabilities caps{
      .plain_tts = true,
      .voicegen_from_text = true,
      .voice_cloning = {VoiceCloning::Kind::both, 60.0f},
      .dialogue_multispeaker = std::nullopt,
      .sound_effects = true,
      .realtime_bidirectional = true,
      .streaming_output = true,
      .voice_library = dynamic(),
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
      .supported_output_formats = {enc(AudioKind::mp3), pcm16(16000), pcm16(22050), pcm16(24000), pcm16(44100),
                                   AudioFormat::mulaw(8000)},
      .partial_results = true,
      .cost_per_1k_chars_usd = 0.3f,
      .cost_per_audio_min_usd = std::nullopt,
  };
  // Initialization of a function-local static is thread-safe in C++, so concurrent first calls
  // still build the record exactly once.
  return caps;
}

// Eleven fixed voices, all tagged "en", while the language set accepts any language. It has the
// lower of the two per-character prices here, the slowest typical first byte (400) and a request
// cap of 4096. It offers five encoded formats plus PCM at 24000 Hz.
const TtsCapabilities& openai_speech_capabilities() {
  static const TtsCapabilities caps{
      .plain_tts = true,
      .voicegen_from_text = false,
      .voice_cloning = {VoiceCloning::Kind::none, 0.0f},
      .dialogue_multispeaker = std::nullopt,
      .sound_effects = false,
      .realtime_bidirectional = false,
      .streaming_output = true,
      .voice_library = voices({{"alloy", "Alloy", "en", G::neutral},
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
      .supported_output_formats = {enc(AudioKind::mp3), enc(AudioKind::opus), enc(AudioKind::aac),
                                   enc(AudioKind::flac), enc(AudioKind::wav), pcm16(24000)},
      .partial_results = true,
      .cost_per_1k_chars_usd = 0.015f,
      .cost_per_audio_min_usd = std::nullopt,
  };
  return caps;
}

// Claims no plain synthesis, only bidirectional realtime. It is priced per audio minute rather
// than per character and sets no request cap. It has eight fixed voices tagged "en-us", allows at
// most 8 concurrent streams, and outputs only PCM at 24000 Hz or 8000 Hz mu-law.
const TtsCapabilities& openai_realtime_capabilities() {
  static const TtsCapabilities caps{
      .plain_tts = false,
      .voicegen_from_text = false,
      .voice_cloning = {VoiceCloning::Kind::none, 0.0f},
      .dialogue_multispeaker = std::nullopt,
      .sound_effects = false,
      .realtime_bidirectional = true,
      .streaming_output = true,
      .voice_library = voices({{"alloy", "Alloy", "en-us", G::neutral},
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
      .supported_output_formats = {pcm16(24000), AudioFormat::mulaw(8000)},
      .partial_results = true,
      .cost_per_1k_chars_usd = std::nullopt,
      .cost_per_audio_min_usd = 0.06f,
  };
  return caps;
}

// Realtime only, like openai_realtime_capabilities, but it claims no style control and gives a
// price in neither unit. It lists five fixed voices, allows at most 4 concurrent streams, and
// outputs a single PCM format at 24000 Hz.
const TtsCapabilities& gemini_live_capabilities() {
  static const TtsCapabilities caps{
      .plain_tts = false,
      .voicegen_from_text = false,
      .voice_cloning = {VoiceCloning::Kind::none, 0.0f},
      .dialogue_multispeaker = std::nullopt,
      .sound_effects = false,
      .realtime_bidirectional = true,
      .streaming_output = true,
      .voice_library = voices({{"Puck", "Puck", "en-us", G::male},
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
      .supported_output_formats = {pcm16(24000)},
      .partial_results = true,
      .cost_per_1k_chars_usd = std::nullopt,
      .cost_per_audio_min_usd = std::nullopt,
  };
  return caps;
}

// The only record that sets dialogue_multispeaker (to 5). It also claims sound effects, voice
// generation from text, zero-shot cloning with a value of 3.0 and prosody control. It runs without
// the network at a real-time factor of 0.51.
const TtsCapabilities& moss_capabilities() {
  static const TtsCapabilities caps{
      .plain_tts = true,
      .voicegen_from_text = true,
      .voice_cloning = {VoiceCloning::Kind::zero_shot, 3.0f},
      .dialogue_multispeaker = 5,
      .sound_effects = true,
      .realtime_bidirectional = true,
      .streaming_output = true,
      .voice_library = dynamic(),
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
      .supported_output_formats = {pcm16(24000)},
      .partial_results = true,
      .cost_per_1k_chars_usd = std::nullopt,
      .cost_per_audio_min_usd = std::nullopt,
  };
  return caps;
}

// Runs without the network, with a dynamic voice library and the widest language subset here (34
// codes). It has the lowest real-time factor (0.05) and the lowest typical first byte (80). Its
// only output is PCM at 22050 Hz, a rate that otherwise only elevenlabs_capabilities lists.
const TtsCapabilities& piper_capabilities() {
  static const TtsCapabilities caps{
      .plain_tts = true,
      .voicegen_from_text = false,
      .voice_cloning = {VoiceCloning::Kind::none, 0.0f},
      .dialogue_multispeaker = std::nullopt,
      .sound_effects = false,
      .realtime_bidirectional = false,
      .streaming_output = true,
      .voice_library = dynamic(),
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
      .supported_output_formats = {pcm16(22050)},
      .partial_results = true,
      .cost_per_1k_chars_usd = std::nullopt,
      .cost_per_audio_min_usd = std::nullopt,
  };
  return caps;
}

// Twenty-one fixed voices. Each id prefix agrees with the entry's tags: "af" and "am" mark en-us
// female and male, while "bf" and "bm" mark en-gb female and male. The language subset is "en"
// alone.
const TtsCapabilities& kokoro_capabilities() {
  static const TtsCapabilities caps{
      .plain_tts = true,
      .voicegen_from_text = false,
      .voice_cloning = {VoiceCloning::Kind::none, 0.0f},
      .dialogue_multispeaker = std::nullopt,
      .sound_effects = false,
      .realtime_bidirectional = false,
      .streaming_output = true,
      .voice_library = voices({{"af_alloy", "Alloy", "en-us", G::female},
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
      .supported_output_formats = {pcm16(24000)},
      .partial_results = true,
      .cost_per_1k_chars_usd = std::nullopt,
      .cost_per_audio_min_usd = std::nullopt,
  };
  return caps;
}

// Zero-shot cloning with a value of 6.0, run without the network. It has the lowest request cap
// here (400) and allows at most 2 concurrent streams, the fewest among records that set any limit.
const TtsCapabilities& xtts_capabilities() {
  static const TtsCapabilities caps{
      .plain_tts = true,
      .voicegen_from_text = false,
      .voice_cloning = {VoiceCloning::Kind::zero_shot, 6.0f},
      .dialogue_multispeaker = std::nullopt,
      .sound_effects = false,
      .realtime_bidirectional = false,
      .streaming_output = true,
      .voice_library = dynamic(),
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
      .supported_output_formats = {pcm16(24000)},
      .partial_results = true,
      .cost_per_1k_chars_usd = std::nullopt,
      .cost_per_audio_min_usd = std::nullopt,
  };
  return caps;
}

}  // namespace velto::tts
