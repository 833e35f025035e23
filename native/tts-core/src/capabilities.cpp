/*
 * Turns the capability records of text-to-speech backends into JSON values. to_json on
 * TtsCapabilities builds one object field by field, calling the helpers for voice cloning, the
 * voice library and each output format, and the string forms of cloning kinds and genders.
 * Optional fields go through optional_json and floats through f32_json from the shared
 * speech-to-text JSON forms, so a field without a value is written the same way everywhere.
 */
#include "velto/tts-core/capabilities.hpp"

#include "velto/stt-core/json_form.hpp"

namespace velto::tts {

using stt::f32_json;
using stt::optional_json;

std::string_view to_string(VoiceCloning::Kind kind) {
  switch (kind) {
    case VoiceCloning::Kind::none: return "none";
    case VoiceCloning::Kind::zero_shot: return "zero_shot";
    case VoiceCloning::Kind::finetune: return "finetune";
    case VoiceCloning::Kind::both: return "both";
  }
  // Reached only for a value outside the named enumerators, such as one cast from an integer; such
  // a value is written as "none".
  return "none";
}

std::string_view to_string(VoiceGender gender) {
  switch (gender) {
    case VoiceGender::female: return "female";
    case VoiceGender::male: return "male";
    case VoiceGender::neutral: return "neutral";
    case VoiceGender::unspecified: return "unspecified";
  }
  // Reached only for a value outside the named enumerators; such a value is written as
  // "unspecified".
  return "unspecified";
}

json::Value to_json(const VoiceCloning& cloning) {
  json::Value out = {{"kind", to_string(cloning.kind)}};
  // min_sample_secs appears only for the kinds that clone from a sample (zero_shot and both); for
  // none and finetune the object holds the kind alone.
  if (cloning.kind == VoiceCloning::Kind::zero_shot || cloning.kind == VoiceCloning::Kind::both)
    out["min_sample_secs"] = f32_json(cloning.min_sample_secs);
  return out;
}

json::Value to_json(const VoiceLibrary& library) {
  switch (library.kind) {
    case VoiceLibrary::Kind::none: return {{"kind", "none"}};
    case VoiceLibrary::Kind::dynamic: return {{"kind", "dynamic"}};
    // Only a static list falls through the switch to the code below, and its JSON kind is spelled
    // "static", not "static_list".
    case VoiceLibrary::Kind::static_list: break;
  }
  json::Value voices = json::Value::array();
  // Each voice becomes an object of id, name, language and gender text, in the order of the
  // record's list.
  for (const auto& v : library.voices)
    voices.push_back(
        {{"id", v.id}, {"name", v.name}, {"language", v.language}, {"gender", to_string(v.gender)}});
  return {{"kind", "static"}, {"voices", std::move(voices)}};
}

json::Value to_json(const TtsCapabilities& c) {
  json::Value formats = json::Value::array();
  // The formats keep the order they have in the record.
  for (const auto& f : c.supported_output_formats) formats.push_back(stt::to_json(f));
  return {{"plain_tts", c.plain_tts},
          {"voicegen_from_text", c.voicegen_from_text},
          {"voice_cloning", to_json(c.voice_cloning)},
          {"dialogue_multispeaker", optional_json(c.dialogue_multispeaker)},
          {"sound_effects", c.sound_effects},
          {"realtime_bidirectional", c.realtime_bidirectional},
          {"streaming_output", c.streaming_output},
          {"voice_library", to_json(c.voice_library)},
          {"max_concurrent_streams", optional_json(c.max_concurrent_streams)},
          {"languages", stt::to_json(c.languages)},
          {"style_control", c.style_control},
          {"ssml", c.ssml},
          {"prosody_control", c.prosody_control},
          {"word_timestamps", c.word_timestamps},
          {"max_chars_per_request", optional_json(c.max_chars_per_request)},
          {"real_time_factor", optional_json(c.real_time_factor)},
          {"typical_ttfb_ms", optional_json(c.typical_ttfb_ms)},
          {"requires_network", c.requires_network},
          {"supported_output_formats", std::move(formats)},
          {"partial_results", c.partial_results},
          {"cost_per_1k_chars_usd", optional_json(c.cost_per_1k_chars_usd)},
          {"cost_per_audio_min_usd", optional_json(c.cost_per_audio_min_usd)}};
}

}  // namespace velto::tts
