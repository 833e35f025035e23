// Outcomes shared by the speech method bodies.
#include "velto/py/speech.hpp"

#include <pthread.h>

#include <memory>

#include "velto/py/args.hpp"
#include "velto/py/boundary.hpp"

namespace velto::py::speech {

Outcome none_outcome() { return Outcome::none(); }

Outcome error_outcome(PyObject* type, std::string_view text) {
  WorkerGil gil;
  if (!gil.acquired()) return {};
  try {
    Ref message = to_py(text);
    return Outcome::error(Ref::checked(PyObject_CallOneArg(type, message.get())));
  } catch (const ErrorAlreadySet&) {
    return Outcome::error(fetch_exception());
  }
}

namespace {

using DoneFn = std::function<void(bool)>;

PyObject* call_done(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs) {
  return guard([&]() -> PyObject* {
    if (nargs != 1) raise(PyExc_TypeError, "the done-callback takes the future");
    static PyObject* cancelled_name = check(PyUnicode_InternFromString("cancelled"));
    Ref r = Ref::checked(PyObject_CallMethodNoArgs(args[0], cancelled_name));
    const int cancelled = PyObject_IsTrue(r.get());
    if (cancelled < 0) throw ErrorAlreadySet{};
    (*static_cast<DoneFn*>(PyCapsule_GetPointer(capsule, nullptr)))(cancelled == 1);
    Py_RETURN_NONE;
  });
}

PyMethodDef g_done_def = {
    "_velto_step_done", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_done)),
    METH_FASTCALL, nullptr};

}  // namespace

void add_done_callback(PyObject* future, std::function<void(bool cancelled)> fn) {
  auto owned = std::make_unique<DoneFn>(std::move(fn));
  Ref capsule = Ref::checked(PyCapsule_New(owned.get(), nullptr, [](PyObject* c) {
    delete static_cast<DoneFn*>(PyCapsule_GetPointer(c, nullptr));
  }));
  owned.release();  // the capsule owns it now
  Ref callback = Ref::checked(PyCFunction_New(&g_done_def, capsule.get()));
  static PyObject* name = check(PyUnicode_InternFromString("add_done_callback"));
  Ref added = Ref::checked(PyObject_CallMethodOneArg(future, name, callback.get()));
}

namespace {

PyObject* asyncio_get_running_loop() {
  static PyObject* fn = [] {
    Ref asyncio = Ref::checked(PyImport_ImportModule("asyncio"));
    return check(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
  }();
  return fn;
}

// `asyncio.get_running_loop()` checks the process id on every call, a system
// call that costs more than the rest of a step whose item is already there.
// asyncio keeps the running loop in a holder object that it puts in the
// thread's state dictionary each time a loop starts or stops running on that
// thread, a new holder every time. So the loop found for a holder stays right
// while the same holder is there: the last pair is kept (both held, so that no
// new holder can take the old one's address), and a changed holder, a thread
// without one (an interpreter that keeps the loop elsewhere) or a fork asks
// asyncio again.
struct RunningLoopCache {
  PyObject* key = nullptr;
  PyObject* holder = nullptr;  // strong
  PyObject* loop = nullptr;    // strong
  std::atomic<bool> forked{false};
};

RunningLoopCache& loop_cache() {
  static RunningLoopCache* cache = [] {
    auto* c = new RunningLoopCache();  // kept for the process
    c->key = check(PyUnicode_InternFromString("__asyncio_running_event_loop__"));
    pthread_atfork(nullptr, nullptr, [] { loop_cache().forked.store(true); });
    return c;
  }();
  return *cache;
}

Ref ask_asyncio() {
  PyObject* loop = PyObject_CallNoArgs(asyncio_get_running_loop());
  if (!loop) PyErr_Clear();
  return Ref::steal(loop);
}

}  // namespace

Ref running_loop_or_none() {
  RunningLoopCache& cache = loop_cache();
  PyObject* dict = PyThreadState_GetDict();  // borrowed
  PyObject* holder = dict ? PyDict_GetItemWithError(dict, cache.key) : nullptr;  // borrowed
  if (!holder) {
    PyErr_Clear();
    return ask_asyncio();
  }
  if (holder == cache.holder && !cache.forked.load(std::memory_order_relaxed))
    return Ref::incref(cache.loop);
  Ref loop = ask_asyncio();
  if (loop) {
    Py_INCREF(holder);
    Py_XSETREF(cache.holder, holder);
    Py_XSETREF(cache.loop, Py_NewRef(loop.get()));
    cache.forked.store(false, std::memory_order_relaxed);
  }
  return loop;
}

namespace {

// What a completed future needs, looked up once. The loops of asyncio and
// uvloop both make their futures as `_asyncio.Future(loop=loop)`; for them
// the future is built straight from that type and resolved through its
// method descriptors, which saves the `create_future` call (a Python frame on
// asyncio's loop), a keyword dictionary per call and two method lookups.
// Any other loop gets its futures from its own `create_future`.
struct FutureMaker {
  PyObject* future_type;
  PyObject* set_result;     // _asyncio.Future.set_result
  PyObject* set_exception;  // _asyncio.Future.set_exception
  PyObject* base_create_future;  // asyncio.BaseEventLoop.create_future
  PyObject* create_future_name;
  PyObject* empty_args;
  // {"loop": the loop of the last plain future}: reused while the loop stays
  // the same (the type's initialiser reads it and keeps nothing of it).
  PyObject* kwargs;
  // The last loop type seen (held) and whether its futures are plain ones.
  PyTypeObject* last_type = nullptr;
  bool last_plain = false;

  FutureMaker() {
    Ref asyncio = Ref::checked(PyImport_ImportModule("asyncio"));
    Ref futures = Ref::checked(PyImport_ImportModule("_asyncio"));
    future_type = check(PyObject_GetAttrString(futures.get(), "Future"));
    set_result = check(PyObject_GetAttrString(future_type, "set_result"));
    set_exception = check(PyObject_GetAttrString(future_type, "set_exception"));
    Ref base = Ref::checked(PyObject_GetAttrString(asyncio.get(), "BaseEventLoop"));
    base_create_future = check(PyObject_GetAttrString(base.get(), "create_future"));
    create_future_name = check(PyUnicode_InternFromString("create_future"));
    empty_args = check(PyTuple_New(0));
    kwargs = check(PyDict_New());
  }

  bool plain(PyObject* loop) {
    PyTypeObject* type = Py_TYPE(loop);
    if (type != last_type) {
      PyObject* found = _PyType_Lookup(type, create_future_name);  // borrowed
      last_plain = found == base_create_future ||
                   std::string_view(type->tp_name) == "uvloop.Loop";
      // Held, so that no other type can come to have its address.
      Py_INCREF(type);
      Py_XDECREF(reinterpret_cast<PyObject*>(std::exchange(last_type, type)));
    }
    return last_plain;
  }

  Ref make(PyObject* loop) {
    if (!plain(loop)) return Ref::checked(PyObject_CallMethodNoArgs(loop, create_future_name));
    static PyObject* loop_key = check(PyUnicode_InternFromString("loop"));
    if (PyDict_GetItemWithError(kwargs, loop_key) != loop) {
      if (PyErr_Occurred()) throw ErrorAlreadySet{};
      if (PyDict_SetItem(kwargs, loop_key, loop) < 0) throw ErrorAlreadySet{};
    }
    return Ref::checked(PyObject_Call(future_type, empty_args, kwargs));
  }
};

FutureMaker& future_maker() {
  static FutureMaker* maker = new FutureMaker();  // kept for the process
  return *maker;
}

}  // namespace

Ref completed_future(PyObject* loop, Outcome outcome) {
  settle(outcome);
  if (!outcome.value && !outcome.exception) throw ErrorAlreadySet{};
  FutureMaker& maker = future_maker();
  Ref future = maker.make(loop);
  const bool ok = static_cast<bool>(outcome.value);
  PyObject* args[] = {future.get(), ok ? outcome.value.get() : outcome.exception.get()};
  PyObject* done;  // None; released here, where the interpreter lock is held
  if (Py_IS_TYPE(future.get(), reinterpret_cast<PyTypeObject*>(maker.future_type))) {
    done = PyObject_Vectorcall(ok ? maker.set_result : maker.set_exception, args, 2, nullptr);
  } else {
    static PyObject* set_result = check(PyUnicode_InternFromString("set_result"));
    static PyObject* set_exception = check(PyUnicode_InternFromString("set_exception"));
    done = PyObject_VectorcallMethod(ok ? set_result : set_exception, args, 2, nullptr);
  }
  if (!done) throw ErrorAlreadySet{};
  Py_DECREF(done);
  return future;
}

Outcome stop_iteration_outcome() { return error_outcome(PyExc_StopAsyncIteration, ""); }

}  // namespace velto::py::speech
