// The awaitable bridge: native bodies run on the shared runtime and complete
// asyncio futures of the loop that called them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <utility>

#include "velto/py/ref.hpp"
#include "velto/runtime/runtime.hpp"

namespace velto::py {

// What a body ends with: a Python value, or a Python exception instance. Both
// are made under the interpreter lock; an empty outcome is dropped.
//
// A body whose result needs the interpreter lock only to be made can leave
// the making to the loop instead (`later`, `none`): `make` runs on the loop
// thread, under the lock that thread already holds, just before the future
// gets the value (a Python error it raises becomes the future's exception);
// it is not run for a cancelled future. The body then never waits for the
// lock on a worker. (A loop that cannot watch the bridge's file descriptor
// has its results handed over by a worker under the lock; `make` runs
// there.) What `make` captures must be safe to drop on any thread.
// Told once whether an outcome reached its future: `fn(true)` once the
// future holds it, `fn(false)` when it never will (the future was cancelled,
// its loop is closed or scheduling on it failed, or the outcome was dropped
// on the way). A notice dropped before it was told reports false. `fn` runs
// on whichever thread settles the delivery, with or without the interpreter
// lock: it must not touch Python objects.
class DeliveryNotice {
 public:
  DeliveryNotice() = default;
  explicit DeliveryNotice(std::move_only_function<void(bool delivered)> fn) : fn_(std::move(fn)) {}
  DeliveryNotice(DeliveryNotice&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  DeliveryNotice& operator=(DeliveryNotice&& other) noexcept {
    if (this != &other) {
      report(false);
      fn_ = std::exchange(other.fn_, nullptr);
    }
    return *this;
  }
  ~DeliveryNotice() { report(false); }

  void report(bool delivered) noexcept {
    if (auto fn = std::exchange(fn_, nullptr)) fn(delivered);
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  std::move_only_function<void(bool)> fn_;
};

struct Outcome {
  Ref value;
  Ref exception;
  std::move_only_function<Ref()> make = {};
  // Whoever must learn whether the outcome reached its future (see
  // DeliveryNotice); told by the bridge when the future gets the outcome or
  // when it is given up.
  DeliveryNotice notice = {};
  static Outcome ok(Ref v) { return {std::move(v), Ref()}; }
  static Outcome error(Ref e) { return {Ref(), std::move(e)}; }
  static Outcome later(std::move_only_function<Ref()> fn) { return {Ref(), Ref(), std::move(fn)}; }
  // None, made on the loop.
  static Outcome none() {
    return later([] { return Ref::incref(Py_None); });
  }
  bool empty() const { return !value && !exception && !make; }
};

// Under the interpreter lock: runs a deferred `make`, leaving a value or an
// exception.
void settle(Outcome& outcome);

// The loop and the copy of the context variables an awaitable method was
// called with.
struct TaskLocals {
  Ref loop;
  Ref context;
};
using TaskLocalsPtr = std::shared_ptr<const TaskLocals>;

using Body = boost::asio::awaitable<Outcome>;
using BodyFactory = std::move_only_function<Body(TaskLocalsPtr)>;

// Called with the interpreter lock held: captures the running loop and the
// context, makes a future on that loop, starts the body on the shared runtime
// and returns the future at once. Without a running loop the interpreter's
// RuntimeError is raised and the body never runs.
Ref spawn_awaitable(Body body);
Ref spawn_awaitable(BodyFactory make_body);
// The same, with the body started on `home` (see rt::spawn_on).
Ref spawn_awaitable_on(const rt::Executor& home, Body body);

// Raises RuntimeError naming fork for an object made before a fork and used
// in the child: one whose work runs on `home`, an executor of the parent's
// runtime (nothing runs it here, and its connection is the parent's), or one
// opened in the earlier process generation `opened_in` (see
// rt::process_generation). Does nothing for an object of this process.
void refuse_parent_home(const rt::Executor& home);
void refuse_parent_object(std::uint64_t opened_in);

// The exception instance of the Python error currently set (which is cleared).
Ref fetch_exception();

// Holds the interpreter lock on a runtime worker (or any thread that may not
// hold it). A thread that already holds it does nothing. When the interpreter
// is finalizing the lock is not taken and `acquired()` is false: the caller
// must then drop what it wanted to deliver.
class WorkerGil {
 public:
  WorkerGil();
  ~WorkerGil();
  WorkerGil(const WorkerGil&) = delete;
  WorkerGil& operator=(const WorkerGil&) = delete;
  bool acquired() const { return state_ != State::skipped; }

 private:
  enum class State { held_before, taken, skipped } state_;
};

// Sets the task locals that awaitable methods called from this thread reuse,
// for the lifetime of the object (used while a body calls into Python).
class CurrentLocals {
 public:
  explicit CurrentLocals(const TaskLocals* locals);
  ~CurrentLocals();

 private:
  const TaskLocals* previous_;
};

// Registers, once per process, the exit hook that closes the bridge before the
// interpreter finalizes (see WorkerGil). Called with the interpreter lock
// held; raises (ErrorAlreadySet) when registering fails.
void ensure_exit_hook();

// What a body ends with when its result can no longer be made on a worker
// because the exit hook has closed the bridge: a RuntimeError made on the
// loop, which still runs if an exit hook that ran after the bridge's own
// awaits the call.
Outcome exiting_outcome();

// Runs `fn` (returning a Ref) under the interpreter lock on a worker; a Python
// error becomes an exception outcome. Once the bridge is closed for the
// interpreter's exit `fn` does not run and the outcome is `exiting_outcome()`.
template <class F>
Outcome with_gil(F&& fn, const TaskLocals* locals = nullptr) {
  WorkerGil gil;
  if (!gil.acquired()) return exiting_outcome();
  CurrentLocals current(locals);
  try {
    return Outcome::ok(fn());
  } catch (const ErrorAlreadySet&) {
    return Outcome::error(fetch_exception());
  }
}

// Awaits a Python awaitable on the loop of `locals`, started in its context.
Body await_python(TaskLocalsPtr locals, Ref awaitable);

// Imports, once, every module that the bindings call into, and looks up what
// they keep of them; run by the import of the extension module, before any
// call. A module first imported by a call would be imported on that call's
// thread under the module's import lock (and Python code runs there, so the
// interpreter lock changes hands meanwhile): a fork from another thread then
// leaves that lock held for good in the child, whose own first call of the
// kind waits for it forever. Likewise a lookup kept in a function's static
// would leave the static's guard held. Raises (ErrorAlreadySet) on failure.
void prepare_for_calls();

// The bridge's internal-fault exception: a direct subclass of Exception.
PyObject* bridge_fault_type();

}  // namespace velto::py
