// Conversions between Python values, JSON values and versions.
#pragma once

#include <string_view>

#include "velto/core/semver.hpp"
#include "velto/json/json.hpp"
#include "velto/py/ref.hpp"

namespace velto::py {

// A new Python object equal to `value`, made by the interpreter's json.loads.
Ref json_to_py(const velto::json::Value& value);
// The JSON value of `obj`, as the interpreter's json.dumps writes it.
velto::json::Value py_to_json(PyObject* obj);
// A version, or ValueError with the parser's message.
agents_core::Version parse_version(std::string_view text);

}  // namespace velto::py
