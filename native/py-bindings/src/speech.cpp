// Outcomes shared by the speech method bodies.
#include "velto/py/speech.hpp"

#include <memory>

#include "velto/py/args.hpp"
#include "velto/py/boundary.hpp"

namespace velto::py::speech {

Outcome none_outcome() {
  return with_gil([] { return Ref::incref(Py_None); });
}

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

Ref running_loop_or_none() {
  static PyObject* get_running_loop = [] {
    Ref asyncio = Ref::checked(PyImport_ImportModule("asyncio"));
    return check(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
  }();
  PyObject* loop = PyObject_CallNoArgs(get_running_loop);
  if (!loop) PyErr_Clear();
  return Ref::steal(loop);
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
  // The last loop type seen and whether its futures are plain ones.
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
      last_type = type;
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
  if (!outcome.value && !outcome.exception) throw ErrorAlreadySet{};
  FutureMaker& maker = future_maker();
  Ref future = maker.make(loop);
  const bool ok = static_cast<bool>(outcome.value);
  PyObject* args[] = {future.get(), ok ? outcome.value.get() : outcome.exception.get()};
  if (Py_IS_TYPE(future.get(), reinterpret_cast<PyTypeObject*>(maker.future_type))) {
    Ref done = Ref::checked(
        PyObject_Vectorcall(ok ? maker.set_result : maker.set_exception, args, 2, nullptr));
  } else {
    static PyObject* set_result = check(PyUnicode_InternFromString("set_result"));
    static PyObject* set_exception = check(PyUnicode_InternFromString("set_exception"));
    Ref done = Ref::checked(
        PyObject_VectorcallMethod(ok ? set_result : set_exception, args,
                                  2, nullptr));
  }
  return future;
}

Outcome stop_iteration_outcome() { return error_outcome(PyExc_StopAsyncIteration, ""); }

}  // namespace velto::py::speech
