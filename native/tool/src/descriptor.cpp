/*
 * Builds the empty object schema and maps Provider values to and from names. name gives
 * "anthropic" for every value other than OpenAi, and an unknown name yields nullopt.
 */
#include "velto/tool/descriptor.hpp"

namespace velto::tool {

ToolSchema ToolSchema::empty_object() {
  Value v = Value::object();
  v["properties"] = Value::object();
  v["type"] = "object";
  return ToolSchema{std::move(v)};
}

std::string_view name(Provider provider) noexcept {
  return provider == Provider::OpenAi ? "openai" : "anthropic";
}

std::optional<Provider> provider_from_name(std::string_view name) noexcept {
  if (name == "openai" || name == "open_ai") return Provider::OpenAi;
  if (name == "anthropic") return Provider::Anthropic;
  return std::nullopt;
}

}  // namespace velto::tool
