#pragma once
// Assembly of tool calls streamed in fragments, in the OpenAI
// chat-completions and the Anthropic messages dialects.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "velto/core/error.hpp"
#include "velto/tool/descriptor.hpp"

namespace velto::tool {

// One call under assembly.
struct Partial {
  std::string id;
  std::string name;
  std::string arguments;
};

struct ParsedToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // raw JSON text

  // null for blank arguments, else the one JSON value they hold; failures
  // read "tool args parse: <reader message>".
  std::expected<Value, agents_core::AgentError> parsed_arguments() const;
};

class ToolCallParser {
 public:
  explicit ToolCallParser(Provider provider) : provider_(provider) {}

  // Folds one delta in. Fragments merged before a failure stay merged.
  std::expected<void, agents_core::AgentError> feed(const Value& delta);
  // Every entry, in ascending index order.
  std::vector<ParsedToolCall> finish() &&;

  Provider provider() const noexcept { return provider_; }

 private:
  std::expected<void, agents_core::AgentError> feed_openai(const Value& delta);
  std::expected<void, agents_core::AgentError> feed_anthropic(const Value& delta);

  std::map<std::uint32_t, Partial> partials_;
  Provider provider_;
};

}  // namespace velto::tool
