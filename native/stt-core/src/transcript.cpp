/*
 * Gives the JSON forms of words, speaker tags, segments and transcripts. Absent optionals become
 * null through optional_json, so every key is always present. Vectors become arrays, and an empty
 * one becomes []. A transcript's duration goes through f32_json, which writes the shortest float
 * form, or null when the value is not finite.
 */
#include "velto/stt-core/transcript.hpp"

#include "velto/stt-core/json_form.hpp"

namespace velto::stt {

namespace {
// Needs a to_json overload for T visible where it is used; it is instantiated for Word and
// Segment.
template <class T>
json::Value array_of(const std::vector<T>& items) {
  json::Value out = json::Value::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}
}  // namespace

json::Value to_json(const Word& word) {
  return {{"text", word.text},
          {"start_ms", word.start_ms},
          {"end_ms", word.end_ms},
          {"confidence", optional_json(word.confidence)}};
}

json::Value to_json(const SpeakerTag& speaker) {
  return {{"id", speaker.id}, {"label", optional_json(speaker.label)}};
}

// A missing speaker is written as an explicit null, like the optional fields.
json::Value to_json(const Segment& segment) {
  return {{"text", segment.text},
          {"start_ms", segment.start_ms},
          {"end_ms", segment.end_ms},
          {"words", array_of(segment.words)},
          {"speaker", segment.speaker ? to_json(*segment.speaker) : json::Value(nullptr)},
          {"confidence", optional_json(segment.confidence)}};
}

// duration_secs goes through f32_json, so 0.3f is written as 0.3 and infinity as null. backend is
// the kind's text.
json::Value to_json(const Transcript& transcript) {
  return {{"text", transcript.text},
          {"language", optional_json(transcript.language)},
          {"segments", array_of(transcript.segments)},
          {"duration_secs", f32_json(transcript.duration_secs)},
          {"backend", transcript.backend.text()},
          {"model_id", optional_json(transcript.model_id)},
          {"cost_usd", optional_json(transcript.cost_usd)}};
}

}  // namespace velto::stt
