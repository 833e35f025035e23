// The shared pieces of the awaitable speech methods: the slot that holds one
// live session behind a first-come-first-served lock, the bodies of session
// methods and iterator steps, and the blocking helper of the few methods that
// are not awaitable.
//
// Two rules keep the interpreter lock and the slot locks from deadlocking:
// no thread waits for a slot lock while it holds the interpreter lock (the
// wrappers only reserve a place in the line, which never waits, and the
// blocking calls let go of the interpreter lock while they wait), and no body
// waits for the interpreter lock while it holds a slot lock (every body lets
// go of its guards before it builds its result).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velto/py/bridge.hpp"
#include "velto/py/step_line.hpp"
#include "velto/py/type.hpp"
#include "velto/runtime/fair_mutex.hpp"
#include "velto/runtime/runtime.hpp"
#include "velto/stt-core/error.hpp"
#include "velto/stt-core/stream.hpp"

namespace velto::py::speech {

// What the methods of a streaming session whose slot was emptied by
// `VoiceSession.open` raise.
inline constexpr std::string_view kConsumedText =
    "StreamingSession was consumed (e.g. by VoiceSession.open)";
// What `VoiceSession.open` raises for a streaming session already taken.
inline constexpr std::string_view kAlreadyConsumedText =
    "StreamingSession already consumed (e.g. by VoiceSession.open)";

// Adds to `future` a done-callback that calls `fn(cancelled)` on the loop
// thread.
void add_done_callback(PyObject* future, std::function<void(bool cancelled)> fn);

// Outcomes for bodies and for the calling thread: made at once where the
// interpreter lock is held, else made on the loop when the outcome is settled.
Outcome none_outcome();
Outcome error_outcome(PyObject* type, std::string_view text);
inline Outcome runtime_error(std::string_view text) {
  return error_outcome(PyExc_RuntimeError, text);
}
inline Outcome stt_error(const velto::stt::SttError& error) {
  return runtime_error(error.to_string());
}
// StopAsyncIteration whose one argument is the empty text.
Outcome stop_iteration_outcome();

// What an iterator reads a session's event stream through: the line of its
// steps (see StepLine) and the stream once a step asked for it. The
// iterators of a streaming session share the one reader of its slot; each
// synthesis-stream and realtime iterator has a reader of its own.
template <class Event>
struct EventReader {
  using Item = velto::stt::EventItem<Event>;
  StepLine<Item> line;
  // Guarded by `line.lock` (or, while the line is idle, by the interpreter
  // lock on the calling thread).
  std::optional<velto::stt::EventStream<Event>> stream;
};

// The shared holder of one live session: the session behind an asynchronous
// first-come-first-served lock, and the reader of the session's one event
// stream shared by the iterators of a streaming session, whose steps wait
// under a lock of their own, so that a step waiting for an event never holds
// up the session's other operations.
//
// Held through a shared_ptr by the Python session object, each of its
// iterators and each pending body; the last holder drops the session (its
// queues close and its tasks end; neither finish nor close is called).
template <class Session, class Event>
struct SessionSlot {
  using Item = velto::stt::EventItem<Event>;

  explicit SessionSlot(std::unique_ptr<Session> s) : session(std::move(s)) {
    if constexpr (requires(const Session& x) { x.home(); })
      if (session) home = session->home();
  }

  // Where the session's own work runs (see `home()` of the sessions): the
  // bodies of its operations and steps run there too, so that what they
  // wait for is handed to them on the same thread.
  rt::Executor home;
  // The process generation of the open (see rt::process_generation). In a
  // child made by fork every session of the parent's is refused, before any
  // of its locks is touched: a session with a home belongs to the parent's
  // runtime (its connection, its tasks and the items already queued for its
  // iterators are the parent's), and the lock of any session, an in-process
  // one included, may have been held at the fork by a thread that does not
  // exist in the child, which would hold it for good. Checked at the entry
  // of every method and step (see refuse_inherited): one relaxed load of the
  // generation.
  const std::uint64_t opened_in = rt::process_generation();

  // One session operation at a time, in the order the places were taken.
  rt::FairMutex lock;
  // Guarded by `lock`; null once taken out (streaming sessions only).
  std::unique_ptr<Session> session;
  // Set, under `lock`, when the session is taken out: steps read it without
  // the session lock.
  std::atomic<bool> taken{false};

  // The streaming session's one stream, read by all its iterators. Declared
  // after `session`, so the stream goes first.
  EventReader<Event> reader;

  // Called on the slot's holder thread under `lock`: moves the session out
  // and marks the slot empty for good.
  std::unique_ptr<Session> take_locked() {
    taken.store(true);
    return std::move(session);
  }
};

template <class Session, class Event>
using SlotPtr = std::shared_ptr<SessionSlot<Session, Event>>;

// Raises RuntimeError naming fork for a session opened before a fork and
// used in the child (see SessionSlot::opened_in); never waits.
template <class Session, class Event>
void refuse_inherited(const SessionSlot<Session, Event>& slot) {
  refuse_parent_object(slot.opened_in);
}

// An iterator that reads a stream of its own (synthesis streams, realtime
// sessions): the session's slot and the iterator's reader. Its first step
// asks the session for the stream once, under the slot lock; every step
// then waits for its item under the iterator's own line alone.
template <class Session, class Event>
struct OwnReader {
  explicit OwnReader(SlotPtr<Session, Event> s) : slot(std::move(s)) {}
  const SlotPtr<Session, Event> slot;
  // Declared after `slot`, so the stream goes first.
  EventReader<Event> reader;
};
template <class Session, class Event>
using OwnReaderPtr = std::shared_ptr<OwnReader<Session, Event>>;

// The slot's reader, shared by the streaming session's iterators.
template <class Session, class Event>
std::shared_ptr<EventReader<Event>> shared_reader(const SlotPtr<Session, Event>& slot) {
  return {slot, &slot->reader};
}
template <class Session, class Event>
std::shared_ptr<EventReader<Event>> own_reader(const OwnReaderPtr<Session, Event>& it) {
  return {it, &it->reader};
}

using py::stop_if_cancelled;
using py::StepPlace;

// Body of a session method. `ticket` is the place in the slot lock's line
// that the wrapper reserved on the calling thread; `op(session)` returns the
// session operation's awaitable of Result<void>. An empty slot gives None
// when `empty_is_none` (close) and the consumed RuntimeError otherwise.
// `none` is the result of success, taken by the wrapper under the
// interpreter lock so that a successful body never needs that lock itself.
template <class Session, class Event, class Op>
Body session_method(SlotPtr<Session, Event> slot, rt::FairMutex::Ticket ticket, Op op,
                    bool empty_is_none, Ref none,
                    std::shared_ptr<const std::atomic<bool>> cancelled) {
  bool empty = false;
  std::optional<velto::stt::Result<void>> result;
  {
    auto guard = co_await rt::FairMutex::lock(std::move(ticket));
    co_await stop_if_cancelled();
    // The loop may know of the cancellation before the runtime tells the body.
    if (cancelled->load())
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    if (!slot->session) {
      empty = true;
    } else {
      result.emplace(co_await op(*slot->session));
    }
  }  // the lock goes before the interpreter lock is taken
  if (empty) {
    if (empty_is_none) co_return Outcome::ok(std::move(none));
    co_return runtime_error(kConsumedText);
  }
  if (!*result) co_return stt_error(result->error());
  co_return Outcome::ok(std::move(none));
}

// Wrapper side of a session method, on the calling thread under the
// interpreter lock: reserves the place in line (never waits), then hands the
// body to the bridge. A failure to schedule (no running loop) drops the body
// and with it the reserved place.
template <class Session, class Event, class Op>
Ref spawn_session_method(const SlotPtr<Session, Event>& slot, Op op, bool empty_is_none,
                         rt::FairMutex::Ticket ticket = {}) {
  refuse_inherited(*slot);
  if (!ticket) ticket = slot->lock.reserve();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  Ref future = spawn_awaitable_on(slot->home, session_method<Session, Event, Op>(
      slot, std::move(ticket), std::move(op), empty_is_none, Ref::incref(Py_None), cancelled));
  add_done_callback(future.get(), [cancelled](bool was_cancelled) {
    if (was_cancelled) cancelled->store(true);
  });
  return future;
}

// Running loop of the calling thread, or an empty reference (declared below).
Ref running_loop_or_none();
Ref completed_future(PyObject* loop, Outcome outcome);

// Wrapper of a session method that can often be done without waiting (a
// push into a queue with room). When nobody holds or waits for the slot's
// lock, `try_op(session)` runs here, on the calling thread, under that lock
// taken without waiting; an outcome it gives (an optional Result<void>)
// completes the returned future at once, which spares the two hand-overs
// between the loop and the runtime. Otherwise, and when `try_op` says the
// operation would wait, the call goes the usual way with `op`, its place in
// line taken before the lock is let go, so calls keep their order.
// `try_op` must never wait; it runs under the interpreter lock.
template <class Session, class Event, class TryOp, class Op>
Ref spawn_session_method_now(const SlotPtr<Session, Event>& slot, TryOp try_op, Op op) {
  // A session of the parent's would take the push into a queue nothing reads,
  // or wait for a lock held for good.
  refuse_inherited(*slot);
  // Without a running loop the usual way raises, and nothing is done.
  Ref loop = running_loop_or_none();
  rt::FairMutex::Ticket ticket;
  if (auto guard = loop ? slot->lock.try_lock() : std::nullopt) {
    if (slot->session) {
      std::optional<velto::stt::Result<void>> done = try_op(*slot->session);
      if (done) {
        guard->unlock();
        if (*done) return completed_future(loop.get(), Outcome::ok(Ref::incref(Py_None)));
        return completed_future(loop.get(), stt_error(done->error()));
      }
    }
    ticket = slot->lock.reserve();  // next in line, behind this guard
  }
  return spawn_session_method(slot, std::move(op), false, std::move(ticket));
}

// Body of an iterator step: the next item of the stream `reader` reads. The
// stream is asked of the session once, by the first step of the reader that
// needs an item, under the session lock; every step then waits for its item
// under the reader's line alone. `make(event)` builds the Python object
// (called on the loop, with the interpreter lock held, no lock of the
// session held). A consumed slot gives RuntimeError with `consumed_text`.
//
// A step that got its item keeps the head of the line until the bridge
// says whether the outcome reached its future (see hold_until_delivered):
// an item that never did goes back to the front for the next step.
template <class Session, class Event, class Make>
Body iterator_step(SlotPtr<Session, Event> slot, std::shared_ptr<EventReader<Event>> reader,
                   StepPlace place, Make make, std::string_view consumed_text) {
  using Item = typename SessionSlot<Session, Event>::Item;
  bool consumed = false;
  std::optional<Item> item;
  rt::FairMutex::Guard turn = co_await rt::FairMutex::lock(place.take_ticket());
  co_await stop_if_cancelled();
  if (slot->taken.load()) {
    consumed = true;
  } else {
    if (!reader->stream) {
      auto guard = co_await slot->lock.lock();
      if (!slot->session) {
        consumed = true;
      } else {
        reader->stream.emplace(slot->session->events());
      }
    }  // the slot lock goes at once: only the line is held while waiting
    if (!consumed) {
      const auto& stream = *reader->stream;
      item = co_await next_in_line(reader->line, [&stream] { return stream.next(); });
    }
  }
  if (consumed || !item) {
    turn.unlock();  // the locks go before the interpreter lock is taken
    place.leave();
    if (consumed) co_return runtime_error(consumed_text);
    co_return stop_iteration_outcome();
  }
  // The object or the exception is made on the loop: no worker waits for the
  // interpreter lock, least of all while the line is held.
  Outcome outcome;
  if (!*item) {
    outcome = Outcome::later([text = item->error().to_string()]() -> Ref {
      raise(PyExc_RuntimeError, text);
    });
  } else {
    outcome = Outcome::later([make = std::move(make), event = **item]() mutable {
      return make(std::move(event));
    });
  }
  hold_until_delivered(outcome, std::shared_ptr<StepLine<Item>>(reader, &reader->line),
                       std::move(*item), std::move(turn), std::move(place));
  co_return outcome;
}

// The running asyncio loop of the calling thread, or an empty reference
// (nothing raised) when there is none.
Ref running_loop_or_none();
// Looks up, once, what running_loop_or_none and the futures made here use
// (see py::prepare_for_calls).
void prepare_for_calls();
// A new future of `loop` that already holds `outcome`.
Ref completed_future(PyObject* loop, Outcome outcome);
// A new future of `loop` that already holds `value` as its result.
Ref finished_future(PyObject* loop, PyObject* value);

// The finished future of a step that has its item: the object `make` builds
// from the event, or the error's RuntimeError.
template <class Item, class Make>
Ref finished_step(PyObject* loop, Item& item, Make& make) {
  if (!item) return completed_future(loop, stt_error(item.error()));
  Ref value = make(std::move(*item));
  Ref future = finished_future(loop, value.get());
  Py_DECREF(value.release());  // the interpreter lock is held here
  return future;
}

// On the calling thread, without waiting: the step's finished future when no
// other step of the reader is under way and the item is already there
// (given back, or buffered in the stream), or when the stream has ended;
// empty when the step has to wait, which its body then does. Runs under the
// interpreter lock, which it keeps until the item is out of the stream.
template <class Session, class Event, class Make>
Ref step_now(SessionSlot<Session, Event>& slot, EventReader<Event>& reader, PyObject* loop,
             Make& make) {
  if (slot.taken.load() || !reader.line.idle()) return {};
  if (auto back = reader.line.take_returned()) return finished_step(loop, *back, make);
  if (!reader.stream) {
    auto guard = slot.lock.try_lock();
    if (!guard || !slot.session) return {};
    reader.stream.emplace(slot.session->events());
  }
  auto polled = reader.stream->try_recv();
  if (polled) return finished_step(loop, *polled, make);
  if (polled.error() == rt::QueueError::empty) return {};
  return completed_future(loop, stop_iteration_outcome());
}

// Wrapper of an iterator step over `reader` (the slot's own, or an
// iterator's). An item that is already there is handed out at once in a
// completed future, saving the trip through the runtime; otherwise the step
// takes its place in the reader's line and its body waits. `make` takes the
// event as an rvalue.
template <class Session, class Event, class Make>
Ref spawn_iterator_step(const SlotPtr<Session, Event>& slot,
                        const std::shared_ptr<EventReader<Event>>& reader, Make make,
                        std::string_view consumed_text) {
  // In a child made by fork, a session of the parent's gives nothing, not even
  // an item that was already queued at the fork (the parent reads that one):
  // checked before anything is taken, the item handed back by a cancelled
  // step included.
  refuse_inherited(*slot);
  if (Ref loop = running_loop_or_none()) {
    Ref future = step_now(*slot, *reader, loop.get(), make);
    Py_DECREF(loop.release());  // the interpreter lock is held here
    if (future) return future;
  }
  return spawn_awaitable_on(slot->home, iterator_step<Session, Event, Make>(
      slot, reader, reader->line.place(reader), std::move(make), consumed_text));
}
// A step of one of the streaming session's iterators, which share its slot's reader.
template <class Session, class Event, class Make>
Ref spawn_iterator_step(const SlotPtr<Session, Event>& slot, Make make,
                        std::string_view consumed_text) {
  return spawn_iterator_step(slot, shared_reader(slot), std::move(make), consumed_text);
}
// A step of an iterator with a reader of its own.
template <class Session, class Event, class Make>
Ref spawn_own_step(const OwnReaderPtr<Session, Event>& it, Make make,
                   std::string_view consumed_text) {
  return spawn_iterator_step(it->slot, own_reader(it), std::move(make), consumed_text);
}

// `it.__anext__()` called by name: the same step as the slot that `async for`
// uses, as a plain method, which spares the slot wrapper's per-call objects.
// Wrong arguments get the slot wrapper's own messages.
template <UnaryImpl F>
PyObject* anext_method(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (kwnames && PyTuple_GET_SIZE(kwnames) != 0) {
    PyErr_SetString(PyExc_TypeError, "wrapper __anext__() takes no keyword arguments");
    return nullptr;
  }
  if (const Py_ssize_t n = PyVectorcall_NARGS(nargs); n != 0) {
    PyErr_Format(PyExc_TypeError, "expected 0 arguments, got %zd", n);
    return nullptr;
  }
  return unary<F>(self);
}
// The slot wrapper's text, kept for the method that stands in for it.
inline constexpr const char* kAnextDoc = "Return a value or raise StopAsyncIteration.";

// Runs `work` on the shared runtime and blocks the calling thread until it
// ends, letting go of the interpreter lock meanwhile (called with it held;
// it is held again on return, also when `work` throws).
//
// The lock is taken back in the normal flow of this function, never in a
// destructor: once the interpreter is finalizing, taking the lock ends a
// daemon thread with a forced unwind, which must start where unwinding is
// allowed (an unwind that starts inside a destructor, implicitly noexcept,
// terminates the process). The work's exception is therefore caught, the lock
// retaken, and the exception rethrown.
template <class T>
T block_without_gil(boost::asio::awaitable<T> work) {
  ensure_exit_hook();
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  PyThreadState* state = PyEval_SaveThread();
  try {
    if constexpr (std::is_void_v<T>) {
      rt::block_on(std::move(work));
      result.emplace(true);
    } else {
      result.emplace(rt::block_on(std::move(work)));
    }
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: it must not take the lock back
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace velto::py::speech
