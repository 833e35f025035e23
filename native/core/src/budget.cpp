/*
 * Implements the budget counters. Each consume checks before subtracting, so a refusal leaves the
 * counter unchanged and returns BudgetExceeded with the budget's literal name. reserve and release
 * move tokens between remaining and reserved. from_usd converts dollars to micro-dollars with
 * saturation, and the repr functions format the counters.
 */
#include "velto/core/budget.hpp"

#include <cstdio>
#include <limits>

namespace agents_core {

std::expected<void, AgentError> TokenBudget::consume(std::uint32_t n) noexcept {
  if (n > remaining) return std::unexpected(AgentError::budget_exceeded("tokens"));
  remaining -= n;
  return {};
}

std::expected<void, AgentError> TokenBudget::reserve(std::uint32_t n) noexcept {
  if (n > remaining) return std::unexpected(AgentError::budget_exceeded("tokens"));
  remaining -= n;
  reserved += n;
  return {};
}

void TokenBudget::release(std::uint32_t n) noexcept {
  // Clamping keeps reserved from wrapping: with 3 reserved, release(5) moves only 3.
  const std::uint32_t m = n < reserved ? n : reserved;
  reserved -= m;
  remaining += m;
}

std::expected<void, AgentError> TimeBudget::consume_ms(std::uint64_t ms) noexcept {
  if (ms > remaining_ms) return std::unexpected(AgentError::budget_exceeded("time"));
  remaining_ms -= ms;
  return {};
}

MoneyBudget MoneyBudget::from_usd(double usd) noexcept {
  const double micro = usd * 1000000.0;
  // Written as a negated comparison so that NaN, for which every comparison is false, also lands
  // here.
  if (!(micro > 0.0)) return {0};  // NaN, zero and negatives
  // 2^64 is exactly representable as a double; casting a value at or above it to u64 would be
  // undefined, so it saturates instead.
  if (micro >= 18446744073709551616.0) return {std::numeric_limits<std::uint64_t>::max()};
  // The cast truncates toward zero; for example, 1.5 usd gives 1500000.
  return {static_cast<std::uint64_t>(micro)};
}

std::expected<void, AgentError> MoneyBudget::consume_micro(std::uint64_t micro) noexcept {
  if (micro > remaining_micro_usd) return std::unexpected(AgentError::budget_exceeded("money"));
  remaining_micro_usd -= micro;
  return {};
}

std::expected<void, AgentError> IterationBudget::consume_one() noexcept {
  if (remaining == 0) return std::unexpected(AgentError::budget_exceeded("iterations"));
  --remaining;
  return {};
}

std::string repr(const TokenBudget& b) {
  return "TokenBudget(remaining=" + std::to_string(b.remaining) +
         ", reserved=" + std::to_string(b.reserved) + ")";
}

std::string repr(const TimeBudget& b) {
  return "TimeBudget(remaining_ms=" + std::to_string(b.remaining_ms) + ")";
}

std::string repr(const MoneyBudget& b) {
  char buf[64];
  // The largest value, u64 max / 1e6, has 14 integer digits, so with the prefix and six decimals
  // the text stays well under 64 bytes.
  std::snprintf(buf, sizeof buf, "MoneyBudget(remaining_usd=%.6f)", b.remaining_usd());
  return buf;
}

std::string repr(const IterationBudget& b) {
  return "IterationBudget(remaining=" + std::to_string(b.remaining) + ")";
}

}  // namespace agents_core
