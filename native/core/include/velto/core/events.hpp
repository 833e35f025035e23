#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velto/core/ids.hpp"
#include "velto/infer-core/tokens.hpp"
#include "velto/json/json.hpp"

namespace agents_core {

// What happened during an agent run. Plain values: copies are deep.
struct StrategyResolved {
  std::string strategy;
  std::optional<std::string> agent_id;
  std::uint64_t elapsed_ms = 0;
  std::uint32_t tokens_used = 0;
};

struct ToolInvoked {
  std::string tool_id;
  std::uint64_t args_hash = 0;
  std::uint64_t elapsed_ms = 0;
  bool ok = false;
};

struct ToolCallStreamed {
  std::string agent_id;
  std::string tool_name;
  std::uint64_t arguments_hash = 0;
  std::uint32_t iteration = 0;
};

struct AgentTurn {
  std::string agent_id;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_tokens = 0;
  std::optional<velto_infer_core::tokens::FinishReason> finish_reason;
  std::uint64_t elapsed_ms = 0;
};

struct WorkflowStep {
  std::string workflow_id;
  std::string step_id;
  std::string step_kind;
  std::uint64_t elapsed_ms = 0;
  bool ok = false;
};

struct HarnessIteration {
  std::string harness_id;
  std::uint64_t iteration = 0;
  std::string outcome;
  std::uint32_t budget_remaining_tokens = 0;
};

struct Backpressure {
  std::string actor_path;
  std::uint32_t queued = 0;
  std::uint32_t dropped = 0;
};

// Alternatives in their tag order; the JSON "kind" is kind_name(event).
using Event = std::variant<StrategyResolved, ToolInvoked, ToolCallStreamed, AgentTurn,
                           WorkflowStep, HarnessIteration, Backpressure>;

// "strategy_resolved", "tool_invoked", "tool_call_streamed", "agent_turn",
// "workflow_step", "harness_iteration", "backpressure".
std::string_view kind_name(const Event& event) noexcept;

struct EventEnvelope {
  std::int64_t timestamp_ms = 0;
  std::optional<std::string> correlation_id;
  std::optional<RunId> run_id;
  std::optional<RunId> parent_run_id;
  std::vector<std::string> tags;
  Event event;
};

// Appends the envelope as one compact JSON object, members in declaration
// order: "correlation_id" always (null when absent); "run_id",
// "parent_run_id" and "tags" omitted when absent or empty; "event" with
// "kind" first, then the variant's fields in order (an absent agent_id or
// finish_reason is null).
void write_json(std::string& out, const EventEnvelope& envelope);

// The same members as a JSON value (object keys sorted).
velto::json::Value to_json_value(const EventEnvelope& envelope);

}  // namespace agents_core
