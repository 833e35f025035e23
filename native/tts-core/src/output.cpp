/*
 * Converts synthesis results and realtime events to JSON. An AudioOutput becomes an object holding
 * its format, duration, character count, backend name and optional fields. A RealtimeEvent is
 * passed by std::visit to Form, which gives each alternative an object tagged by kind; chunk bytes
 * are written as an array of numbers and word timings as objects. RealtimeEvent::kind names the
 * alternative by its index in the variant, with the same spellings as the JSON tags.
 */
#include "velto/tts-core/output.hpp"

#include "velto/stt-core/json_form.hpp"

namespace velto::tts {

using stt::f32_json;
using stt::optional_json;

json::Value to_json(const AudioOutput& output) {
  return {{"format", stt::to_json(output.format)},
          {"duration_secs", f32_json(output.duration_secs)},
          {"characters_processed", output.characters_processed},
          {"backend", output.backend.text()},
          {"model_id", optional_json(output.model_id)},
          {"voice_id_used", optional_json(output.voice_id_used)},
          {"cost_usd", optional_json(output.cost_usd)}};
}

namespace {

json::Value words_json(const std::vector<WordTiming>& words) {
  json::Value out = json::Value::array();
  for (const auto& w : words)
    out.push_back({{"text", w.text}, {"start_ms", w.start_ms}, {"end_ms", w.end_ms}});
  return out;
}

json::Value chunk_json(const AudioChunk& chunk) {
  json::Value bytes = json::Value::array();
  // Every byte becomes its own JSON number, so a chunk of n bytes gives an array of n integers
  // from 0 to 255.
  for (std::uint8_t b : chunk.bytes.span()) bytes.push_back(b);
  return {{"bytes", std::move(bytes)},
          {"seq", chunk.seq},
          {"is_final", chunk.is_final},
          {"words", words_json(chunk.words)}};
}

json::Value tag(std::string_view kind) { return {{"kind", kind}}; }

// Form returns an expected because the metadata alternative goes through metadata_json, which can
// return an error; every other alternative builds its object directly.
struct Form {
  using R = std::expected<json::Value, json::Error>;
  R operator()(const RealtimeEvent::AudioOut& e) const {
    return json::Value{{"kind", "audio_out"}, {"chunk", chunk_json(e.chunk)}};
  }
  R operator()(const RealtimeEvent::InboundTranscript& e) const {
    return json::Value{{"kind", "inbound_transcript"}, {"text", e.text}, {"is_final", e.is_final}};
  }
  R operator()(const RealtimeEvent::OutboundText& e) const {
    return json::Value{{"kind", "outbound_text"}, {"text", e.text}, {"is_final", e.is_final}};
  }
  R operator()(const RealtimeEvent::OutboundWords& e) const {
    return json::Value{{"kind", "outbound_words"}, {"words", words_json(e.words)}};
  }
  R operator()(const RealtimeEvent::UserSpeechStarted&) const { return tag("user_speech_started"); }
  R operator()(const RealtimeEvent::UserSpeechEnded&) const { return tag("user_speech_ended"); }
  R operator()(const RealtimeEvent::BargeIn&) const { return tag("barge_in"); }
  R operator()(const RealtimeEvent::Done&) const { return tag("done"); }
  R operator()(const RealtimeEvent::Metadata& e) const {
    return stt::metadata_json(e.value, "RealtimeEvent");
  }
};

}  // namespace

std::string_view RealtimeEvent::kind() const {
  static constexpr std::string_view names[] = {
      "audio_out",         "inbound_transcript", "outbound_text", "outbound_words", "user_speech_started",
      "user_speech_ended", "barge_in",           "done",          "metadata"};
  // The table must follow the order of the variant's alternatives, since index() picks the name;
  // for example, index 6 gives "barge_in".
  return names[value.index()];
}

std::expected<json::Value, json::Error> to_json(const RealtimeEvent& event) {
  // A metadata event's error comes back unchanged; every other event gives its object.
  return std::visit(Form{}, event.value);
}

}  // namespace velto::tts
