// The record classes of the `stt` submodule (Transcript, StreamEvent,
// Capabilities) and the dictionary forms of the transcription records.
#include <cmath>
#include <string>

#include "stt_internal.hpp"
#include "velto/core/quoted.hpp"
#include "velto/py/conv.hpp"
#include "velto/stt-core/json_form.hpp"

namespace velto::py::stt {

namespace vs = velto::stt;
using velto::json::Value;

// ---- dictionary forms ------------------------------------------------------------

Value f32_dict(float value) {
  // JSON has no NaN or infinity, so a non-finite float becomes null; a finite one is widened to
  // double, which is exact. For example, 1.5f gives 1.5 and NaN gives null.
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

namespace {
// An empty optional and a present non-finite value both end up as null, so the dict cannot tell
// them apart.
Value opt_f32(const std::optional<float>& v) { return v ? f32_dict(*v) : Value(nullptr); }
Value opt_text(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }
// Every integer width is widened to uint64_t, so all optional counts reach JSON as the same kind
// of number.
template <class T>
Value opt_uint(const std::optional<T>& v) {
  return v ? Value(static_cast<std::uint64_t>(*v)) : Value(nullptr);
}
// Builds an array in the vector's order; an empty word list gives [] rather than null.
Value words_dict(const std::vector<vs::Word>& words) {
  Value out = Value::array();
  for (const auto& w : words) out.push_back(dict_json(w));
  return out;
}
}  // namespace

// Word timing is written as plain numbers, and confidence is null when it is absent or not finite.
Value dict_json(const vs::Word& word) {
  Value out = Value::object();
  out["text"] = word.text;
  out["start_ms"] = word.start_ms;
  out["end_ms"] = word.end_ms;
  out["confidence"] = opt_f32(word.confidence);
  return out;
}

Value dict_json(const vs::SpeakerTag& speaker) {
  Value out = Value::object();
  out["id"] = static_cast<std::uint64_t>(speaker.id);
  out["label"] = opt_text(speaker.label);
  return out;
}

// Nests the words as an array of word dicts and the speaker as a speaker dict, or null when no
// speaker is set.
Value dict_json(const vs::Segment& segment) {
  Value out = Value::object();
  out["text"] = segment.text;
  out["start_ms"] = segment.start_ms;
  out["end_ms"] = segment.end_ms;
  out["words"] = words_dict(segment.words);
  out["speaker"] = segment.speaker ? dict_json(*segment.speaker) : Value(nullptr);
  out["confidence"] = opt_f32(segment.confidence);
  return out;
}

namespace {
Value segments_dict(const std::vector<vs::Segment>& segments) {
  Value out = Value::array();
  for (const auto& s : segments) out.push_back(dict_json(s));
  return out;
}
}  // namespace

// The required duration still goes through f32_dict, so a NaN or infinite duration appears as null
// here, even though the duration_secs property gives the raw float.
Value dict_json(const vs::Transcript& t) {
  Value out = Value::object();
  out["text"] = t.text;
  out["language"] = opt_text(t.language);
  out["segments"] = segments_dict(t.segments);
  out["duration_secs"] = f32_dict(t.duration_secs);
  out["backend"] = std::string(t.backend.text());
  out["model_id"] = opt_text(t.model_id);
  out["cost_usd"] = opt_f32(t.cost_usd);
  return out;
}

// Delegates to the stt-core JSON form, so an audio format looks the same in this dict as in that
// library's own JSON.
Value dict_json(const vs::AudioFormat& format) { return vs::to_json(format); }

// Carries more keys than the Capabilities class exposes as properties, such as punctuation,
// redaction, real_time_factor and supported_audio_formats. to_dict() is therefore the only Python
// view of those fields.
Value dict_json(const vs::SttCapabilities& c) {
  Value out = Value::object();
  out["batch"] = c.batch;
  out["streaming_push"] = c.streaming_push;
  out["realtime_microphone"] = c.realtime_microphone;
  out["diarization"] = std::string(vs::to_string(c.diarization));
  out["word_timestamps"] = c.word_timestamps;
  out["utterance_timestamps"] = c.utterance_timestamps;
  out["language_detection"] = c.language_detection;
  out["languages"] = vs::to_json(c.languages);
  out["punctuation"] = c.punctuation;
  out["profanity_filter"] = c.profanity_filter;
  out["max_audio_secs"] = opt_uint(c.max_audio_secs);
  out["max_concurrent_streams"] = opt_uint(c.max_concurrent_streams);
  out["real_time_factor"] = opt_f32(c.real_time_factor);
  out["requires_network"] = c.requires_network;
  Value formats = Value::array();
  for (const auto& f : c.supported_audio_formats) formats.push_back(dict_json(f));
  out["supported_audio_formats"] = std::move(formats);
  out["min_chunk_ms"] = opt_uint(c.min_chunk_ms);
  out["partial_results"] = c.partial_results;
  out["redaction"] = c.redaction;
  out["vad_endpointing"] = c.vad_endpointing;
  out["custom_vocabulary"] = c.custom_vocabulary;
  out["cost_per_audio_min_usd"] = opt_f32(c.cost_per_audio_min_usd);
  return out;
}

// The result is an expected value because one branch can fail. The four named kinds always build
// an object tagged by "kind", while any other alternative of the variant goes to vs::metadata_json
// under the name "StreamEvent", and its value or error is returned unchanged.
std::expected<Value, velto::json::Error> dict_json(const vs::StreamEvent& event) {
  return std::visit(
      [](const auto& e) -> std::expected<Value, velto::json::Error> {
        using E = std::decay_t<decltype(e)>;
        Value out = Value::object();
        if constexpr (std::is_same_v<E, vs::StreamEvent::Partial>) {
          out["kind"] = "partial";
          out["text"] = e.text;
          out["start_ms"] = e.start_ms;
          out["end_ms"] = e.end_ms;
          out["words"] = words_dict(e.words);
        } else if constexpr (std::is_same_v<E, vs::StreamEvent::Final>) {
          out["kind"] = "final";
          out["segment"] = dict_json(e.segment);
        } else if constexpr (std::is_same_v<E, vs::StreamEvent::SpeakerTurn>) {
          out["kind"] = "speaker_turn";
          out["speaker"] = dict_json(e.speaker);
          out["at_ms"] = e.at_ms;
        } else if constexpr (std::is_same_v<E, vs::StreamEvent::UtteranceEnd>) {
          out["kind"] = "utterance_end";
          out["at_ms"] = e.at_ms;
        } else {
          return vs::metadata_json(e.value, "StreamEvent");
        }
        return out;
      },
      event.value);
}

// Turns an error form into a RuntimeError that carries the error's text, and converts a value form
// into Python objects.
Ref dict_from(const std::expected<Value, velto::json::Error>& form) {
  if (!form) raise(PyExc_RuntimeError, form.error().to_string());
  return json_to_py(*form);
}

// ---- classes -------------------------------------------------------------------

namespace {

// "None" or Some("text").
void append_opt_quoted(std::string& out, const std::optional<std::string>& v) {
  // An absent value is written as None, and a present one as Some( followed by the quoted text and
  // ). For example, "en" gives Some("en") in append_quoted's quoting.
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  agents_core::append_quoted(out, *v);
  out += ')';
}

// The first `n` characters (code points) of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  // The lead byte sets the step size: below 0x80 is 1 byte, below 0xE0 is 2, below 0xF0 is 3,
  // otherwise 4. For "héllo" with n=2, 'h' moves i to 1 and 0xC3 moves it to 3, giving "hé".
  // std::min keeps a truncated final sequence inside the text.
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return text.substr(0, std::min(i, text.size()));
}


// Parses the call against zero parameters, so each to_dict() accepts no arguments; only then does
// it run the class's dict builder.
Ref no_args_to_dict(PyObject* self, const RawArgs& raw, const char* fname,
                    Ref (*build)(PyObject*)) {
  parse_full<0>({fname, {}}, raw);
  return build(self);
}

}  // namespace

// Transcript

namespace transcript_class {
using O = Object<vs::Transcript>;
// Every getter reads from the C++ record held inside the Python object and never keeps a copy.
const vs::Transcript& v(PyObject* self) { return as<O>(self)->value; }
Ref text(PyObject* self) { return to_py(v(self).text); }
Ref language(PyObject* self) { return opt_text_py(v(self).language); }
// Unlike the dict form, this passes NaN and infinity through as a Python float.
Ref duration_secs(PyObject* self) { return to_py_f64(static_cast<double>(v(self).duration_secs)); }
Ref backend(PyObject* self) { return to_py(v(self).backend.text()); }
Ref model_id(PyObject* self) { return opt_text_py(v(self).model_id); }
Ref cost_usd(PyObject* self) { return opt_f32_py(v(self).cost_usd); }
// Rebuilds a fresh list of plain dicts on each access, so changing the returned list does not
// touch the transcript.
Ref segments(PyObject* self) { return json_to_py(segments_dict(v(self).segments)); }
Ref dict(PyObject* self) { return json_to_py(dict_json(v(self))); }
Ref to_dict(PyObject* self, const RawArgs& raw) {
  return no_args_to_dict(self, raw, "Transcript.to_dict()", &dict);
}
// Produces, for example, Transcript(backend=..., lang=Some(...), secs=3.50, text=...). Durations
// use two decimals, and the text shows only its first 40 code points.
Ref repr(PyObject* self) {
  const auto& t = v(self);
  std::string out = "Transcript(backend=";
  agents_core::append_quoted(out, t.backend.text());
  out += ", lang=";
  append_opt_quoted(out, t.language);
  // 64 bytes is ample: the largest float printed with %.2f has 39 integer digits, plus a sign and
  // ".00".
  char secs[64];
  std::snprintf(secs, sizeof secs, "%.2f", static_cast<double>(t.duration_secs));
  out += ", secs=";
  // Non-finite durations are spelled out here rather than left to snprintf's own spelling of nan
  // or inf.
  out += std::isnan(t.duration_secs) ? "NaN" : std::isinf(t.duration_secs) ? (t.duration_secs > 0 ? "inf" : "-inf") : secs;
  out += ", text=";
  agents_core::append_quoted(out, first_chars(t.text, 40));
  out += ')';
  return to_py(out);
}
// All attributes are read-only getters. The docstring starts with CPython's "$self\n--\n\n"
// text-signature form, so inspect reports to_dict(self).
PyTypeObject* build() {
  return TypeBuilder::of<O>(STT_NAME("Transcript"), nullptr)
      .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
      .property("text", &getter<text>)
      .property("language", &getter<language>)
      .property("duration_secs", &getter<duration_secs>)
      .property("backend", &getter<backend>)
      .property("model_id", &getter<model_id>)
      .property("cost_usd", &getter<cost_usd>)
      .property("segments", &getter<segments>)
      .method("to_dict", &method<to_dict>, "to_dict($self)\n--\n\n")
      .build();
}
}  // namespace transcript_class

PyTypeObject* transcript_type() { return type_cell<&transcript_class::build>(); }

// Takes the transcript by value and moves it into the new object of transcript_type().
Ref new_transcript(vs::Transcript t) {
  return make<Object<vs::Transcript>>(transcript_type(), std::move(t));
}

// StreamEvent

namespace event_class {
using O = Object<vs::StreamEvent>;
const vs::StreamEvent& v(PyObject* self) { return as<O>(self)->value; }
Ref kind(PyObject* self) { return to_py(v(self).kind()); }
// Goes through dict_from, so to_dict() raises RuntimeError when a metadata event cannot be
// converted.
Ref dict(PyObject* self) { return dict_from(dict_json(v(self))); }
Ref to_dict(PyObject* self, const RawArgs& raw) {
  return no_args_to_dict(self, raw, "StreamEvent.to_dict()", &dict);
}
// Shows only the text, or the speaker id and times. Metadata events print as
// StreamEvent.Metadata(...) whatever their content.
Ref repr(PyObject* self) {
  std::string out = std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        std::string s;
        if constexpr (std::is_same_v<E, vs::StreamEvent::Partial>) {
          s = "StreamEvent.Partial(";
          agents_core::append_quoted(s, e.text);
          s += ')';
        } else if constexpr (std::is_same_v<E, vs::StreamEvent::Final>) {
          s = "StreamEvent.Final(";
          agents_core::append_quoted(s, e.segment.text);
          s += ')';
        } else if constexpr (std::is_same_v<E, vs::StreamEvent::SpeakerTurn>) {
          s = "StreamEvent.SpeakerTurn(id=" + std::to_string(e.speaker.id) +
              ", at_ms=" + std::to_string(e.at_ms) + ")";
        } else if constexpr (std::is_same_v<E, vs::StreamEvent::UtteranceEnd>) {
          s = "StreamEvent.UtteranceEnd(at_ms=" + std::to_string(e.at_ms) + ")";
        } else {
          s = "StreamEvent.Metadata(...)";
        }
        return s;
      },
      v(self).value);
  return to_py(out);
}
PyTypeObject* build() {
  return TypeBuilder::of<O>(STT_NAME("StreamEvent"), nullptr)
      .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
      .property("kind", &getter<kind>)
      .method("to_dict", &method<to_dict>, "to_dict($self)\n--\n\n")
      .build();
}
}  // namespace event_class

PyTypeObject* stream_event_type() { return type_cell<&event_class::build>(); }

Ref new_stream_event(vs::StreamEvent e) {
  return make<Object<vs::StreamEvent>>(stream_event_type(), std::move(e));
}

// Capabilities

namespace caps_class {
using O = Object<vs::SttCapabilities>;
const vs::SttCapabilities& v(PyObject* self) { return as<O>(self)->value; }
// Defines one bool getter per listed field. The macro is undefined straight after, so the name
// does not leak into later code.
#define CAPS_FLAG(field) \
  Ref field(PyObject* self) { return to_py_bool(v(self).field); }
CAPS_FLAG(batch)
CAPS_FLAG(streaming_push)
CAPS_FLAG(realtime_microphone)
CAPS_FLAG(word_timestamps)
CAPS_FLAG(language_detection)
CAPS_FLAG(requires_network)
CAPS_FLAG(partial_results)
CAPS_FLAG(vad_endpointing)
#undef CAPS_FLAG
Ref diarization(PyObject* self) { return to_py(vs::to_string(v(self).diarization)); }
// An absent value becomes None.
Ref cost_per_audio_min_usd(PyObject* self) { return opt_f32_py(v(self).cost_per_audio_min_usd); }
Ref max_audio_secs(PyObject* self) { return opt_uint_py(v(self).max_audio_secs); }
Ref min_chunk_ms(PyObject* self) { return opt_uint_py(v(self).min_chunk_ms); }
Ref dict(PyObject* self) { return json_to_py(dict_json(v(self))); }
Ref to_dict(PyObject* self, const RawArgs& raw) {
  return no_args_to_dict(self, raw, "Capabilities.to_dict()", &dict);
}
Ref repr(PyObject* self) {
  const auto& c = v(self);
  // Spells flags in lowercase true/false, not as Python's True/False.
  auto b = [](bool x) { return x ? "true" : "false"; };
  // Any value other than none or speaker_count prints as NamedSpeakers.
  const char* d = c.diarization == vs::DiarizationSupport::none            ? "None"
                  : c.diarization == vs::DiarizationSupport::speaker_count ? "SpeakerCount"
                                                                          : "NamedSpeakers";
  // Summarises only four fields; the full set is available through to_dict().
  std::string out = std::string("Capabilities(batch=") + b(c.batch) +
                    ", streaming=" + b(c.streaming_push) + ", mic=" + b(c.realtime_microphone) +
                    ", diarization=" + d + ")";
  return to_py(out);
}
// Exposes only a subset of the capability fields as properties. The remaining fields, such as
// utterance_timestamps and max_concurrent_streams, are reachable only through to_dict().
PyTypeObject* build() {
  return TypeBuilder::of<O>(STT_NAME("Capabilities"), nullptr)
      .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
      .property("batch", &getter<batch>)
      .property("streaming_push", &getter<streaming_push>)
      .property("realtime_microphone", &getter<realtime_microphone>)
      .property("diarization", &getter<diarization>)
      .property("word_timestamps", &getter<word_timestamps>)
      .property("language_detection", &getter<language_detection>)
      .property("requires_network", &getter<requires_network>)
      .property("partial_results", &getter<partial_results>)
      .property("vad_endpointing", &getter<vad_endpointing>)
      .property("cost_per_audio_min_usd", &getter<cost_per_audio_min_usd>)
      .property("max_audio_secs", &getter<max_audio_secs>)
      .property("min_chunk_ms", &getter<min_chunk_ms>)
      .method("to_dict", &method<to_dict>, "to_dict($self)\n--\n\n")
      .build();
}
}  // namespace caps_class

PyTypeObject* capabilities_type() { return type_cell<&caps_class::build>(); }

// Unlike new_transcript and new_stream_event, which take their record by value and move it in,
// this takes a const reference and passes it straight to make.
Ref new_capabilities(const vs::SttCapabilities& c) {
  return make<Object<vs::SttCapabilities>>(capabilities_type(), c);
}

}  // namespace velto::py::stt
