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

}  // namespace velto::py
