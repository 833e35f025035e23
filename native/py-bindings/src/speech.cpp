// Outcomes shared by the speech method bodies.
#include "velto/py/speech.hpp"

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

Ref running_loop_or_none() {
  static PyObject* get_running_loop = [] {
    Ref asyncio = Ref::checked(PyImport_ImportModule("asyncio"));
    return check(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
  }();
  PyObject* loop = PyObject_CallNoArgs(get_running_loop);
  if (!loop) PyErr_Clear();
  return Ref::steal(loop);
}

Ref completed_future(PyObject* loop, Outcome outcome) {
  settle(outcome);
  if (!outcome.value && !outcome.exception) throw ErrorAlreadySet{};
  static PyObject* create_future = check(PyUnicode_InternFromString("create_future"));
  static PyObject* set_result = check(PyUnicode_InternFromString("set_result"));
  static PyObject* set_exception = check(PyUnicode_InternFromString("set_exception"));
  Ref future = Ref::checked(PyObject_CallMethodNoArgs(loop, create_future));
  const bool ok = static_cast<bool>(outcome.value);
  Ref done = Ref::checked(PyObject_CallMethodOneArg(
      future.get(), ok ? set_result : set_exception,
      ok ? outcome.value.get() : outcome.exception.get()));
  return future;
}

Outcome stop_iteration_outcome() { return error_outcome(PyExc_StopAsyncIteration, ""); }

}  // namespace velto::py::speech
