// The awaitable bridge between asyncio and the shared runtime.
#include "velto/py/bridge.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "velto/py/boundary.hpp"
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

InterpreterGate& gate() {
  static auto* g = new InterpreterGate();  // never destroyed: workers outlive the interpreter
  return *g;
}

// How long the exit hook waits for workers inside the interpreter. They only
// build and hand over results, which takes microseconds; the bound is there
// for Python code that a body calls and that does not return.
constexpr std::chrono::milliseconds kExitPatience{2000};

PyObject* close_gate(PyObject*, PyObject*) {
  gate().close(kExitPatience);
  Py_RETURN_NONE;
}
PyMethodDef g_close_gate_def = {"_velto_close_bridge", &close_gate, METH_NOARGS, nullptr};

// Registers the exit hook once per process (interpreter lock held); a failure
// is raised and the next call tries again.
void ensure_exit_hook() {
  static bool registered = false;
  if (registered) return;
  Ref atexit = Ref::checked(PyImport_ImportModule("atexit"));
  Ref hook = Ref::checked(PyCFunction_New(&g_close_gate_def, nullptr));
  Ref r = Ref::checked(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  registered = true;
}
}  // namespace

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
  Ref capsule = Ref::checked(PyCapsule_New(state, nullptr, [](PyObject* c) {
    delete static_cast<T*>(PyCapsule_GetPointer(c, nullptr));
  }));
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

PyObject* interned(const char* text) { return check(PyUnicode_InternFromString(text)); }

// One outcome on its way to its future.
struct Pending {
  Ref loop;
  Ref future;
  Outcome outcome;

  // Under the interpreter lock: hands the outcome to the future through the
  // loop's thread-safe scheduling call, unless the future was cancelled.
  void deliver_locked() const {
    if (!outcome.value && !outcome.exception) return;
    if (is_cancelled(future.get())) return;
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
    if (!call_soon_threadsafe(loop.get(), completion_callable(), {future.get(), method, payload},
                              Py_None)) {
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
        for (const Pending& p : batch) deliver_one(p);
      // Released while the lock is held rather than deferred.
      batch.clear();
    }
  }

 private:
  // A failure here concerns one delivery only: it is printed, and the queue
  // goes on with the next.
  static void deliver_one(const Pending& p) {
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

DeliveryQueue& deliveries() {
  static auto* queue = new DeliveryQueue();  // never destroyed: used until the process ends
  return *queue;
}

struct Delivery {
  Ref loop;
  Ref future;

  // On a worker, once: the outcome goes to the future (see DeliveryQueue).
  void deliver(Outcome&& outcome) {
    deliveries().submit(Pending{std::move(loop), std::move(future), std::move(outcome)});
  }

  void deliver_fault(const std::string& message) {
    Outcome fault;
    {
      WorkerGil gil;
      if (!gil.acquired()) return;
      std::string text = "native task failed: " + (message.empty() ? "unknown error" : message);
      PyObject* exc = PyObject_CallFunction(bridge_fault_type(), "s", text.c_str());
      if (!exc) {
        print_error();
        return;
      }
      fault = Outcome::error(Ref::steal(exc));
    }
    deliver(std::move(fault));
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

// The locals of the body running on this thread, or those of the running loop.
TaskLocalsPtr capture_locals() {
  auto locals = std::make_shared<TaskLocals>();
  if (t_current_locals) {
    locals->loop = t_current_locals->loop.clone();
    locals->context = t_current_locals->context.clone();
    return locals;
  }
  static PyObject* get_running_loop = [] {
    Ref asyncio = Ref::checked(PyImport_ImportModule("asyncio"));
    return check(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
  }();
  static PyObject* copy_context = [] {
    Ref contextvars = Ref::checked(PyImport_ImportModule("contextvars"));
    return check(PyObject_GetAttrString(contextvars.get(), "copy_context"));
  }();
  locals->loop = Ref::checked(PyObject_CallNoArgs(get_running_loop));
  locals->context = Ref::checked(PyObject_CallNoArgs(copy_context));
  return locals;
}

}  // namespace

PyObject* bridge_fault_type() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc("velto_agents.NativeTaskError",
                                     "A native task failed unexpectedly.", PyExc_Exception, nullptr);
    if (!type) throw ErrorAlreadySet{};
  }
  return type;
}

Ref spawn_awaitable(Body body) {
  return spawn_awaitable([b = std::move(body)](TaskLocalsPtr) mutable { return std::move(b); });
}

Ref spawn_awaitable(BodyFactory make_body) {
  ensure_exit_hook();
  TaskLocalsPtr locals = capture_locals();
  auto slot = std::make_shared<CancelSlot>();
  static PyObject* create_future = interned("create_future");
  static PyObject* add_done_callback = interned("add_done_callback");
  Ref future = Ref::checked(PyObject_CallMethodNoArgs(locals->loop.get(), create_future));
  Ref callback = capsule_function(&g_done_callback_def, new CancelSlotPtr(slot));
  Ref added = Ref::checked(PyObject_CallMethodOneArg(future.get(), add_done_callback, callback.get()));

  auto delivery = std::make_shared<Delivery>(Delivery{locals->loop.clone(), future.clone()});
  Body body = make_body(locals);
  rt::Task task = rt::spawn(run_body(delivery, std::move(body)),
                            [delivery](std::exception_ptr error) {
                              if (!error || rt::is_cancellation(error)) return;
                              delivery->deliver_fault(fault_message(error));
                            });
  slot->attach(std::move(task));
  return future;
}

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
