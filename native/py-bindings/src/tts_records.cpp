// The record classes of the `tts` submodule (Capabilities, AudioOutput,
// AudioChunk, RealtimeEvent) and their dictionary forms.
#include <cmath>
#include <cstdio>
#include <string>

#include "tts_internal.hpp"
#include "velto/core/quoted.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/stt.hpp"
#include "velto/tts-core/capabilities.hpp"
#include "velto/tts-core/output.hpp"

namespace velto::py::tts {
namespace {
namespace vt = velto::tts;
namespace vs = velto::stt;
using velto::json::Value;

// Alias for the Python wrapper that keeps a T in its `value` member; every `v` accessor below
// reads that member in place.
template <class T>
using O = Object<T>;

// ---- dictionary forms ------------------------------------------------------------

Value opt_f32(const std::optional<float>& v) { return v ? stt::f32_dict(*v) : Value(nullptr); }
// Like opt_f32 above, an absent value becomes JSON null rather than an omitted key. Each
// dictionary form therefore keeps the same keys whatever the backend filled in.
Value opt_text(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }
// Any integer width is widened to std::uint64_t before wrapping. A count of 3 gives the same JSON
// number whether the field is a uint32 or a size_t.
template <class T>
Value opt_uint(const std::optional<T>& v) {
  return v ? Value(static_cast<std::uint64_t>(*v)) : Value(nullptr);
}

// "kind" is always written. "min_sample_secs" is added only for zero_shot and both, so for any
// other kind the key is absent and readers must treat it as optional.
Value cloning_dict(const vt::VoiceCloning& c) {
  Value out = Value::object();
  out["kind"] = std::string(vt::to_string(c.kind));
  if (c.kind == vt::VoiceCloning::Kind::zero_shot || c.kind == vt::VoiceCloning::Kind::both)
    out["min_sample_secs"] = stt::f32_dict(c.min_sample_secs);
  return out;
}

// Builds the to_dict form with one key per capability field. Optionals map to null, while the
// voice library and the languages go through their own to_json.
Value capabilities_dict(const vt::TtsCapabilities& c) {
  Value out = Value::object();
  out["plain_tts"] = c.plain_tts;
  out["voicegen_from_text"] = c.voicegen_from_text;
  out["voice_cloning"] = cloning_dict(c.voice_cloning);
  out["dialogue_multispeaker"] = opt_uint(c.dialogue_multispeaker);
  out["sound_effects"] = c.sound_effects;
  out["realtime_bidirectional"] = c.realtime_bidirectional;
  out["streaming_output"] = c.streaming_output;
  out["voice_library"] = vt::to_json(c.voice_library);
  out["max_concurrent_streams"] = opt_uint(c.max_concurrent_streams);
  out["languages"] = vs::to_json(c.languages);
  out["style_control"] = c.style_control;
  out["ssml"] = c.ssml;
  out["prosody_control"] = c.prosody_control;
  out["word_timestamps"] = c.word_timestamps;
  out["max_chars_per_request"] = opt_uint(c.max_chars_per_request);
  out["real_time_factor"] = opt_f32(c.real_time_factor);
  out["typical_ttfb_ms"] = opt_uint(c.typical_ttfb_ms);
  out["requires_network"] = c.requires_network;
  // The formats list follows the vector's order, each entry going through stt::dict_json; an empty
  // vector gives an empty list, not null.
  Value formats = Value::array();
  for (const auto& f : c.supported_output_formats) formats.push_back(stt::dict_json(f));
  out["supported_output_formats"] = std::move(formats);
  out["partial_results"] = c.partial_results;
  out["cost_per_1k_chars_usd"] = opt_f32(c.cost_per_1k_chars_usd);
  out["cost_per_audio_min_usd"] = opt_f32(c.cost_per_audio_min_usd);
  return out;
}

// Holds only metadata. The samples, container bytes, sample_rate and channels are left out, so
// audio is fetched through samples() and container_bytes().
Value output_dict(const vt::AudioOutput& o) {
  Value out = Value::object();
  out["format"] = stt::dict_json(o.format);
  out["duration_secs"] = stt::f32_dict(o.duration_secs);
  out["characters_processed"] = o.characters_processed;
  out["backend"] = std::string(o.backend.text());
  out["model_id"] = opt_text(o.model_id);
  out["voice_id_used"] = opt_text(o.voice_id_used);
  out["cost_usd"] = opt_f32(o.cost_usd);
  return out;
}

// ---- shared pieces of the classes ------------------------------------------------------

const char* flag(bool b) { return b ? "true" : "false"; }


// A 32-bit float in fixed-point with two decimals ("NaN", "inf", "-inf" when
// not finite).
std::string fixed2(float value) {
  // Non-finite values are handled before snprintf so the repr always shows these fixed words, e.g.
  // -INFINITY gives "-inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // 64 bytes is ample: with two decimals even FLT_MAX prints as 39 integer digits plus ".00", with
  // room for a sign and the terminator. For example, 3.0f gives "3.00".
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
  return text;
}

// A new bytes object straight over the held buffer: one copy.
Ref bytes_py(const vs::SharedBytes& bytes) {
  // PyBytes_FromStringAndSize copies the span's bytes, so the bytes object stays valid on its own,
  // apart from the held buffer; the size is cast to the C API's Py_ssize_t.
  auto span = bytes.span();
  return Ref::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(span.data()),
                                                static_cast<Py_ssize_t>(span.size())));
}

// ---- Capabilities ------------------------------------------------------------------------

namespace caps_class {
// `as` is applied without a type test, so these accessors depend on being installed only on the
// Capabilities type built below.
const vt::TtsCapabilities& v(PyObject* self) { return as<O<vt::TtsCapabilities>>(self)->value; }
// Each expansion defines a getter named after the field, and build() passes it to getter<...>. The
// #undef keeps the macro from leaking past these ten flags.
#define CAPS_FLAG(field) \
  Ref field(PyObject* self) { return to_py_bool(v(self).field); }
CAPS_FLAG(plain_tts)
CAPS_FLAG(voicegen_from_text)
CAPS_FLAG(sound_effects)
CAPS_FLAG(realtime_bidirectional)
CAPS_FLAG(streaming_output)
CAPS_FLAG(style_control)
CAPS_FLAG(ssml)
CAPS_FLAG(prosody_control)
CAPS_FLAG(word_timestamps)
CAPS_FLAG(requires_network)
#undef CAPS_FLAG
Ref voice_cloning(PyObject* self) { return json_to_py(cloning_dict(v(self).voice_cloning)); }
// Unset optional counts and costs give None here, matching the null of the dictionary form.
Ref dialogue_multispeaker(PyObject* self) { return opt_uint_py(v(self).dialogue_multispeaker); }
Ref typical_ttfb_ms(PyObject* self) { return opt_uint_py(v(self).typical_ttfb_ms); }
Ref max_chars_per_request(PyObject* self) { return opt_uint_py(v(self).max_chars_per_request); }
Ref cost_per_1k_chars_usd(PyObject* self) { return opt_f32_py(v(self).cost_per_1k_chars_usd); }
Ref cost_per_audio_min_usd(PyObject* self) { return opt_f32_py(v(self).cost_per_audio_min_usd); }
Ref to_dict(PyObject* self, const RawArgs& raw) {
  // Accepts no arguments. The dictionary is rebuilt from the held value on each call, so mutating
  // the returned dict does not affect the object.
  parse_full<0>({"Capabilities.to_dict()", {}}, raw);
  return json_to_py(capabilities_dict(v(self)));
}
// Shows only five capabilities. With dialogue_multispeaker = 4, plain_tts and realtime true and
// the rest false, the result is "Capabilities(plain_tts=true, voicegen=false, dialogue=Some(4),
// sfx=false, realtime=true)".
Ref repr(PyObject* self) {
  const auto& c = v(self);
  std::string out = std::string("Capabilities(plain_tts=") + flag(c.plain_tts) +
                    ", voicegen=" + flag(c.voicegen_from_text) + ", dialogue=";
  if (c.dialogue_multispeaker) {
    out += "Some(" + std::to_string(*c.dialogue_multispeaker) + ")";
  } else {
    out += "None";
  }
  out += std::string(", sfx=") + flag(c.sound_effects) +
         ", realtime=" + flag(c.realtime_bidirectional) + ")";
  return to_py(out);
}
// Some capability fields, such as languages, voice_library, max_concurrent_streams,
// real_time_factor and supported_output_formats, get no property here and are reachable only
// through to_dict().
PyTypeObject* build() {
  return TypeBuilder::of<O<vt::TtsCapabilities>>(TTS_NAME("Capabilities"), nullptr)
      .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
      .property("plain_tts", &getter<plain_tts>)
      .property("voicegen_from_text", &getter<voicegen_from_text>)
      .property("voice_cloning", &getter<voice_cloning>)
      .property("dialogue_multispeaker", &getter<dialogue_multispeaker>)
      .property("sound_effects", &getter<sound_effects>)
      .property("realtime_bidirectional", &getter<realtime_bidirectional>)
      .property("streaming_output", &getter<streaming_output>)
      .property("style_control", &getter<style_control>)
      .property("ssml", &getter<ssml>)
      .property("prosody_control", &getter<prosody_control>)
      .property("word_timestamps", &getter<word_timestamps>)
      .property("requires_network", &getter<requires_network>)
      .property("typical_ttfb_ms", &getter<typical_ttfb_ms>)
      .property("max_chars_per_request", &getter<max_chars_per_request>)
      .property("cost_per_1k_chars_usd", &getter<cost_per_1k_chars_usd>)
      .property("cost_per_audio_min_usd", &getter<cost_per_audio_min_usd>)
      .method("to_dict", &method<to_dict>, "to_dict($self)\n--\n\n")
      .build();
}
}  // namespace caps_class

// ---- AudioOutput -------------------------------------------------------------------------

namespace output_class {
const vt::AudioOutput& v(PyObject* self) { return as<O<vt::AudioOutput>>(self)->value; }
// The list is created with its final length and each slot is filled in order. PyList_SET_ITEM
// steals the new float's reference, so no decref follows.
Ref samples(PyObject* self, const RawArgs& raw) {
  parse_full<0>({"AudioOutput.samples()", {}}, raw);
  const auto& s = v(self).samples;
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(s.size())));
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Widening float to double is exact, so a stored 0.1f appears in Python as
    // 0.10000000149011612.
    PyObject* f = check(PyFloat_FromDouble(static_cast<double>(s[i])));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list;
}
Ref container_bytes(PyObject* self, const RawArgs& raw) {
  parse_full<0>({"AudioOutput.container_bytes()", {}}, raw);
  const auto& c = v(self).container;
  // An empty optional means PCM-only output and returns None with a new reference. Otherwise each
  // call makes a fresh bytes copy.
  return c ? bytes_py(*c) : Ref::incref(Py_None);
}
Ref duration_secs(PyObject* self) { return to_py_f64(static_cast<double>(v(self).duration_secs)); }
Ref characters_processed(PyObject* self) { return to_py_u64(v(self).characters_processed); }
Ref backend(PyObject* self) { return to_py(v(self).backend.text()); }
Ref model_id(PyObject* self) { return opt_text_py(v(self).model_id); }
Ref voice_id_used(PyObject* self) { return opt_text_py(v(self).voice_id_used); }
Ref cost_usd(PyObject* self) { return opt_f32_py(v(self).cost_usd); }
// sample_rate and channels exist only as properties; output_dict does not include them.
Ref sample_rate(PyObject* self) { return to_py_u64(v(self).sample_rate); }
Ref channels(PyObject* self) { return to_py_u64(v(self).channels); }
Ref to_dict(PyObject* self, const RawArgs& raw) {
  parse_full<0>({"AudioOutput.to_dict()", {}}, raw);
  return json_to_py(output_dict(v(self)));
}
// Backend and voice id are quoted through append_quoted; secs goes through fixed2, so a 1.5 s
// output shows secs=1.50 and a NaN duration shows secs=NaN.
Ref repr(PyObject* self) {
  const auto& o = v(self);
  std::string out = "AudioOutput(backend=";
  agents_core::append_quoted(out, o.backend.text());
  out += ", secs=" + fixed2(o.duration_secs) + ", voice=";
  if (o.voice_id_used) {
    out += "Some(";
    agents_core::append_quoted(out, *o.voice_id_used);
    out += ')';
  } else {
    out += "None";
  }
  out += ')';
  return to_py(out);
}
// samples and container_bytes are methods rather than properties, and each call builds a new list
// or bytes object.
PyTypeObject* build() {
  return TypeBuilder::of<O<vt::AudioOutput>>(TTS_NAME("AudioOutput"), nullptr)
      .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
      .method("samples", &method<samples>,
              "samples($self)\n--\n\nReturn the raw PCM samples as a flat list of f32.")
      .method("container_bytes", &method<container_bytes>,
              "container_bytes($self)\n--\n\n"
              "Return the container bytes (when the backend emitted MP3 /\n"
              "Opus / etc directly), or `None` if the result is PCM-only.")
      .property("duration_secs", &getter<duration_secs>)
      .property("characters_processed", &getter<characters_processed>)
      .property("backend", &getter<backend>)
      .property("model_id", &getter<model_id>)
      .property("voice_id_used", &getter<voice_id_used>)
      .property("cost_usd", &getter<cost_usd>)
      .property("sample_rate", &getter<sample_rate>)
      .property("channels", &getter<channels>)
      .method("to_dict", &method<to_dict>, "to_dict($self)\n--\n\n")
      .build();
}
}  // namespace output_class

// ---- AudioChunk --------------------------------------------------------------------------

namespace chunk_class {
const vt::AudioChunk& v(PyObject* self) { return as<O<vt::AudioChunk>>(self)->value; }
Ref bytes(PyObject* self, const RawArgs& raw) {
  parse_full<0>({"AudioChunk.bytes()", {}}, raw);
  // Every call returns a new bytes copy of the chunk's payload.
  return bytes_py(v(self).bytes);
}
Ref seq(PyObject* self) { return to_py_u64(v(self).seq); }
Ref is_final(PyObject* self) { return to_py_bool(v(self).is_final); }
// Shows the payload length, not its content. For seq 3 with 960 bytes and the last chunk, it gives
// "AudioChunk(seq=3, bytes=960, is_final=true)".
Ref repr(PyObject* self) {
  const auto& c = v(self);
  std::string out = "AudioChunk(seq=" + std::to_string(c.seq) +
                    ", bytes=" + std::to_string(c.bytes.size()) +
                    ", is_final=" + flag(c.is_final) + ")";
  return to_py(out);
}
PyTypeObject* build() {
  return TypeBuilder::of<O<vt::AudioChunk>>(TTS_NAME("AudioChunk"), nullptr)
      .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
      .method("bytes", &method<bytes>, "bytes($self)\n--\n\n")
      .property("seq", &getter<seq>)
      .property("is_final", &getter<is_final>)
      .build();
}
}  // namespace chunk_class

// ---- RealtimeEvent -----------------------------------------------------------------------

namespace event_class {
const vt::RealtimeEvent& v(PyObject* self) { return as<O<vt::RealtimeEvent>>(self)->value; }
Ref kind(PyObject* self) { return to_py(v(self).kind()); }
Ref to_dict(PyObject* self, const RawArgs& raw) {
  parse_full<0>({"RealtimeEvent.to_dict()", {}}, raw);
  // Unlike the other to_dict methods, this one serialises the whole event with vt::to_json and
  // converts it through stt::dict_from instead of json_to_py.
  return stt::dict_from(vt::to_json(v(self)));
}
// Uses the same kind() text as the property, so an event whose kind is "x" prints as
// RealtimeEvent.x.
Ref repr(PyObject* self) { return to_py("RealtimeEvent." + std::string(v(self).kind())); }
PyTypeObject* build() {
  return TypeBuilder::of<O<vt::RealtimeEvent>>(TTS_NAME("RealtimeEvent"), nullptr)
      .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
      .property("kind", &getter<kind>)
      .method("to_dict", &method<to_dict>, "to_dict($self)\n--\n\n")
      .build();
}
}  // namespace event_class

}  // namespace

// Each accessor hands its build function to type_cell as a template argument. The new_*
// constructors below obtain their types only through these accessors.
PyTypeObject* capabilities_type() { return type_cell<&caps_class::build>(); }
PyTypeObject* audio_output_type() { return type_cell<&output_class::build>(); }
PyTypeObject* audio_chunk_type() { return type_cell<&chunk_class::build>(); }
PyTypeObject* realtime_event_type() { return type_cell<&event_class::build>(); }

Ref new_capabilities(const vt::TtsCapabilities& capabilities) {
  // Capabilities are taken by const reference. The other three constructors take their value by
  // value and move it into make.
  return make<O<vt::TtsCapabilities>>(capabilities_type(), capabilities);
}
Ref new_audio_output(vt::AudioOutput output) {
  return make<O<vt::AudioOutput>>(audio_output_type(), std::move(output));
}
Ref new_audio_chunk(vt::AudioChunk chunk) {
  return make<O<vt::AudioChunk>>(audio_chunk_type(), std::move(chunk));
}
Ref new_realtime_event(vt::RealtimeEvent event) {
  return make<O<vt::RealtimeEvent>>(realtime_event_type(), std::move(event));
}

}  // namespace velto::py::tts
