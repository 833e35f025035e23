// The module entry of velto_agents._native.
#include "velto/py/boundary.hpp"
#include "velto/py/module.hpp"

namespace velto::py {
namespace {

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

// The module, once built; never released.
PyObject* g_module = nullptr;

}  // namespace
}  // namespace velto::py

PyMODINIT_FUNC PyInit__native(void) {
  using namespace velto::py;
  return guard([]() -> PyObject* { return module_entry(g_module_def, &initialise_root, g_module); });
}
