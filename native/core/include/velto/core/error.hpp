#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "velto/json/error.hpp"

namespace agents_core {

// The one failure value of the agent framework services.
class AgentError {
 public:
  // In discriminant order.
  enum class Kind : std::uint8_t {
    BudgetExceeded,
    StrategyResolution,
    ToolInvocation,
    MemoryOperation,
    InferenceCall,
    PolicyDenied,
    Workflow,
    Harness,
    Serialization,
    Internal,
  };

  // `budget` names the budget ("tokens", "time", "money", "iterations") and
  // must be a string literal: it is held, not copied.
  static AgentError budget_exceeded(const char* budget) noexcept {
    return AgentError(Kind::BudgetExceeded, std::string_view(budget));
  }
  static AgentError strategy_resolution(std::string m) { return text(Kind::StrategyResolution, std::move(m)); }
  static AgentError tool_invocation(std::string m) { return text(Kind::ToolInvocation, std::move(m)); }
  static AgentError memory_operation(std::string m) { return text(Kind::MemoryOperation, std::move(m)); }
  static AgentError inference_call(std::string m) { return text(Kind::InferenceCall, std::move(m)); }
  static AgentError policy_denied(std::string m) { return text(Kind::PolicyDenied, std::move(m)); }
  static AgentError workflow(std::string m) { return text(Kind::Workflow, std::move(m)); }
  static AgentError harness(std::string m) { return text(Kind::Harness, std::move(m)); }
  static AgentError serialization(velto::json::Error e) {
    return AgentError(Kind::Serialization, std::move(e));
  }
  static AgentError internal(std::string m) { return text(Kind::Internal, std::move(m)); }

  Kind kind() const noexcept { return kind_; }

  // The payload's own text: the budget name, the message, or for
  // Serialization the JSON error's text.
  std::string detail() const;
  // Only for Kind::Serialization.
  const velto::json::Error& json_error() const { return std::get<velto::json::Error>(payload_); }

  // Display text, e.g. "budget exceeded: tokens", "tool invocation failed: {message}",
  // "serialization error: {json error text}".
  std::string to_string() const;

 private:
  using Payload = std::variant<std::string_view, std::string, velto::json::Error>;

  AgentError(Kind kind, Payload payload) noexcept : kind_(kind), payload_(std::move(payload)) {}
  static AgentError text(Kind kind, std::string m) { return AgentError(kind, std::move(m)); }

  Kind kind_;
  Payload payload_;
};

}  // namespace agents_core
