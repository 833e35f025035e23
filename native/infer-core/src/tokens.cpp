/*
 * Gives TokenUsage its two text forms, and maps FinishReason to and from its lowercase name
 * through one table indexed by the enum's value.
 */
#include "velto/infer-core/tokens.hpp"

#include <array>

namespace velto_infer_core::tokens {
namespace {

// Entries must follow the enumerator order Stop through Error, because name() indexes by the enum
// value and finish_reason_from_name turns the found index back into the enum.
constexpr std::array<std::string_view, 5> kNames = {"stop", "length", "tool_calls",
                                                     "content_filter", "error"};

}  // namespace

std::string TokenUsage::debug_string() const {
  std::string out = "TokenUsage { input_tokens: ";
  out += std::to_string(input_tokens);
  out += ", output_tokens: ";
  out += std::to_string(output_tokens);
  out += ", reasoning_tokens: ";
  out += std::to_string(reasoning_tokens);
  out += ", cached_tokens: ";
  out += std::to_string(cached_tokens);
  out += " }";
  return out;
}

std::string repr(const TokenUsage& usage) {
  std::string out = "TokenUsage(input=";
  out += std::to_string(usage.input_tokens);
  out += ", output=";
  out += std::to_string(usage.output_tokens);
  out += ", reasoning=";
  out += std::to_string(usage.reasoning_tokens);
  out += ", cached=";
  out += std::to_string(usage.cached_tokens);
  out += ')';
  return out;
}

std::string_view name(FinishReason reason) noexcept {
  // The enum value is the array index. For example, ToolCalls is 2, which gives "tool_calls".
  return kNames[static_cast<std::size_t>(reason)];
}

std::optional<FinishReason> finish_reason_from_name(std::string_view name) noexcept {
  // Linear search over the five names with a byte-exact comparison, so any difference in case,
  // spacing or length gives nullopt.
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<FinishReason>(i);
  }
  return std::nullopt;
}

}  // namespace velto_infer_core::tokens
