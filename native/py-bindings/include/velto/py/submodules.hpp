// Builders of the submodules, called by the module initialiser in tree order.
#pragma once

#include <Python.h>

namespace velto::py {

namespace core {
void build(PyObject* root);
}

namespace observability {
void build(PyObject* root);
}

namespace tool {
void build(PyObject* root);
}

namespace parser {
void build(PyObject* root);
}

}  // namespace velto::py
