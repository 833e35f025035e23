// Builders of the submodules, called by the module initialiser in tree order.
#pragma once

#include <Python.h>

namespace velto::py {

namespace core {
void build(PyObject* root);
}
namespace stt {
// Other submodules use this one's streaming session and transcription records through stt.hpp.
void build(PyObject* root);
}
namespace tts {
void build(PyObject* root);
}
namespace voice {
// Voice events iterate through a StepLine, so only the step at the head of the line reads the
// source.
void build(PyObject* root);
}

namespace context {
void build(PyObject* root);
}

namespace state {
void build(PyObject* root);
}

namespace observability {
// The event stream follows the same StepLine rule: an undelivered item goes back to the front.
void build(PyObject* root);
}

namespace registry {
void build(PyObject* root);
}

namespace tool {
// Other submodules wrap ToolSet and ParsedToolCall values through tool.hpp.
void build(PyObject* root);
}

namespace skill {
void build(PyObject* root);
}

namespace persona {
void build(PyObject* root);
}

namespace parser {
void build(PyObject* root);
}

namespace cache {
void build(PyObject* root);
}

namespace agent {
void build(PyObject* root);
}

namespace workflow {
void build(PyObject* root);
}

namespace harness {
void build(PyObject* root);
}

namespace eval {
void build(PyObject* root);
}

namespace guest {
void build(PyObject* root);
}

}  // namespace velto::py
