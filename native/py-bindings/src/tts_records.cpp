// The record classes of the `tts` submodule.
#include "tts_internal.hpp"

namespace velto::py::tts {
namespace {
namespace vt = velto::tts;

template <class T>
using O = Object<T>;

PyTypeObject* build_capabilities() {
  return TypeBuilder::of<O<vt::TtsCapabilities>>(TTS_NAME("Capabilities"), nullptr).build();
}
PyTypeObject* build_output() {
  return TypeBuilder::of<O<vt::AudioOutput>>(TTS_NAME("AudioOutput"), nullptr).build();
}
PyTypeObject* build_chunk() {
  return TypeBuilder::of<O<vt::AudioChunk>>(TTS_NAME("AudioChunk"), nullptr).build();
}
PyTypeObject* build_event() {
  return TypeBuilder::of<O<vt::RealtimeEvent>>(TTS_NAME("RealtimeEvent"), nullptr).build();
}
}  // namespace

PyTypeObject* capabilities_type() { return type_cell<&build_capabilities>(); }
PyTypeObject* audio_output_type() { return type_cell<&build_output>(); }
PyTypeObject* audio_chunk_type() { return type_cell<&build_chunk>(); }
PyTypeObject* realtime_event_type() { return type_cell<&build_event>(); }

Ref new_capabilities(const vt::TtsCapabilities& capabilities) {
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
