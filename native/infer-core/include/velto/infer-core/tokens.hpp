#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto_infer_core::tokens {

// Token counts of one model call.
struct TokenUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_tokens = 0;

  // input + output, computed in 64 bits so it never wraps.
  std::uint64_t total() const noexcept {
    return std::uint64_t{input_tokens} + std::uint64_t{output_tokens};
  }
  // "TokenUsage { input_tokens: 10, output_tokens: 5, reasoning_tokens: 0, cached_tokens: 2 }"
  std::string debug_string() const;
};

// "TokenUsage(input=10, output=5, reasoning=0, cached=2)"
std::string repr(const TokenUsage& usage);

// Why a model call ended.
enum class FinishReason : std::uint8_t { Stop, Length, ToolCalls, ContentFilter, Error };

// "stop", "length", "tool_calls", "content_filter", "error".
std::string_view name(FinishReason reason) noexcept;
// Exact, case-sensitive inverse of name().
std::optional<FinishReason> finish_reason_from_name(std::string_view name) noexcept;

}  // namespace velto_infer_core::tokens
