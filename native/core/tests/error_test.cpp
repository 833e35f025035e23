/*
 * Checks that each AgentError factory gives its kind and a display text of a fixed prefix plus the
 * detail. Serialization errors keep their json::Error and omit the location when line and column
 * are 0. The tests also check that Kind::Internal has the value 9 and that a moved error keeps its
 * payload.
 */
#include <gtest/gtest.h>

#include "velto/core/error.hpp"

namespace agents_core {
namespace {

TEST(AgentError, DisplayTextsAndKinds) {
  struct Case {
    AgentError error;
    AgentError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {AgentError::budget_exceeded("tokens"), AgentError::Kind::BudgetExceeded,
       "budget exceeded: tokens"},
      {AgentError::strategy_resolution("s"), AgentError::Kind::StrategyResolution,
       "strategy resolution failed: s"},
      {AgentError::tool_invocation("t"), AgentError::Kind::ToolInvocation,
       "tool invocation failed: t"},
      {AgentError::memory_operation("m"), AgentError::Kind::MemoryOperation,
       "memory operation failed: m"},
      {AgentError::inference_call("i"), AgentError::Kind::InferenceCall,
       "inference call failed: i"},
      {AgentError::policy_denied("p"), AgentError::Kind::PolicyDenied, "policy denied: p"},
      {AgentError::workflow("w"), AgentError::Kind::Workflow, "workflow error: w"},
      {AgentError::harness("h"), AgentError::Kind::Harness, "harness error: h"},
      {AgentError::serialization({"expected value", 3, 9}), AgentError::Kind::Serialization,
       "serialization error: expected value at line 3 column 9"},
      {AgentError::serialization({"key must be a string", 0, 0}),
       AgentError::Kind::Serialization, "serialization error: key must be a string"},
      {AgentError::internal(""), AgentError::Kind::Internal, "internal: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
  // Pins the enum's numbering, so inserting or reordering kinds fails this test.
  EXPECT_EQ(static_cast<int>(AgentError::Kind::Internal), 9);
}

TEST(AgentError, Payloads) {
  EXPECT_EQ(AgentError::budget_exceeded("money").detail(), "money");
  EXPECT_EQ(AgentError::policy_denied("gate refused").detail(), "gate refused");
  const auto e = AgentError::serialization({"trailing comma", 1, 4});
  // json_error() returns the structured fields, while detail() already includes the location text.
  EXPECT_EQ(e.json_error(), (velto::json::Error{"trailing comma", 1, 4}));
  EXPECT_EQ(e.detail(), "trailing comma at line 1 column 4");
  // Moving keeps the payload.
  AgentError moved = AgentError::tool_invocation("boom");
  AgentError target = std::move(moved);
  EXPECT_EQ(target.to_string(), "tool invocation failed: boom");
}

}  // namespace
}  // namespace agents_core
