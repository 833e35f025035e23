#pragma once

#include <atomic>
#include <utility>
#include <vector>

#include "velto/py/type.hpp"
#include "velto/runtime/runtime.hpp"
#include "velto/stt-core/stream.hpp"

namespace velto::py::testext {

// An event stream held by a probe, with the home of the session or stream it
// came from: the probe's steps start there, as the bindings' steps do.
template <class Event>
struct HomedEvents {
  HomedEvents(velto::stt::EventStream<Event> s, velto::rt::Executor h) : stream(std::move(s)), home(std::move(h)) {}
  auto next() const { return stream.next(); }

  velto::stt::EventStream<Event> stream;
  velto::rt::Executor home;
  std::atomic<int> pending{0};  // steps whose bodies have not ended, for probes that count them
};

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
