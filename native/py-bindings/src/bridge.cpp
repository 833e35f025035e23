// The awaitable bridge between asyncio and the shared runtime.
#include "velto/py/bridge.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "velto/py/boundary.hpp"
#include "velto/py/speech.hpp"
#include "velto/runtime/queue.hpp"

namespace velto::py {

namespace asio = boost::asio;

// ---- the interpreter lock on workers -------------------------------------------

namespace {
// Each worker keeps one thread state for its whole life: taking the lock is
// then a restore, not a thread-state creation.
thread_local PyThreadState* t_worker_state = nullptr;
thread_local const TaskLocals* t_current_locals = nullptr;

// Workers enter the interpreter only through this gate, which is closed for
// good before the interpreter starts finalizing (from an exit hook). A worker
// that took the interpreter lock once finalization has begun would be ended
// by the interpreter with a forced unwind, which the runtime's threads cannot
// survive; checking `_Py_IsFinalizing()` first is not enough, as finalization
// may begin while the worker waits for the lock. Closing waits, briefly and
// without the interpreter lock, for the workers already inside.
class InterpreterGate {
 public:
  bool enter() noexcept {
    inside_.fetch_add(1);
    if (!closed_.load()) return true;
    leave();
    return false;
  }

  void leave() noexcept {
    if (inside_.fetch_sub(1) == 1 && closed_.load()) {
      std::lock_guard lock(mutex_);
      drained_.notify_all();
    }
  }

  bool closed() const noexcept { return closed_.load(std::memory_order_relaxed); }

  // On the thread that runs the exit hooks, holding the interpreter lock.
  void close(std::chrono::milliseconds patience) noexcept {
    begin_interpreter_exit();
    closed_.store(true);
    if (inside_.load() == 0) return;
    PyThreadState* state = PyEval_SaveThread();
    {
      std::unique_lock lock(mutex_);
      drained_.wait_for(lock, patience, [&] { return inside_.load() == 0; });
    }
    PyEval_RestoreThread(state);
  }

 private:
  std::atomic<int> inside_{0};
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::condition_variable drained_;
};

// Never destroyed: workers outlive the interpreter. A child made by fork gets
// a gate of its own: the workers counted inside the parent's do not exist there.
rt::PerProcess<InterpreterGate> g_gate;

InterpreterGate& gate() { return g_gate.get(); }

// How long the exit hook waits for workers inside the interpreter. They only
// build and hand over results, which takes microseconds; the bound is there
// for Python code that a body calls and that does not return.
constexpr std::chrono::milliseconds kExitPatience{2000};

PyObject* close_gate(PyObject*, PyObject*) {
  gate().close(kExitPatience);
  Py_RETURN_NONE;
}
PyMethodDef g_close_gate_def = {"_velto_close_bridge", &close_gate, METH_NOARGS, nullptr};

constexpr const char* kForkedText =
    "this object was opened before os.fork(): it belongs to the parent process and cannot be "
    "used in the child";

constexpr const char* kExitingText =
    "the interpreter is exiting: native work can no longer hand over its result";
}  // namespace

// Registers the exit hook once per process (interpreter lock held); a failure
// is raised and the next call tries again.
//
// An exit hook registered before this one runs after it, and may still run an
// event loop that awaits native calls. Those calls then finish where their
// result is made on the loop thread, and fail at once with RuntimeError where
// it would need a worker to enter the interpreter: they never wait forever.
void ensure_exit_hook() {
  static bool registered = false;
  if (registered) return;
  Ref atexit = Ref::checked(PyImport_ImportModule("atexit"));
  Ref hook = Ref::checked(PyCFunction_New(&g_close_gate_def, nullptr));
  Ref r = Ref::checked(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  registered = true;
}

Outcome exiting_outcome() {
  return Outcome::later([]() -> Ref { raise(PyExc_RuntimeError, kExitingText); });
}

WorkerGil::WorkerGil() {
  if (holds_interpreter_lock()) {
    state_ = State::held_before;
    return;
  }
  if (_Py_IsFinalizing() || !gate().enter()) {
    state_ = State::skipped;
    return;
  }
  if (t_worker_state) {
    PyEval_RestoreThread(t_worker_state);
  } else {
    PyGILState_Ensure();  // never released: the thread state lives with the thread
    t_worker_state = PyThreadState_Get();
  }
  state_ = State::taken;
  drain_deferred_releases();
}

WorkerGil::~WorkerGil() {
  if (state_ != State::taken) return;
  PyEval_SaveThread();
  gate().leave();
}

CurrentLocals::CurrentLocals(const TaskLocals* locals) : previous_(t_current_locals) {
  if (locals) t_current_locals = locals;
}
CurrentLocals::~CurrentLocals() { t_current_locals = previous_; }

void settle(Outcome& outcome) {
  if (!outcome.make) return;
  auto make = std::move(outcome.make);
  outcome.make = nullptr;
  try {
    outcome.value = make();
    if (!outcome.value) outcome.exception = fetch_exception();
  } catch (const ErrorAlreadySet&) {
    outcome.value.reset();
    outcome.exception = fetch_exception();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    outcome.value.reset();
    set_fault_from_current();
    outcome.exception = fetch_exception();
  }
}

Ref fetch_exception() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
}

namespace {

// Prints the current Python error as the interpreter prints an unhandled one
// (also storing it as the last exception).
void print_error() { PyErr_Print(); }

// future.cancelled(); an error is printed and counts as not cancelled.
bool is_cancelled(PyObject* future) {
  static PyObject* name = check(PyUnicode_InternFromString("cancelled"));
  PyObject* r = PyObject_CallMethodNoArgs(future, name);
  if (!r) {
    print_error();
    return false;
  }
  bool cancelled = PyObject_IsTrue(r) == 1;
  Py_DECREF(r);
  if (PyErr_Occurred()) print_error();
  return cancelled;
}

// A builtin function whose `self` is a capsule holding a C++ value.
template <class T>
Ref capsule_function(PyMethodDef* def, T* state) {
  std::unique_ptr<T> owned(state);  // dropped here if no capsule takes it
  Ref capsule = Ref::checked(PyCapsule_New(state, nullptr, [](PyObject* c) {
    delete static_cast<T*>(PyCapsule_GetPointer(c, nullptr));
  }));
  owned.release();
  return Ref::checked(PyCFunction_New(def, capsule.get()));
}

template <class T>
T& capsule_state(PyObject* capsule) {
  return *static_cast<T*>(PyCapsule_GetPointer(capsule, nullptr));
}

// ---- cancellation ----------------------------------------------------------------

// Shared by the done-callback (loop thread) and the spawning code.
struct CancelSlot {
  std::mutex mutex;
  rt::Task task;
  bool cancelled = false;

  void cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    if (task) task.cancel();
  }
  void attach(rt::Task t) {
    std::lock_guard lock(mutex);
    task = std::move(t);
    if (cancelled) task.cancel();
  }
};
using CancelSlotPtr = std::shared_ptr<CancelSlot>;

PyObject* done_callback(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs) {
  return guard([&]() -> PyObject* {
    if (nargs == 1 && is_cancelled(args[0])) capsule_state<CancelSlotPtr>(capsule)->cancel();
    Py_RETURN_NONE;
  });
}
PyMethodDef g_done_callback_def = {"_velto_done_callback",
                                   reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&done_callback)),
                                   METH_FASTCALL, nullptr};

// completion(future, method, value), on the loop thread.
PyObject* complete(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guard([&]() -> PyObject* {
    if (nargs != 3) raise(PyExc_TypeError, "completion takes 3 arguments");
    if (is_cancelled(args[0])) Py_RETURN_NONE;
    return PyObject_CallOneArg(args[1], args[2]);
  });
}
PyMethodDef g_complete_def = {"_velto_complete",
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&complete)),
                              METH_FASTCALL, nullptr};

PyObject* completion_callable() {
  static PyObject* fn = check(PyCFunction_New(&g_complete_def, nullptr));
  return fn;
}

// The completion of an outcome that carries a notice: the same call, which
// then tells the notice whether the future got the value. A completion that
// the loop drops unrun (it closed first) tells it false when it is freed.
PyObject* complete_noticed(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs) {
  return guard([&]() -> PyObject* {
    auto& notice = capsule_state<DeliveryNotice>(capsule);
    if (nargs != 3) raise(PyExc_TypeError, "completion takes 3 arguments");
    if (is_cancelled(args[0])) {
      notice.report(false);
      Py_RETURN_NONE;
    }
    PyObject* r = PyObject_CallOneArg(args[1], args[2]);
    notice.report(r != nullptr);
    return r;
  });
}
PyMethodDef g_complete_noticed_def = {
    "_velto_complete", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&complete_noticed)),
    METH_FASTCALL, nullptr};

PyObject* context_kwnames() {
  static PyObject* names = check(Py_BuildValue("(s)", "context"));
  return names;
}

// loop.call_soon_threadsafe(fn, *args, context=context)
bool call_soon_threadsafe(PyObject* loop, PyObject* fn, std::initializer_list<PyObject*> args,
                          PyObject* context) {
  PyObject* stack[8];
  std::size_t n = 0;
  stack[n++] = loop;
  stack[n++] = fn;
  for (PyObject* a : args) stack[n++] = a;
  stack[n] = context;
  static PyObject* name = check(PyUnicode_InternFromString("call_soon_threadsafe"));
  PyObject* r = PyObject_VectorcallMethod(name, stack, n, context_kwnames());
  if (!r) return false;
  Py_DECREF(r);
  return true;
}

// ---- delivery --------------------------------------------------------------------

// loop.is_closed(), keeping the error being handled; a loop that cannot say
// counts as open.
bool loop_closed(PyObject* loop) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  static PyObject* name = check(PyUnicode_InternFromString("is_closed"));
  PyObject* r = PyObject_CallMethodNoArgs(loop, name);
  const bool closed = r == Py_True;
  Py_XDECREF(r);
  if (!r) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return closed;
}

PyObject* interned(const char* text) { return check(PyUnicode_InternFromString(text)); }

// One outcome on its way to its future.
struct Pending {
  Ref loop;
  Ref future;
  Outcome outcome;

  // Under the interpreter lock: hands the outcome to the future through the
  // loop's thread-safe scheduling call, unless the future was cancelled. An
  // outcome that does not get there (cancelled, or the loop refused it) tells
  // its notice so when it is dropped; one that does carries the notice along
  // in its completion.
  void deliver_locked() {
    if (outcome.empty()) return;
    if (is_cancelled(future.get())) return;
    settle(outcome);
    if (outcome.empty()) return;
    const bool ok = static_cast<bool>(outcome.value);
    static PyObject* set_result = interned("set_result");
    static PyObject* set_exception = interned("set_exception");
    PyObject* method = PyObject_GetAttr(future.get(), ok ? set_result : set_exception);
    if (!method) {
      print_error();
      return;
    }
    Ref method_ref = Ref::steal(method);
    PyObject* payload = ok ? outcome.value.get() : outcome.exception.get();
    Ref noticed;
    DeliveryNotice* notice = nullptr;  // owned by `noticed`
    if (outcome.notice) {
      try {
        notice = new DeliveryNotice(std::move(outcome.notice));
        noticed = capsule_function(&g_complete_noticed_def, notice);
      } catch (const ErrorAlreadySet&) {
        print_error();
        return;
      }
    }
    PyObject* completion = noticed ? noticed.get() : completion_callable();
    if (!call_soon_threadsafe(loop.get(), completion, {future.get(), method, payload}, Py_None)) {
      // Told now: a printed error keeps the completion alive through its
      // traceback (as the interpreter's last exception).
      if (notice) notice->report(false);
      // A loop that has closed (its program ended while the call ran) has
      // nobody left to receive the outcome: it is dropped without a word,
      // like the callbacks the loop dropped when it closed.
      if (loop_closed(loop.get()))
        PyErr_Clear();
      else
        print_error();
    }
  }
};

// Deliveries waiting for the interpreter lock. A worker that finds no delivery
// in progress takes the lock and carries out every delivery queued until the
// queue is empty; the others only queue theirs. Outcomes that finish together
// on several workers thus cost one hand-over of the lock, not one each, and
// workers do not queue up for the lock behind one another.
class DeliveryQueue {
 public:
  void submit(Pending item) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(item));
      if (busy_) return;
      busy_ = true;
    }
    WorkerGil gil;  // during interpreter shutdown not taken: the batch is dropped
    std::vector<Pending> batch;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        if (batch.empty()) {
          busy_ = false;
          return;
        }
      }
      // Once the exit hook has closed the gate nothing more is delivered: the
      // loops are gone, and the hook is waiting for this worker to leave.
      if (gil.acquired() && !gate().closed())
        for (Pending& p : batch) deliver_one(p);
      // Released while the lock is held rather than deferred.
      batch.clear();
    }
  }

 private:
  // A failure here concerns one delivery only: it is printed, and the queue
  // goes on with the next.
  static void deliver_one(Pending& p) {
    try {
      p.deliver_locked();
    } catch (const ErrorAlreadySet&) {
      print_error();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      set_fault_from_current();
      print_error();
    }
  }

  std::mutex mutex_;
  std::vector<Pending> queue_;
  bool busy_ = false;
};

// Never destroyed: used until the process ends. A child made by fork starts
// with an empty one; what the parent's held was for the parent's loops.
rt::PerProcess<DeliveryQueue> g_deliveries;

DeliveryQueue& deliveries() { return g_deliveries.get(); }

// ---- the loop's port -----------------------------------------------------------

// Outcomes for the futures of one event loop, handed over without the
// interpreter lock. A worker queues the outcome and, if the port is not yet
// signalled, writes to an eventfd that the loop watches (`loop.add_reader`);
// the loop thread then completes every queued future in one callback, under
// the lock it already holds. Workers thus never take the interpreter lock to
// deliver an outcome that is already built, and outcomes that finish together
// cost the loop one wake-up.
//
// The reader's callback owns the loop side of the port. A loop drops it when
// it closes; the port is then detached and later deliveries take the loop's
// thread-safe call instead, which reports the closed loop.
class LoopPort {
 public:
  struct Item {
    Ref loop;  // carried along so that it is released on the loop thread
    Ref future;
    Outcome outcome;
  };

  static std::shared_ptr<LoopPort> open() {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::shared_ptr<LoopPort>(new LoopPort(fd));
  }
  ~LoopPort() { ::close(fd_); }

  int fd() const { return fd_; }

  // On any thread, without the interpreter lock. False when the loop side is
  // gone: the item is handed back for the loop's thread-safe call.
  bool push(Item& item) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      if (!attached_) return false;
      queue_.push_back(std::move(item));
      wake = !signalled_;
      signalled_ = true;
    }
    if (wake) {
      const std::uint64_t one = 1;
      // A full counter still leaves the eventfd readable, which is all that counts.
      [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    }
    return true;
  }

  // Opened by a parent before a fork: its descriptor is shared with the
  // parent, whose workers signal it (and whose loop reads it), and its lock
  // may be held by a thread that does not exist here. It is left alone.
  bool inherited() const { return generation_ != rt::process_generation(); }

  // On the loop thread, holding the interpreter lock.
  std::vector<Item> take() {
    if (inherited()) return {};
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
    std::lock_guard lock(mutex_);
    signalled_ = false;
    return std::exchange(queue_, {});
  }

  // The loop dropped the reader. Outcomes still queued were never scheduled;
  // like the callbacks a loop drops when it closes, they go nowhere (their
  // notices learn so as they are dropped).
  std::vector<Item> detach() {
    if (inherited()) return {};
    std::lock_guard lock(mutex_);
    attached_.store(false, std::memory_order_release);
    return std::exchange(queue_, {});
  }

  // False too for a port of the parent's (see inherited): its loop gets a new one.
  bool attached() const { return !inherited() && attached_.load(std::memory_order_acquire); }

 private:
  explicit LoopPort(int fd) : fd_(fd) {}

  const int fd_;
  const std::uint64_t generation_ = rt::process_generation();
  std::mutex mutex_;
  std::vector<Item> queue_;
  bool signalled_ = false;
  std::atomic<bool> attached_{true};  // written under mutex_
};
using LoopPortPtr = std::shared_ptr<LoopPort>;

// Completes one future on the loop thread; a failure goes to the loop's
// exception handler, like one raised by a scheduled callback.
void complete_on_loop(PyObject* loop, LoopPort::Item& item) {
  Outcome& outcome = item.outcome;
  if (outcome.empty()) return;
  PyObject* future = item.future.get();
  if (is_cancelled(future)) return;
  settle(outcome);
  if (outcome.empty()) return;
  static PyObject* set_result = interned("set_result");
  static PyObject* set_exception = interned("set_exception");
  const bool ok = static_cast<bool>(outcome.value);
  // A free slot before the arguments lets the call put a bound method's self there.
  PyObject* args[] = {nullptr, future, ok ? outcome.value.get() : outcome.exception.get()};
  PyObject* r = PyObject_VectorcallMethod(ok ? set_result : set_exception, args + 1,
                                          2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (r) {
    Py_DECREF(r);
    outcome.notice.report(true);
    return;
  }
  Ref error = fetch_exception();
  Ref context = Ref::steal(Py_BuildValue("{s:s,s:O,s:O}", "message",
                                         "Exception in callback _velto_complete", "exception",
                                         error.get(), "future", future));
  static PyObject* handler = interned("call_exception_handler");
  PyObject* done = context ? PyObject_CallMethodOneArg(loop, handler, context.get()) : nullptr;
  if (done)
    Py_DECREF(done);
  else
    print_error();
}

struct PortReader {
  LoopPortPtr port;
  PyObject* loop;  // borrowed: the loop owns the reader
};

PyObject* drain_port(PyObject* capsule, PyObject* const*, Py_ssize_t nargs) {
  return guard([&]() -> PyObject* {
    if (nargs != 0) raise(PyExc_TypeError, "port reader takes no arguments");
    auto& reader = *static_cast<PortReader*>(PyCapsule_GetPointer(capsule, nullptr));
    std::vector<LoopPort::Item> items = reader.port->take();
    for (auto& item : items) complete_on_loop(reader.loop, item);
    Py_RETURN_NONE;
  });
}
PyMethodDef g_drain_port_def = {"_velto_port_reader",
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&drain_port)),
                                METH_FASTCALL, nullptr};

void drop_port_reader(PyObject* capsule) {
  auto* reader = static_cast<PortReader*>(PyCapsule_GetPointer(capsule, nullptr));
  auto dropped = reader->port->detach();
  delete reader;
  // `dropped` releases its references here, on the loop thread.
}

// The ports of the loops that ran on this thread, found by a weak reference
// to their loop. A port belongs to its loop's reader, which the loop drops
// when it closes: the list only points at it, so the port and its eventfd go
// as soon as the loop closes and no outcome is on its way there. The list
// itself goes when the thread ends. By then the thread holds no interpreter
// lock and the interpreter may be gone (the main thread at process exit), so
// the weak references are only queued for release, never released there.
struct PortEntry {
  PyObject* loop_ref;  // weak reference, owned
  std::weak_ptr<LoopPort> port;
  bool readerless;  // the loop cannot watch a file descriptor: no port
};
struct ThreadPorts {
  std::vector<PortEntry> entries;
  ~ThreadPorts() {
    for (PortEntry& e : entries) defer_release(e.loop_ref);
  }
};
thread_local ThreadPorts t_ports;

// The port of `loop`, opening one on first use. Called on the loop's own
// thread with the interpreter lock held. Null when the loop cannot watch a
// file descriptor; its outcomes then take the thread-safe call.
LoopPortPtr port_for(PyObject* loop) {
  auto& entries = t_ports.entries;
  for (std::size_t i = 0; i < entries.size();) {
    PyObject* target = PyWeakref_GetObject(entries[i].loop_ref);
    LoopPortPtr port = entries[i].port.lock();
    const bool usable = entries[i].readerless || (port && port->attached());
    if (target == loop && usable) return port;
    if (target == Py_None || !usable) {
      Py_DECREF(entries[i].loop_ref);
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  PyObject* weak = PyWeakref_NewRef(loop, nullptr);
  if (!weak) {  // a loop without weak references: no port
    PyErr_Clear();
    return nullptr;
  }
  LoopPortPtr port = LoopPort::open();
  if (port) {
    auto* reader = new PortReader{port, loop};
    PyObject* capsule = PyCapsule_New(reader, nullptr, &drop_port_reader);
    if (!capsule) delete reader;
    PyObject* fn = capsule ? PyCFunction_New(&g_drain_port_def, capsule) : nullptr;
    Py_XDECREF(capsule);
    static PyObject* add_reader = interned("add_reader");
    Ref fd = Ref::steal(PyLong_FromLong(port->fd()));
    PyObject* r = fn && fd ? PyObject_CallMethodObjArgs(loop, add_reader, fd.get(), fn, nullptr)
                           : nullptr;
    Py_XDECREF(fn);
    if (r) {
      Py_DECREF(r);
    } else {  // e.g. NotImplementedError: this loop keeps to the thread-safe call
      PyErr_Clear();
      port = nullptr;
    }
  }
  entries.push_back({weak, port, !port});
  return port;
}

struct Delivery {
  Ref loop;
  Ref future;
  LoopPortPtr port;  // null: deliver through the loop's thread-safe call

  // On a worker, once: the outcome goes to the future, through the loop's port
  // when it has one (see LoopPort), else through the DeliveryQueue.
  void deliver(Outcome&& outcome) {
    if (port) {
      LoopPort::Item item{std::move(loop), std::move(future), std::move(outcome)};
      if (port->push(item)) return;
      loop = std::move(item.loop);
      future = std::move(item.future);
      outcome = std::move(item.outcome);
    }
    deliveries().submit(Pending{std::move(loop), std::move(future), std::move(outcome)});
  }

  // The fault's exception is made where the outcome is settled (on the loop,
  // holding the interpreter lock), so this worker never waits for the lock,
  // and the fault still reaches a loop that runs after the exit hook.
  void deliver_fault(const std::string& message) {
    std::string text = "native task failed: " + (message.empty() ? "unknown error" : message);
    deliver(Outcome::later([text = std::move(text)]() -> Ref {
      raise(bridge_fault_type(), text);
    }));
  }
};

std::string fault_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return {};
  }
}

asio::awaitable<void> run_body(std::shared_ptr<Delivery> delivery, Body body) {
  Outcome outcome = co_await std::move(body);
  delivery->deliver(std::move(outcome));
}

// What capture_locals calls: asyncio.get_running_loop and
// contextvars.copy_context, looked up by the module's import (see
// prepare_for_calls).
struct LocalsFunctions {
  PyObject* get_running_loop;
  PyObject* copy_context;
};

const LocalsFunctions& locals_functions() {
  static const LocalsFunctions f = [] {
    Ref asyncio = Ref::checked(PyImport_ImportModule("asyncio"));
    Ref contextvars = Ref::checked(PyImport_ImportModule("contextvars"));
    PyObject* get_running_loop = check(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
    return LocalsFunctions{get_running_loop, check(PyObject_GetAttrString(contextvars.get(), "copy_context"))};
  }();
  return f;
}

// The locals of the body running on this thread, or those of the running loop.
TaskLocalsPtr capture_locals() {
  auto locals = std::make_shared<TaskLocals>();
  if (t_current_locals) {
    locals->loop = t_current_locals->loop.clone();
    locals->context = t_current_locals->context.clone();
    return locals;
  }
  const LocalsFunctions& f = locals_functions();
  locals->loop = Ref::checked(PyObject_CallNoArgs(f.get_running_loop));
  locals->context = Ref::checked(PyObject_CallNoArgs(f.copy_context));
  return locals;
}

}  // namespace

void prepare_for_calls() {
  // json: every conversion of a JSON value; asyncio and contextvars: the
  // loop and context of every awaitable call; _asyncio: the futures made
  // directly; inspect: a guest tool's result; atexit: the exit hook.
  for (const char* name : {"json", "asyncio", "_asyncio", "contextvars", "inspect", "atexit"})
    Ref::checked(PyImport_ImportModule(name));
  (void)locals_functions();
  speech::prepare_for_calls();
}

PyObject* bridge_fault_type() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc("velto_agents.NativeTaskError",
                                     "A native task failed unexpectedly.", PyExc_Exception, nullptr);
    if (!type) throw ErrorAlreadySet{};
  }
  return type;
}

void refuse_parent_home(const rt::Executor& home) {
  if (home && !rt::runs_here(home)) raise(PyExc_RuntimeError, kForkedText);
}

void refuse_parent_object(std::uint64_t opened_in) {
  if (opened_in != rt::process_generation()) raise(PyExc_RuntimeError, kForkedText);
}

namespace {
Ref spawn_awaitable_at(const rt::Executor& home, BodyFactory make_body) {
  // The first call of a process builds the runtime. When its threads cannot
  // start, the call fails with that ordinary error, and a later call tries
  // again.
  try {
    (void)rt::shared_runtime();
  } catch (const std::runtime_error& e) {
    raise(PyExc_RuntimeError, e.what());
  }
  refuse_parent_home(home);
  ensure_exit_hook();
  TaskLocalsPtr locals = capture_locals();
  auto slot = std::make_shared<CancelSlot>();
  static PyObject* create_future = interned("create_future");
  static PyObject* add_done_callback = interned("add_done_callback");
  Ref future = Ref::checked(PyObject_CallMethodNoArgs(locals->loop.get(), create_future));
  Ref callback = capsule_function(&g_done_callback_def, new CancelSlotPtr(slot));
  Ref added = Ref::checked(PyObject_CallMethodOneArg(future.get(), add_done_callback, callback.get()));

  // Bodies started from inside a body (on a worker) have no port: only the
  // loop thread may register one.
  LoopPortPtr port = t_current_locals ? nullptr : port_for(locals->loop.get());
  // Without a port every outcome needs a worker to enter the interpreter,
  // which the closed gate refuses: the call would never finish.
  if (!port && gate().closed()) raise(PyExc_RuntimeError, kExitingText);
  auto delivery =
      std::make_shared<Delivery>(Delivery{locals->loop.clone(), future.clone(), std::move(port)});
  Body body = make_body(locals);
  rt::Task task = rt::spawn_on(home, run_body(delivery, std::move(body)),
                               [delivery](std::exception_ptr error) {
                                 if (!error || rt::is_cancellation(error)) return;
                                 delivery->deliver_fault(fault_message(error));
                               });
  slot->attach(std::move(task));
  return future;
}
}  // namespace

Ref spawn_awaitable(Body body) { return spawn_awaitable_on({}, std::move(body)); }

Ref spawn_awaitable_on(const rt::Executor& home, Body body) {
  return spawn_awaitable_at(home, [b = std::move(body)](TaskLocalsPtr) mutable { return std::move(b); });
}

Ref spawn_awaitable(BodyFactory make_body) { return spawn_awaitable_at({}, std::move(make_body)); }

// ---- awaiting Python from a body -------------------------------------------------

namespace {

using OutcomeSender = rt::Sender<Outcome>;

struct AwaitState {
  Ref awaitable;
  OutcomeSender sender;
};

void send_outcome(const OutcomeSender& sender, Outcome outcome) {
  (void)sender.try_send(std::move(outcome));
}

// Done callback of the task wrapping the awaitable: sends its result.
PyObject* awaited_done(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs) {
  return guard([&]() -> PyObject* {
    if (nargs != 1) raise(PyExc_TypeError, "done callback takes 1 argument");
    auto& sender = capsule_state<OutcomeSender>(capsule);
    PyObject* result = PyObject_CallMethod(args[0], "result", nullptr);
    if (result) {
      send_outcome(sender, Outcome::ok(Ref::steal(result)));
    } else {
      send_outcome(sender, Outcome::error(fetch_exception()));
    }
    Py_RETURN_NONE;
  });
}
PyMethodDef g_awaited_done_def = {
    "_velto_awaited_done",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&awaited_done)), METH_FASTCALL,
    nullptr};

// Runs on the loop thread in the caller's context: wraps the awaitable in a
// task and arranges for its result to be sent back.
PyObject* start_awaitable(PyObject* capsule, PyObject* const*, Py_ssize_t) {
  return guard([&]() -> PyObject* {
    auto& state = capsule_state<AwaitState>(capsule);
    try {
      Ref asyncio = Ref::checked(PyImport_ImportModule("asyncio"));
      Ref task = Ref::checked(
          PyObject_CallMethod(asyncio.get(), "ensure_future", "O", state.awaitable.get()));
      Ref done = capsule_function(&g_awaited_done_def, new OutcomeSender(state.sender));
      Ref r = Ref::checked(PyObject_CallMethod(task.get(), "add_done_callback", "O", done.get()));
    } catch (const ErrorAlreadySet&) {
      send_outcome(state.sender, Outcome::error(fetch_exception()));
    }
    Py_RETURN_NONE;
  });
}
PyMethodDef g_start_awaitable_def = {
    "_velto_start_awaitable",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&start_awaitable)), METH_FASTCALL,
    nullptr};

Ref cancelled_error() {
  Ref asyncio = Ref::checked(PyImport_ImportModule("asyncio"));
  Ref cls = Ref::checked(PyObject_GetAttrString(asyncio.get(), "CancelledError"));
  return Ref::checked(PyObject_CallNoArgs(cls.get()));
}

}  // namespace

Body await_python(TaskLocalsPtr locals, Ref awaitable) {
  auto [sender, receiver] = rt::channel<Outcome>(1);
  Outcome scheduled = with_gil([&]() -> Ref {
    Ref start = capsule_function(&g_start_awaitable_def,
                                 new AwaitState{std::move(awaitable), std::move(sender)});
    if (!call_soon_threadsafe(locals->loop.get(), start.get(), {}, locals->context.get())) {
      throw ErrorAlreadySet{};
    }
    return Ref::incref(Py_None);
  });
  if (scheduled.exception || !scheduled.value) co_return scheduled;
  auto result = co_await receiver.recv();
  if (result) co_return std::move(*result);
  // The loop went away without answering.
  Outcome cancelled = with_gil([] { return cancelled_error(); });
  if (cancelled.value) co_return Outcome::error(std::move(cancelled.value));
  co_return cancelled;
}

}  // namespace velto::py
