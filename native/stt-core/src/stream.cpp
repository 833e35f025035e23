/*
 * Gives each StreamEvent alternative its tag text and JSON form by visiting the event's variant.
 * Kind maps alternatives to tag names. Form builds objects whose "kind" member carries the same
 * tag, and turns segments, words and speakers into JSON with the transcript converters. Of Form's
 * overloads, only the Metadata one returns an error, through metadata_json.
 */
#include "velto/stt-core/stream.hpp"

#include "velto/stt-core/json_form.hpp"

namespace velto::stt {

namespace {
// There is one overload for each alternative; an alternative without one makes the std::visit
// below fail to compile.
struct Kind {
  std::string_view operator()(const StreamEvent::Partial&) const { return "partial"; }
  std::string_view operator()(const StreamEvent::Final&) const { return "final"; }
  std::string_view operator()(const StreamEvent::SpeakerTurn&) const { return "speaker_turn"; }
  std::string_view operator()(const StreamEvent::UtteranceEnd&) const { return "utterance_end"; }
  // The tag stays "metadata" even when the payload's own "kind" member differs.
  std::string_view operator()(const StreamEvent::Metadata&) const { return "metadata"; }
};

struct Form {
  using R = std::expected<json::Value, json::Error>;
  R operator()(const StreamEvent::Partial& e) const {
    // No words give an empty array, not null.
    json::Value words = json::Value::array();
    for (const auto& w : e.words) words.push_back(to_json(w));
    return json::Value{{"kind", "partial"},
                       {"text", e.text},
                       {"start_ms", e.start_ms},
                       {"end_ms", e.end_ms},
                       {"words", std::move(words)}};
  }
  R operator()(const StreamEvent::Final& e) const {
    return json::Value{{"kind", "final"}, {"segment", to_json(e.segment)}};
  }
  R operator()(const StreamEvent::SpeakerTurn& e) const {
    return json::Value{{"kind", "speaker_turn"}, {"speaker", to_json(e.speaker)}, {"at_ms", e.at_ms}};
  }
  R operator()(const StreamEvent::UtteranceEnd& e) const {
    return json::Value{{"kind", "utterance_end"}, {"at_ms", e.at_ms}};
  }
  // "StreamEvent" names the enum in the error text for a payload that is neither null nor an
  // object.
  R operator()(const StreamEvent::Metadata& e) const { return metadata_json(e.value, "StreamEvent"); }
};
}  // namespace

std::string_view StreamEvent::kind() const { return std::visit(Kind{}, value); }

std::expected<json::Value, json::Error> to_json(const StreamEvent& event) {
  return std::visit(Form{}, event.value);
}

}  // namespace velto::stt
