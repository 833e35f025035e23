#pragma once
// How a tool is described: its argument schema and its descriptor, and the
// wire dialect of streamed tool-call deltas.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velto/core/ids.hpp"
#include "velto/json/json.hpp"

namespace velto::tool {

using Value = velto::json::Value;

// The JSON schema of a tool's arguments; any JSON value is accepted.
struct ToolSchema {
  Value value;
  // {"properties": {}, "type": "object"}
  static ToolSchema empty_object();
};

struct ToolDescriptor {
  agents_core::ToolId id;
  std::string name;
  std::string description;
  ToolSchema schema;
};

// The dialect of streamed tool-call deltas.
enum class Provider : std::uint8_t { OpenAi = 0, Anthropic = 1 };

// "openai" or "anthropic".
std::string_view name(Provider provider) noexcept;
// "openai" and "open_ai" give OpenAi, "anthropic" Anthropic (exact bytes).
std::optional<Provider> provider_from_name(std::string_view name) noexcept;

}  // namespace velto::tool
