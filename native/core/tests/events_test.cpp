/*
 * Checks write_json against exact JSON texts for every event kind, covering member order, omitted
 * envelope fields, nulls for absent event members and string escaping. Each case also goes through
 * expect_value_matches_text. It parses the text and checks that writing the parsed value gives the
 * same output as writing to_json_value, which keeps the two serializers in step. Further tests
 * check the value form's sorted keys and number types, and that envelope copies share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "velto/core/events.hpp"

namespace agents_core {
namespace {

using velto_infer_core::tokens::FinishReason;

std::string json(const EventEnvelope& e) {
  std::string out;
  write_json(out, e);
  return out;
}

// Text form and value form must agree: the value, written with the generic
// writer, is the text with its keys sorted.
void expect_value_matches_text(const EventEnvelope& e) {
  // ASSERT_TRUE returns only from this helper; on a parse failure, the streamed text shows the
  // output that failed.
  const auto parsed = velto::json::parse(json(e));
  ASSERT_TRUE(parsed.has_value()) << json(e);
  EXPECT_EQ(velto::json::write(to_json_value(e)), velto::json::write(*parsed));
}

TEST(EventJson, PlainEmitHasOnlyTimestampCorrelationAndEvent) {
  // The envelope fields in order are timestamp, correlation id, run id, parent run id, tags and
  // event. With every optional field empty, only correlation_id still appears, as null.
  const EventEnvelope e{1700000000123, std::nullopt, std::nullopt, std::nullopt, {},
                        Backpressure{"root/a", 3, 1}};
  EXPECT_EQ(json(e),
            R"({"timestamp_ms":1700000000123,"correlation_id":null,)"
            R"("event":{"kind":"backpressure","actor_path":"root/a","queued":3,"dropped":1}})");
  expect_value_matches_text(e);
}

TEST(EventJson, OptionalMembersAndTheirOrder) {
  // A negative timestamp and the maximum u64 args_hash both print as full decimals.
  EventEnvelope e{-5, "corr", RunId("run-1"), std::nullopt, {"t1"},
                  ToolInvoked{"tool-x", 18446744073709551615u, 12, true}};
  EXPECT_EQ(json(e),
            R"({"timestamp_ms":-5,"correlation_id":"corr","run_id":"run-1","tags":["t1"],)"
            R"("event":{"kind":"tool_invoked","tool_id":"tool-x",)"
            R"("args_hash":18446744073709551615,"elapsed_ms":12,"ok":true}})");
  expect_value_matches_text(e);

  // Adding a parent run id and clearing the tags places parent_run_id after run_id and drops the
  // tags member entirely.
  e.parent_run_id = RunId("run-0");
  e.tags.clear();
  EXPECT_EQ(json(e),
            R"({"timestamp_ms":-5,"correlation_id":"corr","run_id":"run-1",)"
            R"("parent_run_id":"run-0","event":{"kind":"tool_invoked","tool_id":"tool-x",)"
            R"("args_hash":18446744073709551615,"elapsed_ms":12,"ok":true}})");
  expect_value_matches_text(e);
}

TEST(EventJson, EveryKindWithItsMembersInOrder) {
  struct Case {
    Event event;
    const char* text;
  };
  // The StrategyResolved and AgentTurn pairs cover each optional member both empty, as null, and
  // set.
  const Case cases[] = {
      {StrategyResolved{"react", std::nullopt, 7, 42},
       R"({"kind":"strategy_resolved","strategy":"react","agent_id":null,"elapsed_ms":7,"tokens_used":42})"},
      {StrategyResolved{"react", "agent-1", 7, 42},
       R"({"kind":"strategy_resolved","strategy":"react","agent_id":"agent-1","elapsed_ms":7,"tokens_used":42})"},
      {ToolInvoked{"t", 1, 2, false},
       R"({"kind":"tool_invoked","tool_id":"t","args_hash":1,"elapsed_ms":2,"ok":false})"},
      {ToolCallStreamed{"a", "search", 99, 4294967295u},
       R"({"kind":"tool_call_streamed","agent_id":"a","tool_name":"search","arguments_hash":99,"iteration":4294967295})"},
      {AgentTurn{"a", 10, 5, 1, 2, std::nullopt, 30},
       R"({"kind":"agent_turn","agent_id":"a","input_tokens":10,"output_tokens":5,"reasoning_tokens":1,"cached_tokens":2,"finish_reason":null,"elapsed_ms":30})"},
      {AgentTurn{"a", 0, 0, 0, 0, FinishReason::ToolCalls, 0},
       R"({"kind":"agent_turn","agent_id":"a","input_tokens":0,"output_tokens":0,"reasoning_tokens":0,"cached_tokens":0,"finish_reason":"tool_calls","elapsed_ms":0})"},
      {WorkflowStep{"wf", "s1", "llm", 8, true},
       R"({"kind":"workflow_step","workflow_id":"wf","step_id":"s1","step_kind":"llm","elapsed_ms":8,"ok":true})"},
      {HarnessIteration{"h", 4294967296u * 3, "continue", 17},
       R"({"kind":"harness_iteration","harness_id":"h","iteration":12884901888,"outcome":"continue","budget_remaining_tokens":17})"},
      {Backpressure{"", 0, 0},
       R"({"kind":"backpressure","actor_path":"","queued":0,"dropped":0})"},
  };
  for (const auto& c : cases) {
    // Each event sits in a minimal envelope, so only the event object differs between cases. The
    // harness iteration 12884901888, which is 3 * 2^32, shows that field keeps values above 32
    // bits.
    const EventEnvelope e{0, std::nullopt, std::nullopt, std::nullopt, {}, c.event};
    EXPECT_EQ(json(e), std::string(R"({"timestamp_ms":0,"correlation_id":null,"event":)") +
                           c.text + "}");
    expect_value_matches_text(e);
  }
}

TEST(EventJson, TextsAreEscaped) {
  const EventEnvelope e{1, "q\"b\\", std::nullopt, std::nullopt,
                        {"line\nfeed", "\x01", "caf\xc3\xa9\x7f"}, WorkflowStep{"w\t", "", "", 0, false}};
  EXPECT_EQ(json(e),
            "{\"timestamp_ms\":1,\"correlation_id\":\"q\\\"b\\\\\","
            "\"tags\":[\"line\\nfeed\",\"\\u0001\",\"caf\xc3\xa9\x7f\"],"
            "\"event\":{\"kind\":\"workflow_step\",\"workflow_id\":\"w\\t\",\"step_id\":\"\","
            "\"step_kind\":\"\",\"elapsed_ms\":0,\"ok\":false}}");
  expect_value_matches_text(e);
}

TEST(EventJson, ValueFormUsesSortedKeysAndUnsignedNumbers) {
  const EventEnvelope e{1700000000000, std::nullopt, RunId("run-9"), std::nullopt, {},
                        AgentTurn{"a", 1, 2, 3, 4, FinishReason::Stop, 5}};
  const auto v = to_json_value(e);
  EXPECT_EQ(velto::json::write(v),
            R"({"correlation_id":null,"event":{"agent_id":"a","cached_tokens":4,"elapsed_ms":5,)"
            R"("finish_reason":"stop","input_tokens":1,"kind":"agent_turn","output_tokens":2,)"
            R"("reasoning_tokens":3},"run_id":"run-9","timestamp_ms":1700000000000})");
  // A non-negative timestamp is stored as unsigned, while -1 stays a signed integer;
  // Backpressure{} takes the type's default members.
  EXPECT_TRUE(v["timestamp_ms"].is_number_unsigned());
  EXPECT_TRUE(to_json_value(EventEnvelope{-1, {}, {}, {}, {}, Backpressure{}})["timestamp_ms"]
                  .is_number_integer());
}

// Changing every owned part of the original, including the string inside the variant, leaves the
// copy's values as they were.
TEST(EventEnvelope, CopiesAreDeep) {
  EventEnvelope original{1, "c", RunId("run-1"), RunId("run-0"), {"a"},
                         StrategyResolved{"s", "agent", 1, 2}};
  EventEnvelope copy = original;
  original.correlation_id->append("-changed");
  original.tags[0] = "changed";
  std::get<StrategyResolved>(original.event).agent_id->append("-changed");
  original.run_id = RunId("run-changed");
  EXPECT_EQ(*copy.correlation_id, "c");
  EXPECT_EQ(copy.tags[0], "a");
  EXPECT_EQ(*std::get<StrategyResolved>(copy.event).agent_id, "agent");
  EXPECT_EQ(copy.run_id->value(), "run-1");
}

}  // namespace
}  // namespace agents_core
