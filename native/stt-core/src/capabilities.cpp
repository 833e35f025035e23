/*
 * Turns a capability record into JSON: enums become their names, absent optional numbers become
 * null, and each audio format becomes its own object in a list.
 */
#include "velto/stt-core/capabilities.hpp"

#include "velto/stt-core/json_form.hpp"

namespace velto::stt {

std::string_view to_string(DiarizationSupport support) {
  switch (support) {
    case DiarizationSupport::none: return "none";
    case DiarizationSupport::speaker_count: return "speaker_count";
    case DiarizationSupport::named_speakers: return "named_speakers";
  }
  // Fallback for a value outside the enumerators.
  return "none";
}

json::Value to_json(const LanguageSupport& languages) {
  // When all is true, any listed codes are left out of the output.
  if (languages.all) return {{"kind", "all"}};
  return {{"kind", "subset"}, {"codes", languages.codes}};
}

json::Value to_json(const SttCapabilities& c) {
  // Starts as an explicit array, so a record with no formats still writes [].
  json::Value formats = json::Value::array();
  for (const auto& f : c.supported_audio_formats) formats.push_back(to_json(f));
  // The float fields go through f32_json, so 0.1f writes as 0.1 rather than 0.10000000149011612,
  // and NaN or infinity as null.
  return {{"batch", c.batch},
          {"streaming_push", c.streaming_push},
          {"realtime_microphone", c.realtime_microphone},
          {"diarization", to_string(c.diarization)},
          {"word_timestamps", c.word_timestamps},
          {"utterance_timestamps", c.utterance_timestamps},
          {"language_detection", c.language_detection},
          {"languages", to_json(c.languages)},
          {"punctuation", c.punctuation},
          {"profanity_filter", c.profanity_filter},
          {"max_audio_secs", optional_json(c.max_audio_secs)},
          {"max_concurrent_streams", optional_json(c.max_concurrent_streams)},
          {"real_time_factor", optional_json(c.real_time_factor)},
          {"requires_network", c.requires_network},
          {"supported_audio_formats", std::move(formats)},
          {"min_chunk_ms", optional_json(c.min_chunk_ms)},
          {"partial_results", c.partial_results},
          {"redaction", c.redaction},
          {"vad_endpointing", c.vad_endpointing},
          {"custom_vocabulary", c.custom_vocabulary},
          {"cost_per_audio_min_usd", optional_json(c.cost_per_audio_min_usd)}};
}

}  // namespace velto::stt
