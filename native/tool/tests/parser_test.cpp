/*
 * Tests ToolCallParser in both dialects, and ParsedToolCall::parsed_arguments. failure feeds one
 * delta and returns "ok" or the error detail, so each step's outcome is compared as a string.
 */
#include <gtest/gtest.h>

#include "velto/tool/parser.hpp"

namespace velto::tool {
namespace {

// value() throws if the test text does not parse.
Value json(const char* text) { return velto::json::parse(text).value(); }

std::string failure(ToolCallParser& p, const char* delta) {
  auto r = p.feed(json(delta));
  return r ? "ok" : r.error().detail();
}

TEST(ToolCallParserTest, OpenAiFragmentsAssembleByIndex) {
  ToolCallParser p(Provider::OpenAi);
  ASSERT_EQ(failure(p, R"({"tool_calls":[{"index":0,"id":"call_1","function":{"name":"get_","arguments":"{\"te"}}]})"), "ok");
  ASSERT_EQ(failure(p, R"({"tool_calls":[{"index":0,"function":{"name":"weather","arguments":"xt\": 42}"}}]})"), "ok");
  // An index of 2^32+1 keeps only its low 32 bits, so it lands at index 1, between call_1 and the
  // later index 5.
  ASSERT_EQ(failure(p, R"({"tool_calls":[{"index":4294967297,"id":"call_2","function":{"name":"now","arguments":"{}"}}]})"), "ok");
  ASSERT_EQ(failure(p, R"({"tool_calls":[]})"), "ok");
  EXPECT_EQ(failure(p, R"({"tool_calls":null})"), "openai: missing tool_calls");
  EXPECT_EQ(failure(p, R"({"content":"hi"})"), "openai: missing tool_calls");
  EXPECT_EQ(failure(p, R"({})"), "openai: missing tool_calls");
  // The first element is merged under index 5 before the second element, which has no index,
  // fails.
  EXPECT_EQ(failure(p, R"({"tool_calls":[{"index":5,"id":"x"},{"id":"y"}]})"), "openai: tool_call missing index");
  for (const char* bad : {R"({"tool_calls":[{"index":-1}]})", R"({"tool_calls":[{"index":1.0}]})",
                          R"({"tool_calls":[{"index":1e0}]})", R"({"tool_calls":[{}]})", R"({"tool_calls":[3]})"}) {
    EXPECT_EQ(failure(p, bad), "openai: tool_call missing index") << bad;
  }
  const auto calls = std::move(p).finish();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].id, "call_1");
  EXPECT_EQ(calls[0].name, "get_weather");
  EXPECT_EQ(calls[0].arguments, "{\"text\": 42}");
  EXPECT_EQ(calls[1].id, "call_2");
  EXPECT_EQ(calls[2].id, "x");  // merged before the failing element
}

TEST(ToolCallParserTest, AnthropicEvents) {
  ToolCallParser p(Provider::Anthropic);
  // A text block still creates an empty entry at index 0, and finish returns it.
  ASSERT_EQ(failure(p, R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"), "ok");
  ASSERT_EQ(failure(p, R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"lookup","input":{}}})"), "ok");
  ASSERT_EQ(failure(p, R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})"), "ok");
  ASSERT_EQ(failure(p, R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":" \"x\"}"}})"), "ok");
  // Non-empty input is written with sorted keys, and the later fragment is appended to that text.
  ASSERT_EQ(failure(p, R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t2","name":"n","input":{"q":1,"a":[]}}})"), "ok");
  ASSERT_EQ(failure(p, R"({"index":2,"delta":{"type":"input_json_delta","partial_json":"!"}})"), "ok");
  // Deltas without an index fail rather than being ignored.
  EXPECT_EQ(failure(p, R"({"type":"message_stop"})"), "anthropic: delta missing index");
  const auto calls = std::move(p).finish();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].id + calls[0].name + calls[0].arguments, "");
  EXPECT_EQ(calls[1].arguments, "{\"q\": \"x\"}");
  EXPECT_EQ(calls[2].arguments, "{\"a\":[],\"q\":1}!");
}

ParsedToolCall call_with(const char* arguments) { return ParsedToolCall{"", "", arguments}; }

TEST(ParsedToolCallTest, Arguments) {
  // Blank text, here including one of blank's multi-byte sequences, gives null.
  EXPECT_TRUE(call_with(" \n\xC2\xA0").parsed_arguments().value().is_null());
  EXPECT_EQ(call_with(" {\"a\": 1} ").parsed_arguments().value(), json(R"({"a":1})"));
  // A reader error keeps the reader's own message after the "tool args parse: " prefix.
  EXPECT_EQ(call_with("{\"a\": 1} x").parsed_arguments().error().detail(),
            "tool args parse: trailing characters at line 1 column 10");
  EXPECT_EQ(call_with("{\"a\"").parsed_arguments().error().detail(),
            "tool args parse: EOF while parsing an object at line 1 column 4");
}

}  // namespace
}  // namespace velto::tool
