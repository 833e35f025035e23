/*
 * Tests TokenUsage's total and its two texts, and the exact two-way name mapping of FinishReason.
 */
#include <gtest/gtest.h>

#include <limits>

#include "velto/infer-core/tokens.hpp"

namespace velto_infer_core::tokens {
namespace {

TEST(TokenUsage, TotalIsInputPlusOutputWithoutWrapping) {
  EXPECT_EQ((TokenUsage{}.total()), 0u);
  // 7 + 3 = 10; the reasoning count of 100 and cached count of 50 are not part of the total.
  EXPECT_EQ((TokenUsage{7, 3, 100, 50}.total()), 10u);
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // 4294967295 * 2 = 8589934590, which would wrap in 32 bits; the 64-bit sum keeps it exact.
  EXPECT_EQ((TokenUsage{kMax, kMax, 0, 0}.total()), 8589934590u);
}

TEST(TokenUsage, Texts) {
  const TokenUsage usage{10, 5, 0, 2};
  EXPECT_EQ(usage.debug_string(),
            "TokenUsage { input_tokens: 10, output_tokens: 5, reasoning_tokens: 0, "
            "cached_tokens: 2 }");
  EXPECT_EQ(repr(usage), "TokenUsage(input=10, output=5, reasoning=0, cached=2)");
  EXPECT_EQ(repr(TokenUsage{}), "TokenUsage(input=0, output=0, reasoning=0, cached=0)");
  // The largest uint32 is printed in full in the repr.
  EXPECT_EQ(repr(TokenUsage{4294967295u, 1, 2, 3}),
            "TokenUsage(input=4294967295, output=1, reasoning=2, cached=3)");
}

TEST(FinishReason, NamesRoundTripExactly) {
  const std::pair<FinishReason, std::string_view> table[] = {
      {FinishReason::Stop, "stop"},
      {FinishReason::Length, "length"},
      {FinishReason::ToolCalls, "tool_calls"},
      {FinishReason::ContentFilter, "content_filter"},
      {FinishReason::Error, "error"},
  };
  for (const auto& [reason, text] : table) {
    EXPECT_EQ(name(reason), text);
    EXPECT_EQ(finish_reason_from_name(text), reason);
  }
  // Names are lowercase with underscores, so a hyphen, a different case, padding, a truncated name
  // or an extended name must all fail.
  for (std::string_view bad : {"Stop", "tool-calls", "TOOL_CALLS", " stop", "stop ", "", "sto",
                               "stopp", "content"}) {
    EXPECT_EQ(finish_reason_from_name(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace velto_infer_core::tokens
