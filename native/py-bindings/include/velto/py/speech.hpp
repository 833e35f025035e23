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
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velto/py/bridge.hpp"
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

// The shared holder of one live session: the session behind an asynchronous
// first-come-first-served lock, and the session's one event stream behind a
// lock of its own that only iterator steps take, so that a step waiting for
// an event never holds up the session's other operations.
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

  // One session operation at a time, in the order the places were taken.
  rt::FairMutex lock;
  // Guarded by `lock`; null once taken out (streaming sessions only).
  std::unique_ptr<Session> session;
  // Set, under `lock`, when the session is taken out: steps read it without
  // the session lock.
  std::atomic<bool> taken{false};

  // Steps, one at a time, in the order they began.
  rt::FairMutex events_lock;
  // Guarded by `events_lock`: the session's event stream once a step asked
  // for it. Declared after `session`, so the stream goes first.
  std::optional<velto::stt::EventStream<Event>> stream;

  // Step bodies that hold a place among the steps (reserved, waiting or
  // holding `events_lock`); see StepPlace. Places are only taken under the
  // interpreter lock, so a step on the calling thread that finds none, and
  // holds that lock, is the only step there is: it may read the stream
  // without `events_lock`, as long as it keeps the interpreter lock meanwhile.
  std::atomic<std::size_t> steps_in_line{0};

  // Items that a cancelled step had received, given back: they go out first.
  // Guarded by `returned_mutex` (a plain mutex: the loop thread gives items
  // back too, see StepHandoff).
  std::mutex returned_mutex;
  std::deque<Item> returned;

  // Whether `returned` holds items, readable without its mutex. Items are
  // given back only by a step holding the steps' lock or by a done-callback
  // on the loop's thread, so a step that holds the steps' lock on the loop's
  // thread reads an exact answer.
  std::atomic<std::size_t> returned_count{0};

  void give_back(Item item) {
    std::lock_guard guard(returned_mutex);
    returned.push_front(std::move(item));
    returned_count.store(returned.size());
  }
  // An item newer than every item given back so far.
  void give_back_last(Item item) {
    std::lock_guard guard(returned_mutex);
    returned.push_back(std::move(item));
    returned_count.store(returned.size());
  }
  bool has_returned() const { return returned_count.load() != 0; }
  std::optional<Item> take_returned() {
    std::lock_guard guard(returned_mutex);
    if (returned.empty()) return std::nullopt;
    auto item = std::move(returned.front());
    returned.pop_front();
    returned_count.store(returned.size());
    return item;
  }

  // Called on the slot's holder thread under `lock`: moves the session out
  // and marks the slot empty for good.
  std::unique_ptr<Session> take_locked() {
    taken.store(true);
    return std::move(session);
  }
};

template <class Session, class Event>
using SlotPtr = std::shared_ptr<SessionSlot<Session, Event>>;

// A step body's place among the steps of one event source: taken by the
// wrapper, under the interpreter lock, with its ticket for the steps' lock,
// and counted in the source's count of steps in line until that lock is let
// go (by the body, or by whoever the body handed it to) or the body is
// dropped unrun. A step on the calling thread that finds the count at zero,
// and holds the interpreter lock, is the only step there is. `owner` keeps
// the lock and the count alive.
class StepPlace {
 public:
  StepPlace(std::shared_ptr<const void> owner, const rt::FairMutex& lock,
            std::atomic<std::size_t>& in_line)
      : owner_(std::move(owner)), in_line_(&in_line), ticket_(lock.reserve()) {
    in_line_->fetch_add(1, std::memory_order_relaxed);
  }
  StepPlace() = default;  // holds no place
  StepPlace(StepPlace&& other) noexcept
      : owner_(std::move(other.owner_)),
        in_line_(std::exchange(other.in_line_, nullptr)),
        ticket_(std::move(other.ticket_)) {}
  StepPlace& operator=(StepPlace&& other) noexcept {
    if (this != &other) {
      leave();
      owner_ = std::move(other.owner_);
      in_line_ = std::exchange(other.in_line_, nullptr);
      ticket_ = std::move(other.ticket_);
    }
    return *this;
  }
  ~StepPlace() { leave(); }

  // Gives the place up, once the steps' lock has been let go.
  void leave() {
    if (!in_line_) return;
    ticket_ = {};  // an unused place goes back first
    // Release: a step that then finds no one in line sees all this body did.
    std::exchange(in_line_, nullptr)->fetch_sub(1, std::memory_order_release);
  }

  rt::FairMutex::Ticket take_ticket() { return std::move(ticket_); }

 private:
  std::shared_ptr<const void> owner_;
  std::atomic<std::size_t>* in_line_ = nullptr;
  rt::FairMutex::Ticket ticket_;
};

// What a step's body and its future's done-callback share, so that an item
// never goes to a step whose future was cancelled. The cancellation reaches
// the body through the runtime and may come late; the done-callback runs on
// the loop as soon as the future is cancelled. A body that finds `cancelled`
// set once it has its item gives the item back while it still holds the
// steps' lock; otherwise it leaves a copy in `pending`, which the callback
// gives back if the future turns out cancelled before the item reached it.
//
// The body also leaves its place in the steps' line there (the lock and its
// count), and the callback lets it go after any give-back: a later step that
// began waiting on the stream before an item was given back would not see
// that item until the stream's next one. Dropping the handoff (a future
// never delivered) lets the line go too.
template <class Item>
struct StepHandoff {
  std::mutex mutex;
  bool cancelled = false;
  std::optional<Item> pending;
  StepPlace place;  // given up after the line
  rt::FairMutex::Guard line;
};


// Ends the body when its future was cancelled: a turn granted without a
// wait (or a cancellation that came before the body first ran) would
// otherwise let the body go on to the session.
inline boost::asio::awaitable<void> stop_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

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

// Body of an iterator step: the next item of the session's one event stream.
// The stream is asked of the session once, by the first step that needs an
// item, under the session lock; every later step of every iterator reads
// that stream under the steps' own lock. `make(event)` builds the Python
// object (called with the interpreter lock held, no slot lock held). A
// consumed slot gives RuntimeError with `consumed_text`.
template <class Session, class Event, class Make>
Body iterator_step(SlotPtr<Session, Event> slot, StepPlace place, Make make,
                   std::string_view consumed_text,
                   std::shared_ptr<StepHandoff<typename SessionSlot<Session, Event>::Item>> handoff) {
  using Item = typename SessionSlot<Session, Event>::Item;
  bool consumed = false;
  std::optional<Item> item;
  {
    auto steps = co_await rt::FairMutex::lock(place.take_ticket());
    co_await stop_if_cancelled();
    if (slot->taken.load()) {
      consumed = true;
    } else if (auto back = slot->take_returned()) {
      item.emplace(std::move(*back));
    } else {
      if (!slot->stream) {
        auto guard = co_await slot->lock.lock();
        if (!slot->session) {
          consumed = true;
        } else {
          slot->stream.emplace(slot->session->events());
        }
      }
      if (!consumed) {
        auto got = co_await slot->stream->next();
        if (got) {
          // Cancelled while the item was on its way: it goes back to the
          // front for the next step.
          auto state = co_await boost::asio::this_coro::cancellation_state;
          if (state.cancelled() != boost::asio::cancellation_type::none) {
            slot->give_back(std::move(*got));
            co_await stop_if_cancelled();
          }
          // An item given back while this step waited is older: it goes first.
          if (auto older = slot->take_returned()) {
            slot->give_back_last(std::move(*got));
            item.emplace(std::move(*older));
          } else {
            item.emplace(std::move(*got));
          }
        } else if (auto older = slot->take_returned()) {
          item.emplace(std::move(*older));  // the end comes after it
        }
      }
    }
    if (item) {
      std::unique_lock guard(handoff->mutex);
      if (handoff->cancelled) {  // the future is gone: the item stays for the next step
        slot->give_back(std::move(*item));
        guard.unlock();
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
      handoff->pending = *item;
      handoff->line = std::move(steps);  // let go by the done-callback
      handoff->place = std::move(place);
    }
  }  // the locks still held go before the interpreter lock is taken
  place.leave();  // unless the handoff holds it
  if (consumed) co_return runtime_error(consumed_text);
  if (!item) co_return stop_iteration_outcome();
  if (!*item) {  // made on the loop, as the event is: the line may still be held
    co_return Outcome::later([text = item->error().to_string()]() -> Ref {
      raise(PyExc_RuntimeError, text);
    });
  }
  // The object is made on the loop: no worker waits for the interpreter lock.
  co_return Outcome::later(
      [make = std::move(make), event = std::move(**item)]() mutable { return make(std::move(event)); });
}

// The running asyncio loop of the calling thread, or an empty reference
// (nothing raised) when there is none.
Ref running_loop_or_none();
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
// other step is under way and the item is already there (given back, or
// buffered in the session's stream), or when the stream has ended; empty
// when the step has to wait, which its body then does. Runs under the
// interpreter lock, which it keeps until the item is out of the stream.
template <class Session, class Event, class Make>
Ref step_now(SessionSlot<Session, Event>& slot, PyObject* loop, Make& make) {
  if (slot.taken.load() || slot.steps_in_line.load(std::memory_order_acquire) != 0) return {};
  if (slot.has_returned()) {
    if (auto back = slot.take_returned()) return finished_step(loop, *back, make);
  }
  if (!slot.stream) {
    auto guard = slot.lock.try_lock();
    if (!guard || !slot.session) return {};
    slot.stream.emplace(slot.session->events());
  }
  auto polled = slot.stream->try_recv();
  if (polled) return finished_step(loop, *polled, make);
  if (polled.error() == rt::QueueError::empty) return {};
  return completed_future(loop, stop_iteration_outcome());
}

// Wrapper of an iterator step. An item that is already there is handed out
// at once in a completed future, saving the trip through the runtime;
// otherwise the step takes its place among the steps and its body waits.
// `make` takes the event as an rvalue.
template <class Session, class Event, class Make>
Ref spawn_iterator_step(const SlotPtr<Session, Event>& slot, Make make,
                        std::string_view consumed_text) {
  using Item = typename SessionSlot<Session, Event>::Item;
  if (Ref loop = running_loop_or_none()) {
    Ref future = step_now(*slot, loop.get(), make);
    Py_DECREF(loop.release());  // the interpreter lock is held here
    if (future) return future;
  }
  StepPlace place(slot, slot->events_lock, slot->steps_in_line);
  auto handoff = std::make_shared<StepHandoff<Item>>();
  Ref future = spawn_awaitable_on(slot->home, iterator_step<Session, Event, Make>(
      slot, std::move(place), std::move(make), consumed_text, handoff));
  add_done_callback(future.get(), [slot, handoff](bool cancelled) {
    StepPlace place;
    rt::FairMutex::Guard line;
    std::lock_guard guard(handoff->mutex);
    handoff->cancelled = cancelled;
    if (cancelled && handoff->pending) slot->give_back(std::move(*handoff->pending));
    handoff->pending.reset();
    line = std::move(handoff->line);
    place = std::move(handoff->place);
  });  // the line goes after the give-back, and the place after the line
  return future;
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
