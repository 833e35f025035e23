#pragma once

#include <vector>

#include "velto/py/type.hpp"

namespace velto::py::testext {

template <MethodImpl F>
PyMethodDef function_def(const char* name) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method<F>)),
          METH_FASTCALL | METH_KEYWORDS, nullptr};
}

void add_bridge_probes(std::vector<PyMethodDef>& table);
void add_stt_probes(std::vector<PyMethodDef>& table);
void add_stt_record_probes(std::vector<PyMethodDef>& table);
void add_voice_probes(std::vector<PyMethodDef>& table);
void add_tts_probes(std::vector<PyMethodDef>& table);
void add_tts_a_probes(std::vector<PyMethodDef>& table);
void add_realtime_probes(std::vector<PyMethodDef>& table);
void add_vocab_probes(std::vector<PyMethodDef>& table);
void add_guest_probes(std::vector<PyMethodDef>& table);
void add_ws_probes(std::vector<PyMethodDef>& table);
void add_tts_b_probes(std::vector<PyMethodDef>& table);

}  // namespace velto::py::testext
