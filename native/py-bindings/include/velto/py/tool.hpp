// What the other submodules use of `tool`.
#pragma once

#include <memory>

#include "velto/py/ref.hpp"
#include "velto/tool/parser.hpp"
#include "velto/tool/toolset.hpp"

namespace velto::py::tool {

// A new `tool.ParsedToolCall` holding `call`.
Ref wrap_parsed_tool_call(velto::tool::ParsedToolCall call);

// A new `tool.ToolSet` holding `set`.
Ref wrap_tool_set(std::shared_ptr<const velto::tool::ToolSet> set);
// The set held by a `tool.ToolSet`, or null when `o` is not one.
std::shared_ptr<const velto::tool::ToolSet> tool_set_of(PyObject* o);
// The descriptor held by a `tool.ToolDescriptor`, or null when `o` is not one.
const velto::tool::ToolDescriptor* tool_descriptor_of(PyObject* o);

}  // namespace velto::py::tool
