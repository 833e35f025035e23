// Voices, synthesis requests and the backend factories of the `tts` submodule.
#include "tts_internal.hpp"

namespace velto::py::tts {
namespace {
namespace vt = velto::tts;

PyTypeObject* build_voice() {
  return TypeBuilder::of<Object<vt::VoiceRef>>(TTS_NAME("VoiceRef"), nullptr).build();
}
PyTypeObject* build_request() {
  return TypeBuilder::of<Object<vt::SynthesisRequest>>(TTS_NAME("SynthesisRequest"), nullptr)
      .build();
}
}  // namespace

PyTypeObject* voice_ref_type() { return type_cell<&build_voice>(); }
PyTypeObject* synthesis_request_type() { return type_cell<&build_request>(); }

vt::SynthesisRequest conv_request(const char* name, PyObject* o) {
  if (!is(o, synthesis_request_type())) cannot_convert(name, o, "SynthesisRequest");
  return as<Object<vt::SynthesisRequest>>(o)->value;
}

void add_functions(PyObject*) {}

}  // namespace velto::py::tts
