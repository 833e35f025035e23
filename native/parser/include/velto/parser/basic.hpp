#pragma once
// The one-shot output parsers: they turn the text of a model's reply into
// structured data.
//
// A parse never waits, so the interface is synchronous: callers that expose
// it as an awaitable run it inside their own asynchronous work.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "velto/core/error.hpp"
#include "velto/json/json.hpp"

namespace velto::parser {

using Value = velto::json::Value;
using agents_core::AgentError;

template <class T>
class Parser {
 public:
  virtual ~Parser() = default;
  // The result, or AgentError::tool_invocation with the parser's message.
  virtual std::expected<T, AgentError> parse(std::string_view text) const = 0;
  // The fixed text a caller appends to a prompt.
  virtual std::string format_instructions() const = 0;
};

// Removes a surrounding ``` fence (with its language word) from a trimmed
// text; other texts come back trimmed and otherwise unchanged.
std::string strip_code_fence(std::string_view text);

// The JSON value in a reply, with a surrounding code fence removed. Failures
// read "json parse: <reader message> at line L column C".
class JsonParser final : public Parser<Value> {
 public:
  std::expected<Value, AgentError> parse(std::string_view text) const override;
  std::string format_instructions() const override;
};

// A JSON value tested against the top level of a schema: "type" (string,
// integer, array, object) and, for objects, "required".
class JsonSchemaParser final : public Parser<Value> {
 public:
  explicit JsonSchemaParser(Value schema) : schema_(std::move(schema)) {}
  std::expected<Value, AgentError> parse(std::string_view text) const override;
  // The sentence, then the schema pretty-printed between ``` fence lines.
  std::string format_instructions() const override;
  const Value& schema() const noexcept { return schema_; }

 private:
  Value schema_;
};

// Fields wrapped in tags: <name>content</name> gives the member name with
// the trimmed content as text.
class XmlParser final : public Parser<Value> {
 public:
  std::expected<Value, AgentError> parse(std::string_view text) const override;
  std::string format_instructions() const override;
};

// "key: value" lines.
class YamlParser final : public Parser<Value> {
 public:
  std::expected<Value, AgentError> parse(std::string_view text) const override;
  std::string format_instructions() const override;
};

// A comma-separated list; never fails.
class CommaListParser final : public Parser<std::vector<std::string>> {
 public:
  std::expected<std::vector<std::string>, AgentError> parse(std::string_view text) const override;
  std::string format_instructions() const override;
};

// Pretty JSON: two spaces per level, one member or element per line,
// "key": value members in key order, empty arrays and objects as [] and {}.
std::string write_pretty(const Value& value);

}  // namespace velto::parser
