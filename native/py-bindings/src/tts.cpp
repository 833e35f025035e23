// The `tts` submodule: text-to-speech backends, synthesis streams, realtime
// sessions and their event iterators.
#include "tts_internal.hpp"
#include "velto/py/module.hpp"
#include "velto/py/submodules.hpp"

namespace velto::py::tts {
namespace {
namespace vt = velto::tts;
using Backend = std::shared_ptr<const vt::TextToSpeech>;

PyTypeObject* build_stream() {
  return TypeBuilder::of<Object<int>>(TTS_NAME("SynthesisStream"), nullptr).build();
}
PyTypeObject* build_chunk_iter() {
  return TypeBuilder::of<Object<int>>(TTS_NAME("AudioChunkIter"), nullptr).build();
}
PyTypeObject* build_session() {
  return TypeBuilder::of<Object<int>>(TTS_NAME("RealtimeSession"), nullptr).build();
}
PyTypeObject* build_event_iter() {
  return TypeBuilder::of<Object<int>>(TTS_NAME("RealtimeEventIter"), nullptr).build();
}
PyTypeObject* build_backend() {
  return TypeBuilder::of<Object<Backend>>(TTS_NAME("TextToSpeech"), nullptr).build();
}
}  // namespace

PyTypeObject* synthesis_stream_type() { return type_cell<&build_stream>(); }
PyTypeObject* audio_chunk_iter_type() { return type_cell<&build_chunk_iter>(); }
PyTypeObject* realtime_session_type() { return type_cell<&build_session>(); }
PyTypeObject* realtime_event_iter_type() { return type_cell<&build_event_iter>(); }
PyTypeObject* text_to_speech_type() { return type_cell<&build_backend>(); }

Ref new_backend(Backend backend) {
  return make<Object<Backend>>(text_to_speech_type(), std::move(backend));
}

void build(PyObject* root) {
  Ref m = new_module("tts");
  add_type(m.get(), "Capabilities", capabilities_type());
  add_type(m.get(), "VoiceRef", voice_ref_type());
  add_type(m.get(), "SynthesisRequest", synthesis_request_type());
  add_type(m.get(), "AudioOutput", audio_output_type());
  add_type(m.get(), "AudioChunk", audio_chunk_type());
  add_type(m.get(), "SynthesisStream", synthesis_stream_type());
  add_type(m.get(), "AudioChunkIter", audio_chunk_iter_type());
  add_type(m.get(), "RealtimeEvent", realtime_event_type());
  add_type(m.get(), "RealtimeSession", realtime_session_type());
  add_type(m.get(), "RealtimeEventIter", realtime_event_iter_type());
  add_type(m.get(), "TextToSpeech", text_to_speech_type());
  add_functions(m.get());
  add(root, "tts", m.get());
}

}  // namespace velto::py::tts
