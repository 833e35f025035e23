// What other code uses of `registry`: wrapping a native record.
#pragma once

#include "velto/py/ref.hpp"
#include "velto/registry/registry.hpp"

namespace velto::py::registry {

// A new `registry.ArtifactRecord` holding `record`.
Ref wrap_artifact_record(velto::registry::ArtifactRecord record);

}  // namespace velto::py::registry
