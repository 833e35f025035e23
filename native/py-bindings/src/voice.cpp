// The `voice` submodule: the turn-taking layer over a live transcription.
//
// `VoiceSession.open(stream, mode)` takes the native session out of an
// `stt.StreamingSession` and starts a voice task on it; Python reads the voice
// events with `async for` over `VoiceSession.events()` and stops the task with
// `await VoiceSession.close()`.
//
// The session object and its iterators share one state: the mode, the native
// voice session (its receiving end and its task handle) and the line of the
// iterators' steps (see StepLine). An iterator step takes its place in that
// line in the wrapper, on the calling thread, so steps are served in the
// order they were called. Closing does not take the line: it stops the task
// through its handle, beside any pending wait.
//
// An item is never lost: a step cancelled while it waits takes none, and an
// item whose outcome never reaches its future (cancelled, or its loop gone)
// goes back to the front of the line, before the channel's next items.
#include "velto/py/voice.hpp"


#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "velto/core/quoted.hpp"
#include "velto/py/bridge.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/module.hpp"
#include "velto/py/speech.hpp"
#include "velto/py/step_line.hpp"
#include "velto/py/stt.hpp"
#include "velto/py/submodules.hpp"
#include "velto/py/type.hpp"
#include "velto/runtime/fair_mutex.hpp"

namespace velto::py::voice {
namespace {

namespace vv = velto::voice;
namespace vs = velto::stt;

#define VOICE_NAME(name) "velto_agents._native.voice." name

// ---- argument conversions ---------------------------------------------------------

// An instance of one of the binding classes, or the TypeError naming the class.
PyObject* instance_arg(const char* name, PyObject* o, PyTypeObject* type, const char* type_name) {
  if (!is(o, type)) cannot_convert(name, o, type_name);
  return o;
}

// An int from 0 to 2^32 - 1. A value that is no integer is a TypeError naming
// the argument; one outside the signed 64-bit range gets the interpreter's own
// OverflowError, and one inside it but outside the target range ours.
std::uint32_t u32_arg(const char* name, PyObject* o) {
  PyObject* index = PyNumber_Index(o);
  if (!index) reraise_for(name);
  Ref value = Ref::steal(index);
  long x = PyLong_AsLong(value.get());
  if (x == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
  if (x < 0 || x > static_cast<long>(std::numeric_limits<std::uint32_t>::max()))
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<std::uint32_t>(x);
}

// ---- dictionary forms -----------------------------------------------------------

// "kind" first, then the variant's members; the records inside take the same
// forms as in the stt dictionaries.
json::Value event_value(const vv::VoiceEvent& event) {
  json::Value out = json::Value::object();
  out["kind"] = std::string(event.kind());
  std::visit(
      [&out](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, vv::VoiceEvent::PartialTranscript>) {
          out["text"] = e.text;
        } else if constexpr (std::is_same_v<E, vv::VoiceEvent::UserTurn>) {
          out["text"] = e.text;
          out["segment"] = stt::dict_json(e.segment);
        } else if constexpr (std::is_same_v<E, vv::VoiceEvent::SpeakerChange>) {
          out.update(stt::dict_json(e.speaker));
        } else if constexpr (std::is_same_v<E, vv::VoiceEvent::SilenceDetected>) {
          out["duration_ms"] = e.duration_ms;
        } else {
          out.update(stt::dict_json(e.word));
        }
      },
      event.value);
  return out;
}

std::string event_repr(const vv::VoiceEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        std::string out;
        if constexpr (std::is_same_v<E, vv::VoiceEvent::PartialTranscript>) {
          out = "VoiceEvent.PartialTranscript(";
          agents_core::append_quoted(out, e.text);
          out += ')';
        } else if constexpr (std::is_same_v<E, vv::VoiceEvent::UserTurn>) {
          out = "VoiceEvent.UserTurn(";
          agents_core::append_quoted(out, e.text);
          out += ')';
        } else if constexpr (std::is_same_v<E, vv::VoiceEvent::SpeakerChange>) {
          out = "VoiceEvent.SpeakerChange(id=" + std::to_string(e.speaker.id) + ")";
        } else if constexpr (std::is_same_v<E, vv::VoiceEvent::SilenceDetected>) {
          out = "VoiceEvent.SilenceDetected(" + std::to_string(e.duration_ms) + "ms)";
        } else {
          out = "VoiceEvent.InterimWord(";
          agents_core::append_quoted(out, e.word.text);
          out += ')';
        }
        return out;
      },
      event.value);
}

// ---- VoiceMode ------------------------------------------------------------------

struct VoiceModeClass {
  using O = Object<vv::VoiceMode>;

  static const vv::VoiceMode& value(PyObject* self) { return as<O>(self)->value; }

  static Ref live(PyObject*, const RawArgs& raw) {
    parse_full<0>({"VoiceMode.live()", {}}, raw);
    return wrap_mode(vv::VoiceMode::live());
  }
  static Ref turn_based(PyObject*, const RawArgs& raw) {
    auto [silence] = parse_full<1>({"VoiceMode.turn_based()", {"silence_ms"}, 1}, raw);
    return wrap_mode(vv::VoiceMode::turn_based(u32_arg("silence_ms", silence)));
  }
  static Ref kind(PyObject* self) { return to_py(vv::to_string(value(self).kind)); }
  static Ref silence_ms(PyObject* self) {
    const auto& mode = value(self);
    if (mode.kind == vv::VoiceMode::Kind::live) return Ref::incref(Py_None);
    return to_py_u64(mode.silence_ms);
  }
  static Ref repr(PyObject* self) {
    const auto& mode = value(self);
    if (mode.kind == vv::VoiceMode::Kind::live) return to_py("VoiceMode.Live");
    return to_py("VoiceMode.TurnBased(silence_ms=" + std::to_string(mode.silence_ms) + ")");
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(VOICE_NAME("VoiceMode"), nullptr)
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .static_method("live", &method<live>, "live()\n--\n\n")
        .static_method("turn_based", &method<turn_based>, "turn_based(silence_ms)\n--\n\n")
        .property("kind", &getter<kind>)
        .property("silence_ms", &getter<silence_ms>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// ---- VoiceEvent -----------------------------------------------------------------

struct VoiceEventClass {
  using O = Object<vv::VoiceEvent>;

  static const vv::VoiceEvent& value(PyObject* self) { return as<O>(self)->value; }

  static Ref kind(PyObject* self) { return to_py(value(self).kind()); }
  static Ref to_dict(PyObject* self, const RawArgs& raw) {
    parse_full<0>({"VoiceEvent.to_dict()", {}}, raw);
    return json_to_py(event_value(value(self)));
  }
  static Ref repr(PyObject* self) { return to_py(event_repr(value(self))); }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(VOICE_NAME("VoiceEvent"), nullptr)
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .method("to_dict", &method<to_dict>, "to_dict($self)\n--\n\n")
        .property("kind", &getter<kind>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// ---- the shared voice-session state ---------------------------------------------

struct VoiceState {
  VoiceState(vv::VoiceMode m, vv::VoiceSession s) : mode(m), session(std::move(s)) {}

  const vv::VoiceMode mode;  // fixed at open
  // The process generation of the open: the session's task runs on that
  // process's runtime, which a child made by fork does not have.
  const std::uint64_t opened_in = rt::process_generation();
  vv::VoiceSession session;  // receiving end and task handle; dropping it stops the task
  // The steps of the session's iterators, one at a time, in call order (see
  // StepLine): a step keeps the head of the line until its outcome reached
  // its future, and an item whose outcome never did goes back to the front.
  StepLine<vv::VoiceItem> line;
};
using StatePtr = std::shared_ptr<VoiceState>;

// Body of `VoiceEventIter.__anext__`: waits for its turn, then for the next
// item (one given back first), and hands the item to its outcome together
// with its hold on the line. Dropped while it waits (the future was
// cancelled), it gives its place back and takes no item. The event object is
// made on the loop, so no worker waits for the interpreter lock.
Body next_step(StatePtr state, StepPlace place) {
  rt::FairMutex::Guard turn = co_await rt::FairMutex::lock(place.take_ticket());
  co_await stop_if_cancelled();
  std::optional<vv::VoiceItem> item = co_await next_in_line(
      state->line, [&session = state->session] { return session.next_event(); });
  if (!item) {
    turn.unlock();
    place.leave();
    co_return speech::stop_iteration_outcome();
  }
  Outcome outcome;
  if (!*item) {
    outcome = speech::stt_error(item->error());
  } else {
    outcome = Outcome::later([event = **item]() mutable { return wrap_event(std::move(event)); });
  }
  hold_until_delivered(outcome, StepLinePtr<vv::VoiceItem>(state, &state->line), std::move(*item),
                       std::move(turn), std::move(place));
  co_return outcome;
}

// Body of `VoiceSession.close`: stops the task through its handle, beside any
// pending event wait; items already queued stay readable. `none` is taken by
// the wrapper, so the body needs no interpreter lock.
Body close_body(StatePtr state, Ref none) {
  state->session.close();
  co_return Outcome::ok(std::move(none));
}

// ---- VoiceEventIter -------------------------------------------------------------

struct VoiceEventIterClass {
  using O = Object<StatePtr>;

  static Ref aiter(PyObject* self) { return Ref::incref(self); }
  static Ref anext(PyObject* self) {
    const StatePtr& state = as<O>(self)->value;
    refuse_parent_object(state->opened_in);
    // No other step under way and an item already queued (or the end): it
    // goes out at once in a completed future, which nothing can cancel.
    if (Ref loop = speech::running_loop_or_none()) {
      if (state->line.idle()) {
        std::optional<std::optional<vv::VoiceItem>> now;
        if (auto returned = state->line.take_returned()) {
          now.emplace(std::move(*returned));
        } else {
          now = state->session.try_next_event();
        }
        if (now) {
          if (!*now) return speech::completed_future(loop.get(), speech::stop_iteration_outcome());
          if (!**now) return speech::completed_future(loop.get(), speech::stt_error((*now)->error()));
          return speech::finished_future(loop.get(), wrap_event(std::move(***now)).get());
        }
      }
    }
    // The place in line is taken here, in call order; if the body never runs
    // (no running loop), dropping it gives the place back.
    return spawn_awaitable(next_step(state, state->line.place(state)));
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(VOICE_NAME("VoiceEventIter"), nullptr)
        .slot(Py_am_aiter, reinterpret_cast<void*>(&unary<aiter>))
        .slot(Py_am_anext, reinterpret_cast<void*>(&unary<anext>))
        .method("__anext__", &speech::anext_method<anext>, speech::kAnextDoc, METH_COEXIST)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// ---- VoiceSession ---------------------------------------------------------------

constexpr const char* kOpenDoc =
    "open(stream, mode)\n--\n\n"
    "`VoiceSession.open(streaming_session, mode)` \xe2\x80\x94 wrap an active\n"
    "`StreamingSession` returned by `SpeechToText.open_stream`.\n"
    "The streaming session is **consumed** by this call; further\n"
    "method calls on it return a runtime error.";

struct VoiceSessionClass {
  using O = Object<StatePtr>;

  static const StatePtr& state(PyObject* self) { return as<O>(self)->value; }

  static Ref open(PyObject*, const RawArgs& raw) {
    auto [stream_arg, mode_arg] = parse_full<2>({"VoiceSession.open()", {"stream", "mode"}, 2}, raw);
    PyObject* stream =
        instance_arg("stream", stream_arg, stt::streaming_session_type(), "StreamingSession");
    PyObject* mode_obj = instance_arg("mode", mode_arg, VoiceModeClass::type(), "VoiceMode");
    const vv::VoiceMode mode = VoiceModeClass::value(mode_obj);
    // Waits for the slot's lock without the interpreter lock.
    auto session = stt::take_streaming_session(stream);
    if (!session) raise(PyExc_RuntimeError, std::string(speech::kAlreadyConsumedText));
    return start_session(mode, std::move(*session));
  }
  static Ref mode(PyObject* self, const RawArgs& raw) {
    parse_full<0>({"VoiceSession.mode()", {}}, raw);
    return wrap_mode(state(self)->mode);
  }
  static Ref events(PyObject* self, const RawArgs& raw) {
    parse_full<0>({"VoiceSession.events()", {}}, raw);
    return make<VoiceEventIterClass::O>(VoiceEventIterClass::type(), state(self));
  }
  static Ref close(PyObject* self, const RawArgs& raw) {
    parse_full<0>({"VoiceSession.close()", {}}, raw);
    refuse_parent_object(state(self)->opened_in);
    return spawn_awaitable(close_body(state(self), Ref::incref(Py_None)));
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(VOICE_NAME("VoiceSession"), nullptr)
        .static_method("open", &method<open>, kOpenDoc)
        .method("mode", &method<mode>, "mode($self)\n--\n\n")
        .method("events", &method<events>,
                "events($self)\n--\n\nOpen an async iterator over `VoiceEvent`s.")
        .method("close", &method<close>, "close($self)\n--\n\n")
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

}  // namespace

Ref wrap_mode(const vv::VoiceMode& mode) {
  return make<VoiceModeClass::O>(VoiceModeClass::type(), mode);
}

Ref wrap_event(vv::VoiceEvent event) {
  return make<VoiceEventClass::O>(VoiceEventClass::type(), std::move(event));
}

Ref start_session(const vv::VoiceMode& mode, std::unique_ptr<vs::StreamingSession> session) {
  // The class is ready before the task starts; should the object still fail to
  // be made, dropping the state stops the task again.
  PyTypeObject* type = VoiceSessionClass::type();
  auto state =
      std::make_shared<VoiceState>(mode, vv::VoiceSession::open(mode, std::move(session)));
  return make<VoiceSessionClass::O>(type, std::move(state));
}

void build(PyObject* root) {
  Ref module = new_module("voice");
  PyObject* m = module.get();
  add_type(m, "VoiceMode", VoiceModeClass::type());
  add_type(m, "VoiceEvent", VoiceEventClass::type());
  add_type(m, "VoiceSession", VoiceSessionClass::type());
  add_type(m, "VoiceEventIter", VoiceEventIterClass::type());
  add(root, "voice", m);
}

}  // namespace velto::py::voice
