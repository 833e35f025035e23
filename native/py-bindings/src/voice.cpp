// The voice submodule.
#include "velto/py/module.hpp"
#include "velto/py/submodules.hpp"

namespace velto::py::voice {

void build(PyObject* root) {
  Ref m = new_module("voice");
  add(root, "voice", m.get());
}

}  // namespace velto::py::voice
