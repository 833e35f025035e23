// What the other submodules use of `tool`.
#pragma once

#include "velto/py/ref.hpp"
#include "velto/tool/parser.hpp"

namespace velto::py::tool {

// A new `tool.ParsedToolCall` holding `call`.
Ref wrap_parsed_tool_call(velto::tool::ParsedToolCall call);

}  // namespace velto::py::tool
