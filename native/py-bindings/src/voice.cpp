// The `voice` submodule: the turn-taking layer over a live transcription.
//
// `VoiceSession.open(stream, mode)` takes the native session out of an
// `stt.StreamingSession` and starts a voice task on it; Python reads the voice
// events with `async for` over `VoiceSession.events()` and stops the task with
// `await VoiceSession.close()`.
//
// The session object and its iterators share one state: the mode, the native
// voice session (its receiving end and its task handle) and a first-come-
// first-served lock that one event wait holds at a time. An iterator step takes
// its place in that lock's line in the wrapper, on the calling thread, so steps
// are served in the order they were called. Closing does not take the lock: it
// stops the task through its handle, beside any pending wait.
//
// An item is never lost to a cancelled step: a step cancelled while it waits
// takes none, and one whose future is cancelled after its body received the
// item hands it back (see StepCell), to go out before the channel's next.
#include "velto/py/voice.hpp"


#include <cstdint>
#include <deque>
#include <mutex>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velto/core/quoted.hpp"
#include "velto/py/bridge.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/module.hpp"
#include "velto/py/speech.hpp"
#include "velto/py/stt.hpp"
#include "velto/py/submodules.hpp"
#include "velto/py/type.hpp"
#include "velto/runtime/fair_mutex.hpp"

namespace velto::py::voice {
namespace {

namespace vv = velto::voice;
namespace vs = velto::stt;
namespace asio = boost::asio;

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
  vv::VoiceSession session;  // receiving end and task handle; dropping it stops the task
  rt::FairMutex receiver;    // held by one event wait at a time
  // Step bodies in line for `receiver` (see speech::StepPlace): a step on the
  // calling thread that finds none reads the channel without the lock.
  std::atomic<std::size_t> steps_in_line{0};

  // Items that reached a step whose future was cancelled before it could have
  // them; they go out before the channel's later items.
  std::mutex returned_mutex;
  std::deque<vv::VoiceItem> returned;  // guarded by returned_mutex
  // The step waiting on the channel now, if any (one at a time: it holds the
  // receiver lock). An item given back meanwhile wakes it.
  struct Wait {
    asio::any_io_executor executor;
    asio::cancellation_signal signal;  // emitted on `executor` only
    bool woken = false;                // guarded by returned_mutex
  };
  std::shared_ptr<Wait> waiting;  // guarded by returned_mutex
  // Steps that hold a received item until their future is settled: only they
  // can give one back.
  std::size_t holding = 0;  // guarded by returned_mutex

  void give_back(vv::VoiceItem item) {
    std::lock_guard lock(returned_mutex);
    push_locked(std::move(item));
  }
  void push_locked(vv::VoiceItem item) {
    returned.push_back(std::move(item));
    if (waiting && !waiting->woken) {
      waiting->woken = true;
      asio::post(waiting->executor,
                 [w = waiting] { w->signal.emit(asio::cancellation_type::terminal); });
    }
  }
  // Under the receiver lock: an item given back, if any.
  std::optional<vv::VoiceItem> take_returned() {
    std::lock_guard lock(returned_mutex);
    if (returned.empty()) return std::nullopt;
    vv::VoiceItem first = std::move(returned.front());
    returned.pop_front();
    return first;
  }
  bool woken(const std::shared_ptr<Wait>& wait) {
    std::lock_guard lock(returned_mutex);
    return wait->woken;
  }
  // Under the receiver lock, before waiting on the channel: an item given
  // back, if any; otherwise the wait record that an item given back will
  // wake, or null when no step holds an item (none can then come back during
  // this wait: new holders need the lock). Looking for an item and recording
  // the wait happen under one lock, so an item given back in between cannot
  // miss the wait.
  struct WaitStart {
    std::optional<vv::VoiceItem> returned;
    std::shared_ptr<Wait> wait;
  };
  WaitStart begin_wait(asio::any_io_executor executor) {
    std::lock_guard lock(returned_mutex);
    if (!returned.empty()) {
      WaitStart start{std::move(returned.front()), nullptr};
      returned.pop_front();
      return start;
    }
    if (holding == 0) return {};
    waiting = std::make_shared<Wait>();
    waiting->executor = std::move(executor);
    return {std::nullopt, waiting};
  }
  void end_wait() {
    std::lock_guard lock(returned_mutex);
    waiting.reset();
  }
  void hold() {
    std::lock_guard lock(returned_mutex);
    ++holding;
  }
  void release(std::optional<vv::VoiceItem> given_back) {
    std::lock_guard lock(returned_mutex);
    --holding;
    if (given_back) push_locked(std::move(*given_back));
  }
};
using StatePtr = std::shared_ptr<VoiceState>;

// What one step and the done-callback of its future share. A future can be
// cancelled while its body already holds an item, even after the body built
// the event: the bridge then drops the outcome, and the item goes back to the
// state instead of being lost. Whichever of the two comes second (the body
// receiving, the callback seeing the cancellation) gives it back.
class StepCell {
 public:
  explicit StepCell(std::weak_ptr<VoiceState> state) : state_(std::move(state)) {}
  StepCell(const StepCell&) = delete;
  StepCell& operator=(const StepCell&) = delete;
  // A future dropped unsettled (its loop closed first) counts as delivered.
  ~StepCell() {
    if (!held_) return;
    if (auto state = state_.lock()) state->release(std::nullopt);
  }

  // Body, on receiving: false when the future was already cancelled (the item
  // has then gone back); otherwise keeps a copy until the future is settled.
  bool keep(const vv::VoiceItem& item) {
    std::lock_guard lock(mutex_);
    if (cancelled_) {
      give_back(item);
      return false;
    }
    if (!settled_) {
      held_ = item;
      if (auto state = state_.lock()) state->hold();
    }
    return true;
  }

  // Done-callback, on the loop's thread: the future has its result or was cancelled.
  void settle(bool cancelled) {
    std::lock_guard lock(mutex_);
    settled_ = true;
    cancelled_ = cancelled;
    if (!held_) return;
    if (auto state = state_.lock())
      state->release(cancelled ? std::move(held_) : std::nullopt);
    held_.reset();
  }

 private:
  void give_back(vv::VoiceItem item) {
    if (auto state = state_.lock()) state->give_back(std::move(item));
  }

  std::mutex mutex_;
  bool settled_ = false;
  bool cancelled_ = false;
  std::optional<vv::VoiceItem> held_;
  std::weak_ptr<VoiceState> state_;
};
using CellPtr = std::shared_ptr<StepCell>;

asio::awaitable<std::optional<vv::VoiceItem>> channel_item(StatePtr state) {
  co_return co_await state->session.next_event();
}

// Under the receiver lock: the next item, one given back first. The wait on
// the channel runs as a child whose cancellation this step forwards, so that
// an item given back during the wait can wake it too.
asio::awaitable<std::optional<vv::VoiceItem>> next_item(StatePtr state) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto start = state->begin_wait(executor);
    if (start.returned) co_return std::move(*start.returned);
    auto wait = std::move(start.wait);
    if (!wait) co_return co_await state->session.next_event();
    auto own = co_await asio::this_coro::cancellation_state;
    own.slot().assign([wait](asio::cancellation_type type) { wait->signal.emit(type); });
    std::exception_ptr failure;
    std::optional<vv::VoiceItem> got;
    try {
      got = co_await asio::co_spawn(
          wait->executor, channel_item(state),
          asio::bind_cancellation_slot(wait->signal.slot(), asio::use_awaitable));
    } catch (...) {
      failure = std::current_exception();
    }
    state->end_wait();
    own.slot().clear();
    if (!failure) {
      // An item given back while this one came in goes out first.
      if (auto returned = state->take_returned()) {
        if (got) state->give_back(std::move(*got));
        co_return std::move(*returned);
      }
      co_return got;
    }
    if (!state->woken(wait) || own.cancelled() != asio::cancellation_type::none)
      std::rethrow_exception(failure);
  }
}

// Body of `VoiceEventIter.__anext__`: waits for its turn, then for the next
// item, and lets go of the lock before it takes the interpreter lock. Dropped
// while it waits (the future was cancelled), it gives its place back and takes
// no item: the channel puts an item already assigned to it back in front.
Body next_step(StatePtr state, CellPtr cell, speech::StepPlace place) {
  std::optional<vv::VoiceItem> item;
  {
    auto turn = co_await rt::FairMutex::lock(place.take_ticket());
    item = co_await next_item(state);
    if (item && !cell->keep(*item))
      throw boost::system::system_error(asio::error::operation_aborted);
  }  // the lock goes before the interpreter lock is taken
  place.leave();
  if (!item) co_return speech::stop_iteration_outcome();
  if (!*item) co_return speech::stt_error(item->error());
  co_return with_gil([&]() -> Ref { return wrap_event(std::move(**item)); });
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
    // No other step under way and an item already queued (or the end): it
    // goes out at once in a completed future, which cannot be cancelled, so
    // no item can be lost and no done-callback is needed.
    if (Ref loop = speech::running_loop_or_none()) {
      if (state->steps_in_line.load(std::memory_order_acquire) == 0) {
        std::optional<std::optional<vv::VoiceItem>> now;
        if (auto returned = state->take_returned()) {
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
    auto cell = std::make_shared<StepCell>(state);
    // The place in line is taken here, in call order; if the body never runs
    // (no running loop), dropping it gives the place back.
    Ref future = spawn_awaitable(
        next_step(state, cell, speech::StepPlace(state, state->receiver, state->steps_in_line)));
    speech::add_done_callback(future.get(), [cell](bool cancelled) { cell->settle(cancelled); });
    return future;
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
