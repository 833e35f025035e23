// Records of the `stt` submodule made from their dictionary forms, for the
// forms that no backend reachable from Python produces (words, speakers,
// speaker turns, utterance ends, metadata, non-finite numbers).
#include <cmath>
#include <limits>
#include <string>

#include "testext.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/stt.hpp"

namespace velto::py::testext {
namespace {

namespace vs = velto::stt;
using velto::json::Value;

// A 32-bit float member: a number, or one of the texts "nan", "inf", "-inf".
float f32_of(const Value& v) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    if (s == "nan") return std::numeric_limits<float>::quiet_NaN();
    return s == "inf" ? std::numeric_limits<float>::infinity()
                      : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(v.get<double>());
}
std::optional<float> opt_f32(const Value& o, const char* key) {
  if (!o.contains(key) || o.at(key).is_null()) return std::nullopt;
  return f32_of(o.at(key));
}
std::optional<std::string> opt_text(const Value& o, const char* key) {
  if (!o.contains(key) || o.at(key).is_null()) return std::nullopt;
  return o.at(key).get<std::string>();
}
std::uint32_t u32(const Value& o, const char* key) {
  return o.contains(key) ? o.at(key).get<std::uint32_t>() : 0;
}

vs::Word word_of(const Value& o) {
  return {o.value("text", ""), u32(o, "start_ms"), u32(o, "end_ms"), opt_f32(o, "confidence")};
}
vs::SpeakerTag speaker_of(const Value& o) {
  return {static_cast<std::uint8_t>(o.at("id").get<unsigned>()), opt_text(o, "label")};
}
std::vector<vs::Word> words_of(const Value& o) {
  std::vector<vs::Word> out;
  if (o.contains("words"))
    for (const auto& w : o.at("words")) out.push_back(word_of(w));
  return out;
}
vs::Segment segment_of(const Value& o) {
  vs::Segment s;
  s.text = o.value("text", "");
  s.start_ms = u32(o, "start_ms");
  s.end_ms = u32(o, "end_ms");
  s.words = words_of(o);
  if (o.contains("speaker") && !o.at("speaker").is_null()) s.speaker = speaker_of(o.at("speaker"));
  s.confidence = opt_f32(o, "confidence");
  return s;
}

// stt_transcript(form): a stt.Transcript; "backend" is a named kind or any
// other text for a custom kind.
Ref stt_transcript(PyObject*, const RawArgs& raw) {
  auto [form] = parse<1>({"stt_transcript", {"form"}, 1}, raw);
  Value o = py_to_json(form);
  vs::Transcript t;
  t.text = o.value("text", "");
  t.language = opt_text(o, "language");
  if (o.contains("segments"))
    for (const auto& s : o.at("segments")) t.segments.push_back(segment_of(s));
  t.duration_secs = o.contains("duration_secs") ? f32_of(o.at("duration_secs")) : 0.0f;
  std::string backend = o.value("backend", "openai");
  if (backend == "openai") t.backend = vs::SttBackendKind::Named::openai;
  else if (backend == "deepgram") t.backend = vs::SttBackendKind::Named::deepgram;
  else if (backend == "assemblyai") t.backend = vs::SttBackendKind::Named::assemblyai;
  else if (backend == "whisper_local") t.backend = vs::SttBackendKind::Named::whisper_local;
  else t.backend = vs::SttBackendKind::custom(backend);
  t.model_id = opt_text(o, "model_id");
  t.cost_usd = opt_f32(o, "cost_usd");
  return stt::new_transcript(std::move(t));
}

// stt_stream_event(kind, form): a stt.StreamEvent of `kind` from the members
// of `form`; for "metadata" the whole `form` is the payload.
Ref stt_stream_event(PyObject*, const RawArgs& raw) {
  auto [kind, form] = parse<2>({"stt_stream_event", {"kind", "form"}, 2}, raw);
  std::string k = arg_str({"stt_stream_event", "kind"}, kind);
  Value o = py_to_json(form);
  std::optional<decltype(vs::StreamEvent::value)> e;
  if (k == "partial") {
    e = vs::StreamEvent::Partial{o.value("text", ""), u32(o, "start_ms"), u32(o, "end_ms"),
                                       words_of(o)};
  } else if (k == "final") {
    e = vs::StreamEvent::Final{segment_of(o.at("segment"))};
  } else if (k == "speaker_turn") {
    e = vs::StreamEvent::SpeakerTurn{speaker_of(o.at("speaker")), u32(o, "at_ms")};
  } else if (k == "utterance_end") {
    e = vs::StreamEvent::UtteranceEnd{u32(o, "at_ms")};
  } else if (k == "metadata") {
    e = vs::StreamEvent::Metadata{std::move(o)};
  } else {
    raise(PyExc_ValueError, "unknown kind");
  }
  return stt::new_stream_event(vs::StreamEvent{std::move(*e)});
}

}  // namespace

void add_stt_record_probes(std::vector<PyMethodDef>& table) {
  table.push_back(function_def<stt_transcript>("stt_transcript"));
  table.push_back(function_def<stt_stream_event>("stt_stream_event"));
}

}  // namespace velto::py::testext
