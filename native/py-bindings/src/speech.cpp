// Outcomes shared by the speech method bodies.
#include "velto/py/speech.hpp"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "velto/py/args.hpp"
#include "velto/py/boundary.hpp"

namespace velto::py::speech {

Outcome none_outcome() { return Outcome::none(); }

Outcome error_outcome(PyObject* type, std::string_view text) {
  // Off the interpreter lock (a worker or an I/O thread), the exception is
  // made where the outcome is settled, on the loop: the thread never waits
  // for the lock, which would hold up everything else it runs.
  if (!holds_interpreter_lock()) {
    return Outcome::later([type, text = std::string(text)]() -> Ref {
      Ref message = to_py(text);
      PyErr_SetObject(type, message.get());
      throw ErrorAlreadySet{};
    });
  }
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
// asyncio again. The holder is looked up only when the thread's dictionary
// has changed since the last look: a dictionary's version tag is new for every
// dictionary made and for every change, so an unchanged tag of the same
// dictionary means the same holder.
struct RunningLoopCache {
  PyObject* key = nullptr;
  PyObject* holder = nullptr;  // strong
  PyObject* loop = nullptr;    // strong
  // The thread dictionary (not held) and its version tag when `holder` was
  // last found there; a null dictionary never matches.
  PyObject* dict = nullptr;
  std::uint64_t dict_version = 0;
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

// The version tag of a dictionary, or 0 (which no dictionary has) where the
// interpreter no longer offers it.
std::uint64_t version_of(PyObject* dict) {
#if PY_VERSION_HEX < 0x030C0000
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#else
  (void)dict;
  return 0;
#endif
}

}  // namespace

Ref running_loop_or_none() {
  RunningLoopCache& cache = loop_cache();
  PyObject* dict = PyThreadState_GetDict();  // borrowed
  const bool forked = cache.forked.load(std::memory_order_relaxed);
  if (dict && dict == cache.dict && cache.dict_version != 0 &&
      version_of(dict) == cache.dict_version && !forked)
    return Ref::incref(cache.loop);
  PyObject* holder = dict ? PyDict_GetItemWithError(dict, cache.key) : nullptr;  // borrowed
  if (!holder) {
    PyErr_Clear();
    return ask_asyncio();
  }
  if (holder == cache.holder && !forked) {
    cache.dict = dict;
    cache.dict_version = version_of(dict);
    return Ref::incref(cache.loop);
  }
  Ref loop = ask_asyncio();
  if (loop) {
    Py_INCREF(holder);
    Py_XSETREF(cache.holder, holder);
    Py_XSETREF(cache.loop, Py_NewRef(loop.get()));
    cache.dict = dict;
    cache.dict_version = version_of(dict);
    cache.forked.store(false, std::memory_order_relaxed);
  }
  return loop;
}

namespace {

// The fields of asyncio's C future, in the order the interpreter (3.11) lays
// them out. They are written only after a check, on first use, that a future
// made and finished by the type's own methods reads back through them as
// expected (see FutureMaker::verify); otherwise futures are made the long way.
struct FutureFields {
  PyObject_HEAD
  PyObject* loop;
  PyObject* callback0;
  PyObject* context0;
  PyObject* callbacks;
  PyObject* exception;
  PyObject* exception_tb;
  PyObject* result;
  PyObject* source_tb;
  PyObject* cancel_msg;
  int state;
  int log_tb;
  int blocking;
  PyObject* dict;
  PyObject* weakreflist;
  PyObject* cancelled_exc;
};
constexpr int kFutureFinished = 2;

// What a completed future needs, looked up once. The loops of asyncio and
// uvloop both make their futures as `_asyncio.Future(loop=loop)`; for them
// the future is built straight from that type and resolved through its
// method descriptors, which saves the `create_future` call (a Python frame on
// asyncio's loop), a keyword dictionary per call and two method lookups.
// Any other loop gets its futures from its own `create_future`.
//
// A future that gets a value at once is made finished outright: the type's
// initialiser would ask the loop for its debug flag through a Python-level
// call (a frame on asyncio's loop) only to decide whether to record where
// the future was made, and `set_result` would then only store the value and
// the state. So when the loop is not in debug mode the future's fields are
// filled as those two calls would leave them: the loop, the value and the
// finished state, everything else empty.
struct FutureMaker {
  PyObject* future_type;
  PyObject* set_result;     // _asyncio.Future.set_result
  PyObject* set_exception;  // _asyncio.Future.set_exception
  PyObject* base_create_future;  // asyncio.BaseEventLoop.create_future
  PyObject* base_get_debug;      // asyncio.BaseEventLoop.get_debug
  PyObject* create_future_name;
  PyObject* get_debug_name;
  PyObject* debug_attr_name;
  PyObject* empty_args;
  // {"loop": the loop of the last plain future}: reused while the loop stays
  // the same (the type's initialiser reads it and keeps nothing of it).
  PyObject* kwargs;
  // The last loop type seen (held), whether its futures are plain ones, and
  // whether it reads its debug flag as asyncio's loops do (`_debug`).
  PyTypeObject* last_type = nullptr;
  bool last_plain = false;
  bool last_base_debug = false;
  // Whether finished futures may be filled in directly (see verify).
  enum class Direct { unchecked, usable, unusable } direct = Direct::unchecked;

  FutureMaker() {
    Ref asyncio = Ref::checked(PyImport_ImportModule("asyncio"));
    Ref futures = Ref::checked(PyImport_ImportModule("_asyncio"));
    future_type = check(PyObject_GetAttrString(futures.get(), "Future"));
    set_result = check(PyObject_GetAttrString(future_type, "set_result"));
    set_exception = check(PyObject_GetAttrString(future_type, "set_exception"));
    Ref base = Ref::checked(PyObject_GetAttrString(asyncio.get(), "BaseEventLoop"));
    base_create_future = check(PyObject_GetAttrString(base.get(), "create_future"));
    base_get_debug = check(PyObject_GetAttrString(base.get(), "get_debug"));
    create_future_name = check(PyUnicode_InternFromString("create_future"));
    get_debug_name = check(PyUnicode_InternFromString("get_debug"));
    debug_attr_name = check(PyUnicode_InternFromString("_debug"));
    empty_args = check(PyTuple_New(0));
    kwargs = check(PyDict_New());
  }

  PyTypeObject* type() const { return reinterpret_cast<PyTypeObject*>(future_type); }

  bool plain(PyObject* loop) {
    PyTypeObject* type = Py_TYPE(loop);
    if (type != last_type) {
      PyObject* found = _PyType_Lookup(type, create_future_name);  // borrowed
      last_plain = found == base_create_future ||
                   std::string_view(type->tp_name) == "uvloop.Loop";
      last_base_debug = _PyType_Lookup(type, get_debug_name) == base_get_debug;
      // Held, so that no other type can come to have its address.
      Py_INCREF(type);
      Py_XDECREF(reinterpret_cast<PyObject*>(std::exchange(last_type, type)));
    }
    return last_plain;
  }

  // The loop's debug flag as its futures' initialiser reads it; an error
  // counts as set (the long way then meets it again and raises it).
  bool debug(PyObject* loop) {
    PyObject* flag = last_base_debug ? PyObject_GetAttr(loop, debug_attr_name)
                                     : PyObject_CallMethodNoArgs(loop, get_debug_name);
    if (!flag) {
      PyErr_Clear();
      return true;
    }
    const int set = PyObject_IsTrue(flag);
    Py_DECREF(flag);
    if (set < 0) PyErr_Clear();
    return set != 0;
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

  // A plain future of `loop` holding `value`, its fields filled in directly.
  Ref filled(PyObject* loop, PyObject* value) {
    PyTypeObject* t = type();
    // The type's own allocation: zeroed, and tracked by the collector.
    PyObject* f = check(t->tp_alloc(t, 0));
    auto* fields = reinterpret_cast<FutureFields*>(f);
    fields->loop = Py_NewRef(loop);
    fields->result = Py_NewRef(value);
    fields->state = kFutureFinished;
    return Ref::steal(f);
  }

  // Whether the fields lie where FutureFields says: a future made and
  // finished by the type's own methods must read back through them, and one
  // filled in here must answer the type's own methods alike.
  bool verify(PyObject* loop) {
    try {
      return check_fields(loop);
    } catch (const ErrorAlreadySet&) {
      PyErr_Clear();
      return false;
    }
  }
  bool check_fields(PyObject* loop) {
    PyTypeObject* t = type();
    if (t->tp_basicsize != static_cast<Py_ssize_t>(sizeof(FutureFields)) ||
        t->tp_itemsize != 0 ||
        t->tp_dictoffset != static_cast<Py_ssize_t>(offsetof(FutureFields, dict)) ||
        t->tp_weaklistoffset != static_cast<Py_ssize_t>(offsetof(FutureFields, weakreflist)))
      return false;
    Ref value = Ref::checked(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    Ref made = make(loop);
    if (!Py_IS_TYPE(made.get(), t)) return false;
    PyObject* args[] = {made.get(), value.get()};
    Ref done = Ref::checked(PyObject_Vectorcall(set_result, args, 2, nullptr));
    const auto* m = reinterpret_cast<const FutureFields*>(made.get());
    if (m->loop != loop || m->result != value.get() || m->state != kFutureFinished ||
        m->callback0 || m->context0 || m->callbacks || m->exception || m->exception_tb ||
        m->source_tb || m->cancel_msg || m->log_tb || m->blocking || m->dict ||
        m->weakreflist || m->cancelled_exc)
      return false;
    Ref own = filled(loop, value.get());
    auto ask = [&](const char* name) {
      return Ref::checked(PyObject_CallMethod(own.get(), name, nullptr));
    };
    return ask("done").get() == Py_True && ask("cancelled").get() == Py_False &&
           ask("get_loop").get() == loop && ask("result").get() == value.get() &&
           ask("exception").get() == Py_None;
  }

  // A future of `loop` that holds `value`.
  Ref finished(PyObject* loop, PyObject* value) {
    if (plain(loop) && direct != Direct::unusable && !debug(loop)) {
      if (direct == Direct::unchecked) direct = verify(loop) ? Direct::usable : Direct::unusable;
      if (direct == Direct::usable) return filled(loop, value);
    }
    Ref future = make(loop);
    PyObject* args[] = {future.get(), value};
    PyObject* done = Py_IS_TYPE(future.get(), type())
                         ? PyObject_Vectorcall(set_result, args, 2, nullptr)
                         : PyObject_VectorcallMethod(interned_set_result(), args, 2, nullptr);
    if (!done) throw ErrorAlreadySet{};
    Py_DECREF(done);
    return future;
  }

  static PyObject* interned_set_result() {
    static PyObject* name = check(PyUnicode_InternFromString("set_result"));
    return name;
  }
};

FutureMaker& future_maker() {
  static FutureMaker* maker = new FutureMaker();  // kept for the process
  return *maker;
}

}  // namespace

void prepare_for_calls() {
  (void)asyncio_get_running_loop();
  (void)loop_cache();
  (void)future_maker();
}

Ref finished_future(PyObject* loop, PyObject* value) {
  return future_maker().finished(loop, value);
}

Ref completed_future(PyObject* loop, Outcome outcome) {
  settle(outcome);
  if (!outcome.value && !outcome.exception) throw ErrorAlreadySet{};
  FutureMaker& maker = future_maker();
  if (outcome.value) return maker.finished(loop, outcome.value.get());
  Ref future = maker.make(loop);
  PyObject* args[] = {future.get(), outcome.exception.get()};
  PyObject* done;  // None; released here, where the interpreter lock is held
  if (Py_IS_TYPE(future.get(), maker.type())) {
    done = PyObject_Vectorcall(maker.set_exception, args, 2, nullptr);
  } else {
    static PyObject* set_exception = check(PyUnicode_InternFromString("set_exception"));
    done = PyObject_VectorcallMethod(set_exception, args, 2, nullptr);
  }
  if (!done) throw ErrorAlreadySet{};
  Py_DECREF(done);
  return future;
}

Outcome stop_iteration_outcome() { return error_outcome(PyExc_StopAsyncIteration, ""); }

}  // namespace velto::py::speech
