// The exception classes of the `errors` submodule and the conversion of a
// framework error into the Python exception.
#pragma once

#include "velto/core/error.hpp"
#include "velto/py/ref.hpp"

namespace velto::py::errors {

// The class objects, each created once on first need.
PyObject* agent_error();
PyObject* registry_error();
PyObject* budget_exhausted();

// Sets `errors.AgentError` carrying the error's display text and unwinds.
[[noreturn]] void raise_mapped(agents_core::AgentError error);

// Builds the `errors` submodule and attaches it to `root`.
void build(PyObject* root);

}  // namespace velto::py::errors
