#pragma once
// The interface of an invocable tool and its per-call context.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "velto/core/error.hpp"
#include "velto/core/ids.hpp"
#include "velto/tool/descriptor.hpp"

namespace velto::tool {

struct ToolContext {
  std::string tool_call_id;
  std::optional<agents_core::AgentId> agent_id;
  std::vector<std::string> trace;
  std::uint32_t tokens_remaining = 0;
  std::uint64_t time_ms_remaining = 0;
  std::uint32_t iterations_remaining = 0;
};

using ToolResult = std::expected<Value, agents_core::AgentError>;

class Tool {
 public:
  virtual ~Tool() = default;
  virtual const ToolDescriptor& descriptor() const = 0;
  // Starts nothing until awaited; the work may run on any runtime worker.
  // `ctx` must stay valid until the result is ready.
  virtual boost::asio::awaitable<ToolResult> invoke(Value args, const ToolContext& ctx) = 0;
};

}  // namespace velto::tool
