/*
 * Implements the one-shot parsers shown here: the JSON parsers share read_json, which strips a
 * code fence and turns a reader failure into a tool_invocation error, and the schema parser then
 * checks only the schema's top-level type and required keys. The YAML and list parsers split text
 * with the shared line and trim helpers, and one pretty-printer serves both write_pretty and the
 * schema instructions.
 */
#include "velto/parser/basic.hpp"

#include <cstdint>
#include <limits>

#include "velto/parser/text.hpp"

namespace velto::parser {
namespace {

constexpr std::string_view kFence = "```";

std::expected<Value, AgentError> read_json(std::string_view text) {
  auto value = velto::json::parse(strip_code_fence(text));
  if (!value) return std::unexpected(AgentError::tool_invocation("json parse: " + value.error().to_string()));
  return std::move(*value);
}

// Non-empty containers put each element on its own line at indent + 2 and close at the caller's
// indent; empty ones and scalars go to the compact writer, giving [] and {}.
void pretty(std::string& out, const Value& v, std::size_t indent) {
  if (v.is_array() && !v.empty()) {
    out += "[\n";
    bool first = true;
    for (const Value& item : v) {
      if (!first) out += ",\n";
      first = false;
      out.append(indent + 2, ' ');
      pretty(out, item, indent + 2);
    }
    out += '\n';
    out.append(indent, ' ');
    out += ']';
  } else if (v.is_object() && !v.empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      if (!first) out += ",\n";
      first = false;
      out.append(indent + 2, ' ');
      velto::json::write_string(out, key);
      out += ": ";
      pretty(out, item, indent + 2);
    }
    out += '\n';
    out.append(indent, ' ');
    out += '}';
  } else {
    velto::json::write(out, v);
  }
}

AgentError failure(const char* message) { return AgentError::tool_invocation(message); }

}  // namespace

// Example: "```json\n{}\n```" loses its first line, then its last because it trims to the fence,
// giving "{}"; a lone fence gives empty text, and without a closing fence every later line is
// kept; lines rejoin with LF.
std::string strip_code_fence(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (!trimmed.starts_with(kFence)) return std::string(trimmed);
  std::vector<std::string_view> kept = lines(trimmed);
  kept.erase(kept.begin());  // the opening fence and its language word
  if (kept.empty()) return {};
  if (trim(kept.back()) == kFence) kept.pop_back();
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out += kept[i];
  }
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  pretty(out, value, 0);
  return out;
}

std::expected<Value, AgentError> JsonParser::parse(std::string_view text) const { return read_json(text); }

std::string JsonParser::format_instructions() const { return "Respond with a single valid JSON value."; }

std::expected<Value, AgentError> JsonSchemaParser::parse(std::string_view text) const {
  auto value = read_json(text);
  if (!value) return value;
  // A non-object schema, a missing or non-string "type", or an unknown type string lets any JSON
  // value through.
  if (!schema_.is_object()) return value;
  const auto type_it = schema_.find("type");
  if (type_it == schema_.end() || !type_it->is_string()) return value;
  const std::string& type = type_it->get_ref<const std::string&>();
  const Value& v = *value;
  if (type == "string") {
    if (!v.is_string()) return std::unexpected(failure("expected string"));
  } else if (type == "integer") {
    // The value must fit int64: an unsigned value above INT64_MAX, such as 9223372036854775808,
    // fails, negatives pass, and values the reader holds as floating point fail.
    const bool fits = v.is_number_integer() &&
                      (!v.is_number_unsigned() ||
                       v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits) return std::unexpected(failure("expected integer"));
  } else if (type == "array") {
    if (!v.is_array()) return std::unexpected(failure("expected array"));
  } else if (type == "object") {
    if (!v.is_object()) return std::unexpected(failure("expected object"));
    const auto req = schema_.find("required");
    if (req != schema_.end() && req->is_array()) {
      for (const Value& entry : *req) {
        const std::string name = entry.is_string() ? entry.get<std::string>() : std::string();
        if (!v.contains(name)) {
          return std::unexpected(AgentError::tool_invocation("missing required field '" + name + "'"));
        }
      }
    }
  }
  return value;
}

std::string JsonSchemaParser::format_instructions() const {
  std::string out = "Respond with JSON matching this schema:\n```\n";
  pretty(out, schema_, 0);
  out += "\n```";
  return out;
}

// Each trimmed line splits at its first colon, so "time: 10:30" gives "10:30"; blank, '#' and
// colonless lines and empty keys are skipped, a repeated key keeps its last value, and values stay
// strings.
std::expected<Value, AgentError> YamlParser::parse(std::string_view text) const {
  Value out = Value::object();
  for (std::string_view raw : lines(text)) {
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, colon));
    if (key.empty()) continue;
    out[std::string(key)] = std::string(trim(line.substr(colon + 1)));
  }
  if (out.empty()) return std::unexpected(failure("yaml parse: no key/value pairs"));
  return out;
}

std::string YamlParser::format_instructions() const { return "Reply with one key: value pair per line."; }

// Pieces are trimmed and empty ones dropped: " a,,b , " gives ["a", "b"], and empty text gives an
// empty list.
std::expected<std::vector<std::string>, AgentError> CommaListParser::parse(std::string_view text) const {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string CommaListParser::format_instructions() const { return "Reply with a comma-separated list of values."; }

}  // namespace velto::parser
