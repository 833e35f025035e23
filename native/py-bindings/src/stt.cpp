// The stt submodule.
#include "velto/py/module.hpp"
#include "velto/py/submodules.hpp"

namespace velto::py::stt {

void build(PyObject* root) {
  Ref m = new_module("stt");
  add(root, "stt", m.get());
}

}  // namespace velto::py::stt
