#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "velto/core/error.hpp"

namespace agents_core {

// Plain counters that only count down what their holder reports as spent.
// A refused spend changes nothing and returns BudgetExceeded naming the
// budget ("tokens", "time", "money", "iterations").

// remaining + reserved never grows: only consume lowers it.
struct TokenBudget {
  std::uint32_t remaining = 0;
  std::uint32_t reserved = 0;

  std::expected<void, AgentError> consume(std::uint32_t n) noexcept;
  // Moves n from remaining to reserved.
  std::expected<void, AgentError> reserve(std::uint32_t n) noexcept;
  // Moves min(n, reserved) back to remaining.
  void release(std::uint32_t n) noexcept;
  // The remaining tokens of each of n equal children (rounded down); 0 when n is 0.
  std::uint32_t split_share(std::uint32_t n) const noexcept { return n == 0 ? 0 : remaining / n; }
};

struct TimeBudget {
  std::uint64_t remaining_ms = 0;

  std::expected<void, AgentError> consume_ms(std::uint64_t ms) noexcept;
};

struct MoneyBudget {
  std::uint64_t remaining_micro_usd = 0;

  // usd * 1e6 in double, truncated toward zero and saturated: NaN and
  // negatives give 0, 2^64 and above (infinity too) give the u64 maximum.
  // Base-2 products can land one micro-dollar low (1.005 -> 1004999).
  static MoneyBudget from_usd(double usd) noexcept;

  std::expected<void, AgentError> consume_micro(std::uint64_t micro) noexcept;
  double remaining_usd() const noexcept {
    return static_cast<double>(remaining_micro_usd) / 1000000.0;
  }
};

struct IterationBudget {
  std::uint32_t remaining = 0;

  std::expected<void, AgentError> consume_one() noexcept;
};

// "TokenBudget(remaining=R, reserved=S)"
std::string repr(const TokenBudget& b);
// "TimeBudget(remaining_ms=N)"
std::string repr(const TimeBudget& b);
// "MoneyBudget(remaining_usd=1.500000)": six decimals, rounded to nearest.
std::string repr(const MoneyBudget& b);
// "IterationBudget(remaining=N)"
std::string repr(const IterationBudget& b);

}  // namespace agents_core
