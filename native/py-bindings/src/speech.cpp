// Outcomes shared by the speech method bodies.
#include "velto/py/speech.hpp"

#include "velto/py/args.hpp"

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

Outcome stop_iteration_outcome() { return error_outcome(PyExc_StopAsyncIteration, ""); }

}  // namespace velto::py::speech
