// Modules of the tree: every name goes into the module's __all__ first, then
// becomes an attribute.
#pragma once

#include "velto/py/ref.hpp"

namespace velto::py {

// A new module named `name` (its __name__ is the short name).
Ref new_module(const char* name);
// Appends `name` to `module.__all__` (creating the list), then sets the attribute.
void add(PyObject* module, const char* name, PyObject* value);
inline void add_type(PyObject* module, const char* name, PyTypeObject* type) {
  add(module, name, reinterpret_cast<PyObject*>(type));
}

// The work of a module entry: refuses an interpreter other than the first
// one that entered; returns a new reference to the module held in `cell`
// when one was built before; otherwise creates the module from `def`, runs
// `init` on it and keeps it in `cell` only when `init` succeeded, so a
// failed import leaves the cell empty and the next attempt runs `init`
// again from the start. Throws on failure (call it inside `guard`).
PyObject* module_entry(PyModuleDef& def, void (*init)(PyObject*), PyObject*& cell);

// The initialiser of velto_agents._native: `__version__`, then the
// submodules in tree order.
void initialise_root(PyObject* root);

}  // namespace velto::py
