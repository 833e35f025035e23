/*
 * Assembles streamed tool-call fragments into complete calls. feed passes each delta to the
 * dialect handler chosen at construction. That handler finds the call's index and merges id, name
 * and argument text into the Partial stored under that index in an ordered map, and finish moves
 * every entry out in index order. OpenAI fragments append names and arguments, while Anthropic
 * block starts set them and later input_json_delta fragments append. parsed_arguments then turns
 * the raw text into JSON, treating blank text as null.
 */
#include "velto/tool/parser.hpp"

#include <string_view>

namespace velto::tool {
namespace {

using agents_core::AgentError;

// Unicode White_Space, as ordinary text trimming knows it.
bool blank(std::string_view s) {
  static constexpr std::string_view multi[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  std::size_t i = 0;
  // Every position must begin either an ASCII space or control byte from 0x09 to 0x0D, or one of
  // the multi-byte sequences; otherwise the text is not blank. An empty string is blank.
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) {
      ++i;
      continue;
    }
    bool matched = false;
    for (std::string_view ws : multi) {
      if (s.substr(i).starts_with(ws)) {
        i += ws.size();
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

// A member of `object` when it exists and has the wanted type.
const Value* member(const Value& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
const std::string* text_member(const Value& object, const char* key) {
  const Value* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}
bool non_empty_object(const Value& v) { return v.is_object() && !v.empty(); }

// A non-negative integer index, kept to its low 32 bits.
std::optional<std::uint32_t> index_of(const Value& object) {
  const Value* v = member(object, "index");
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  // Larger values wrap: 4294967297 becomes index 1. Negative numbers and floats, even 1.0, are
  // rejected.
  return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

}  // namespace

std::expected<void, AgentError> ToolCallParser::feed(const Value& delta) {
  return provider_ == Provider::OpenAi ? feed_openai(delta) : feed_anthropic(delta);
}

std::expected<void, AgentError> ToolCallParser::feed_openai(const Value& delta) {
  // A delta that is not a non-empty object, or that lacks an array tool_calls, fails. An empty
  // array succeeds and changes nothing.
  const Value* calls = non_empty_object(delta) ? member(delta, "tool_calls") : nullptr;
  if (!calls || !calls->is_array()) {
    return std::unexpected(AgentError::tool_invocation("openai: missing tool_calls"));
  }
  for (const Value& element : *calls) {
    const auto index = non_empty_object(element) ? index_of(element) : std::nullopt;
    // Elements before the failing one were already merged and stay merged.
    if (!index) return std::unexpected(AgentError::tool_invocation("openai: tool_call missing index"));
    Partial& entry = partials_[*index];
    // A later id replaces an earlier one, while name and argument fragments append: "get_" then
    // "weather" give "get_weather".
    if (const std::string* id = text_member(element, "id")) entry.id = *id;
    if (const Value* function = member(element, "function"); function && function->is_object()) {
      if (const std::string* name = text_member(*function, "name")) entry.name += *name;
      if (const std::string* args = text_member(*function, "arguments")) entry.arguments += *args;
    }
  }
  return {};
}

std::expected<void, AgentError> ToolCallParser::feed_anthropic(const Value& delta) {
  const auto index = non_empty_object(delta) ? index_of(delta) : std::nullopt;
  if (!index) return std::unexpected(AgentError::tool_invocation("anthropic: delta missing index"));
  Partial& entry = partials_[*index];
  // A tool_use start sets the id and name outright. Other block types still leave an empty entry
  // under their index, created just above.
  if (const Value* block = member(delta, "content_block"); block && non_empty_object(*block)) {
    const std::string* type = text_member(*block, "type");
    if (type && *type == "tool_use") {
      if (const std::string* id = text_member(*block, "id")) entry.id = *id;
      if (const std::string* name = text_member(*block, "name")) entry.name = *name;
      const Value* input = member(*block, "input");
      // Null or empty-object input leaves the arguments to be built from later deltas. Any other
      // input is written out as JSON text, and later partial_json fragments are appended to it.
      if (input && !input->is_null() && !(input->is_object() && input->empty())) {
        entry.arguments = velto::json::write(*input);
      }
    }
  }
  if (const Value* d = member(delta, "delta"); d && non_empty_object(*d)) {
    const std::string* type = text_member(*d, "type");
    const std::string* partial = text_member(*d, "partial_json");
    if (type && *type == "input_json_delta" && partial) entry.arguments += *partial;
  }
  return {};
}

std::vector<ParsedToolCall> ToolCallParser::finish() && {
  std::vector<ParsedToolCall> out;
  out.reserve(partials_.size());
  for (auto& [index, p] : partials_) {
    out.push_back({std::move(p.id), std::move(p.name), std::move(p.arguments)});
  }
  partials_.clear();
  return out;
}

std::expected<Value, AgentError> ParsedToolCall::parsed_arguments() const {
  if (blank(arguments)) return Value(nullptr);
  auto value = velto::json::parse(arguments);
  if (!value) return std::unexpected(AgentError::tool_invocation("tool args parse: " + value.error().to_string()));
  return std::move(*value);
}

}  // namespace velto::tool
