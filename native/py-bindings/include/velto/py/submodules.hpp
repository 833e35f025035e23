// Builders of the submodules, called by the module initialiser in tree order.
#pragma once

#include <Python.h>

namespace velto::py {

namespace core {
void build(PyObject* root);
}
namespace stt {
void build(PyObject* root);
}
namespace voice {
void build(PyObject* root);
}

}  // namespace velto::py
