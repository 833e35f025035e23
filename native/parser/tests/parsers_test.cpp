/*
 * Table tests that pin the exact values and error strings of the text helpers and of the JSON,
 * schema, XML, YAML and comma-list parsers. Each row fixes one behavior: last-wins duplicates,
 * trimming, fence stripping, nesting limits and which inputs are refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "velto/parser/basic.hpp"
#include "velto/parser/text.hpp"

namespace velto::parser {
namespace {

Value json(const char* text) { return velto::json::parse(text).value(); }

// On an unexpected success it still records a failure and returns an empty string, so the caller's
// comparison fails too.
std::string error_of(const auto& result) {
  EXPECT_FALSE(result.has_value());
  return result ? std::string() : result.error().to_string();
}

TEST(Trim, UnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80 a\xC2\xA0" "b \xE2\x80\xA9\t"), "a\xC2\xA0" "b");
  EXPECT_EQ(trim("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero-width space is not White_Space
  // The inner multi-byte character is white space as well, so nothing is left.
  EXPECT_EQ(trim(" \xC2\x85 "), "");
}

TEST(Lines, BreaksAndFinalLineFeed) {
  EXPECT_EQ(lines("a\r\nb\n"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(lines("a\r"), (std::vector<std::string_view>{"a\r"}));
  EXPECT_EQ(lines("\n\n"), (std::vector<std::string_view>{"", ""}));
  EXPECT_TRUE(lines("").empty());
}

TEST(CodeFence, Cases) {
  EXPECT_EQ(strip_code_fence("```json\n{\"a\": 1}\n```"), "{\"a\": 1}");
  EXPECT_EQ(strip_code_fence("\n  ```json\r\n{\"a\": 1}\r\n  ```  \n"), "{\"a\": 1}");
  EXPECT_EQ(strip_code_fence("```\n[1, 2]"), "[1, 2]");
  EXPECT_EQ(strip_code_fence("```"), "");
  EXPECT_EQ(strip_code_fence("```json\n```"), "");
  // Two backticks are not a fence, so the text comes back unchanged.
  EXPECT_EQ(strip_code_fence("``"), "``");
  EXPECT_EQ(strip_code_fence("```\n a \n\n b\n```"), " a \n\n b");
}

TEST(JsonParserTest, ReadsAndRefuses) {
  JsonParser p;
  EXPECT_EQ(p.parse("  42  ").value(), json("42"));
  EXPECT_EQ(p.parse("```json\n{\"a\": 1}\n```").value(), json("{\"a\":1}"));
  EXPECT_EQ(error_of(p.parse("")), "tool invocation failed: json parse: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(error_of(p.parse("x")), "tool invocation failed: json parse: expected value at line 1 column 1");
  // A fence on one line leaves nothing to read, so the error matches the empty input.
  EXPECT_EQ(error_of(p.parse("```{\"a\": 1}```")),
            "tool invocation failed: json parse: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(error_of(p.parse(std::string(128, '[') + std::string(128, ']'))),
            "tool invocation failed: json parse: recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(p.parse(std::string(127, '[') + std::string(127, ']')).has_value());
}

TEST(JsonSchemaParserTest, TopLevelRules) {
  JsonSchemaParser obj(json(R"({"type": "object", "required": ["a", "b"]})"));
  EXPECT_TRUE(obj.parse(R"({"a": 1, "b": 2})").has_value());
  EXPECT_EQ(obj.parse(R"({"a": 1})").error().detail(), "missing required field 'b'");
  EXPECT_EQ(obj.parse("[1]").error().detail(), "expected object");
  JsonSchemaParser odd(json(R"({"type": "object", "required": [1]})"));
  // A non-string entry in required is checked as the empty key, as these two rows show.
  EXPECT_TRUE(odd.parse(R"({"": 0})").has_value());
  EXPECT_EQ(odd.parse(R"({"a": 1})").error().detail(), "missing required field ''");
  JsonSchemaParser integer(json(R"({"type": "integer"})"));
  for (const char* ok : {"-5", "9223372036854775807"}) EXPECT_TRUE(integer.parse(ok).has_value()) << ok;
  // The integer type accepts the full signed 64-bit range and refuses anything written with a
  // fraction or exponent, even 2.0.
  for (const char* bad : {"9223372036854775808", "2.0", "1e3", "\"2\""}) {
    EXPECT_EQ(integer.parse(bad).error().detail(), "expected integer") << bad;
  }
  EXPECT_EQ(integer.parse("x").error().detail(), "json parse: expected value at line 1 column 1");
  EXPECT_EQ(JsonSchemaParser(json(R"({"type": "string"})")).parse("1").error().detail(), "expected string");
  EXPECT_EQ(JsonSchemaParser(json(R"({"type": "array"})")).parse("{}").error().detail(), "expected array");
  // Without a type, required is not applied, and the number type lets a string through.
  EXPECT_TRUE(JsonSchemaParser(json(R"({"required": ["a"]})")).parse("{}").has_value());
  EXPECT_TRUE(JsonSchemaParser(json(R"({"type": "number"})")).parse("\"x\"").has_value());
}

TEST(JsonSchemaParserTest, FormatInstructions) {
  EXPECT_EQ(JsonSchemaParser(json(R"({"type": "object"})")).format_instructions(),
            "Respond with JSON matching this schema:\n```\n{\n  \"type\": \"object\"\n}\n```");
  // The output lists keys in sorted order with a two-space indent and keeps empty containers on
  // one line.
  EXPECT_EQ(write_pretty(json(R"({"b": [], "a": {"x": [1, {}]}})")),
            "{\n  \"a\": {\n    \"x\": [\n      1,\n      {}\n    ]\n  },\n  \"b\": []\n}");
}

TEST(XmlParserTest, Table) {
  XmlParser p;
  EXPECT_EQ(p.parse("<name>Alice</name><age> 30 </age>").value(), json(R"({"age": "30", "name": "Alice"})"));
  EXPECT_EQ(p.parse("<a>1</a><a>2</a>").value(), json(R"({"a": "2"})"));
  EXPECT_EQ(p.parse("<a><b>x</b></a>").value(), json(R"({"a": "<b>x</b>"})"));
  // Content runs to the first matching closer, so a nested tag with the same name is cut short.
  EXPECT_EQ(p.parse("<a><a>x</a></a>").value(), json(R"({"a": "<a>x"})"));
  EXPECT_EQ(p.parse("<>x</>").value(), json(R"({"": "x"})"));
  EXPECT_EQ(p.parse("<a>\n  x\n y \n</a>").value(), json(R"({"a": "x\n y"})"));
  EXPECT_EQ(p.parse("<a>1</a> and 2 < 3").value(), json(R"({"a": "1"})"));
  // With an attribute, the tag text differs from its closer. In x < y <a>1</a> the first '<'
  // reaches the '>' of <a>, and the scan resumes past that point.
  for (const char* bad : {"<a href=\"x\">1</a>", "<br/>", "x < y <a>1</a>", "no tags", ""}) {
    EXPECT_EQ(error_of(p.parse(bad)), "tool invocation failed: xml parse: no tags found") << bad;
  }
}

TEST(YamlParserTest, Table) {
  YamlParser p;
  // Each line splits at its first colon, so 10:30 stays whole. Comments, lines without a colon and
  // empty keys are dropped.
  EXPECT_EQ(p.parse("name: Bob\ntime: 10:30\n# note\n: lost\nbare line\nempty:").value(),
            json(R"({"empty": "", "name": "Bob", "time": "10:30"})"));
  EXPECT_EQ(p.parse("a: 1\na: 2").value(), json(R"({"a": "2"})"));
  // Indentation is ignored, so the nesting flattens.
  EXPECT_EQ(p.parse("parent:\n  child: x").value(), json(R"({"child": "x", "parent": ""})"));
  EXPECT_EQ(error_of(p.parse("- a\n- b")), "tool invocation failed: yaml parse: no key/value pairs");
  EXPECT_EQ(error_of(p.parse("")), "tool invocation failed: yaml parse: no key/value pairs");
}

TEST(CommaListParserTest, Table) {
  CommaListParser p;
  using L = std::vector<std::string>;
  EXPECT_EQ(p.parse(" a, b ,,c, ").value(), (L{"a", "b", "c"}));
  EXPECT_EQ(p.parse("").value(), L{});
  EXPECT_EQ(p.parse(" , ,").value(), L{});
  EXPECT_EQ(p.parse("a\nb, c").value(), (L{"a\nb", "c"}));
  EXPECT_EQ(p.parse("\"x, y\"").value(), (L{"\"x", "y\""}));
}

}  // namespace
}  // namespace velto::parser
