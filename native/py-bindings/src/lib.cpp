// The module entry and initialiser of velto_agents._native.
#include <atomic>
#include <cstdint>

#include "velto/py/args.hpp"
#include "velto/py/boundary.hpp"
#include "velto/py/errors.hpp"
#include "velto/py/module.hpp"
#include "velto/py/submodules.hpp"

namespace velto::py {
namespace {

constexpr const char* kVersion = "0.6.0";

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "Module init. Exposed as `velto_agents._native`.\n\n"
    "The entry symbol's name is derived from the library name. It is the name the "
    "interpreter looks up when it imports the module.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Builds the tree on a fresh root module; the first error stops it.
void initialise(PyObject* root) {
  Ref version = to_py(kVersion);
  add(root, "__version__", version.get());
  errors::build(root);
  core::build(root);
}

PyObject* entry() {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) throw ErrorAlreadySet{};
  static std::atomic<std::int64_t> first_interpreter{-1};
  std::int64_t expected = -1;
  if (!first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    raise(PyExc_ImportError,
          "velto_agents._native does not support sub-interpreters: it was first imported by "
          "another interpreter of this process");
  }
  static PyObject* module = nullptr;
  if (!module) {
    Ref root = Ref::checked(PyModule_Create2(&g_module_def, PYTHON_API_VERSION));
    initialise(root.get());
    module = root.release();
  }
  return Py_NewRef(module);
}

}  // namespace
}  // namespace velto::py

PyMODINIT_FUNC PyInit__native(void) {
  return velto::py::guard([]() -> PyObject* { return velto::py::entry(); });
}
