/*
 * Unit tests for the budget types. Consuming or reserving more than remains fails with
 * BudgetExceeded, with a detail naming the budget, and leaves the state unchanged. The tests also
 * cover release capping at what is reserved, split_share's integer share, MoneyBudget::from_usd
 * truncating and saturating, and the repr texts at zero and at the maximum values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velto/core/budget.hpp"

namespace agents_core {
namespace {

// ASSERT_FALSE here returns only from this helper, not from the calling test, which then carries
// on.
void expect_exceeded(const std::expected<void, AgentError>& r, const char* budget) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AgentError::Kind::BudgetExceeded);
  EXPECT_EQ(r.error().detail(), budget);
}

TEST(TokenBudget, ConsumeUpToWhatRemains) {
  TokenBudget b{100, 0};
  // Consuming 0 succeeds even when nothing remains, as checked again after the budget reaches 0.
  EXPECT_TRUE(b.consume(0));
  EXPECT_TRUE(b.consume(100));
  EXPECT_EQ(b.remaining, 0u);
  expect_exceeded(b.consume(1), "tokens");
  EXPECT_EQ(b.remaining, 0u);
  EXPECT_TRUE(b.consume(0));
  EXPECT_EQ(repr(b), "TokenBudget(remaining=0, reserved=0)");
}

TEST(TokenBudget, ReserveAndRelease) {
  TokenBudget b{100, 0};
  EXPECT_TRUE(b.reserve(30));
  EXPECT_EQ(repr(b), "TokenBudget(remaining=70, reserved=30)");
  expect_exceeded(b.reserve(71), "tokens");
  EXPECT_EQ(repr(b), "TokenBudget(remaining=70, reserved=30)");
  b.release(50);  // only what is reserved comes back
  EXPECT_EQ(repr(b), "TokenBudget(remaining=100, reserved=0)");
  expect_exceeded(b.reserve(101), "tokens");
  EXPECT_EQ(repr(b), "TokenBudget(remaining=100, reserved=0)");
}

// After the first release returns all of kMax, the second finds nothing reserved, so remaining
// stays at kMax without wrapping.
TEST(TokenBudget, TotalNeverGrowsAtTheLimits) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  TokenBudget b{kMax, 0};
  EXPECT_TRUE(b.reserve(kMax));
  b.release(kMax);
  b.release(kMax);
  EXPECT_EQ(b.remaining, kMax);
  EXPECT_EQ(b.reserved, 0u);
  EXPECT_EQ(repr(b), "TokenBudget(remaining=4294967295, reserved=0)");
}

// Only remaining is divided: 100 / 3 = 33 and 100 / 200 = 0, while 0 parties gives 0 instead of
// dividing by zero.
TEST(TokenBudget, SplitShare) {
  const TokenBudget b{100, 40};
  EXPECT_EQ(b.split_share(3), 33u);
  EXPECT_EQ(b.split_share(200), 0u);
  EXPECT_EQ(b.split_share(1), 100u);  // reserved tokens are not shared out
  EXPECT_EQ(b.split_share(0), 0u);
}

TEST(TimeBudget, ConsumeMs) {
  TimeBudget b{5};
  expect_exceeded(b.consume_ms(6), "time");
  EXPECT_EQ(b.remaining_ms, 5u);
  EXPECT_TRUE(b.consume_ms(5));
  EXPECT_EQ(repr(b), "TimeBudget(remaining_ms=0)");
  EXPECT_EQ(repr(TimeBudget{18446744073709551615u}),
            "TimeBudget(remaining_ms=18446744073709551615)");
}

TEST(IterationBudget, ConsumeOne) {
  IterationBudget b{2};
  EXPECT_TRUE(b.consume_one());
  EXPECT_TRUE(b.consume_one());
  expect_exceeded(b.consume_one(), "iterations");
  EXPECT_EQ(repr(b), "IterationBudget(remaining=0)");
}

TEST(MoneyBudget, FromUsdTruncatesAndSaturates) {
  struct Case {
    double usd;
    std::uint64_t micro;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The expected values truncate the double product toward zero. 1.005 and 8.2 are stored just
  // below their decimal values, so each loses one micro-dollar. Negatives, -0.0, NaN and -inf give
  // 0; +inf and products reaching 2^64 give the maximum, and 2^53 / 10^6 converts exactly.
  const Case cases[] = {
      {1.005, 1004999},
      {8.2, 8199999},
      {0.1, 100000},
      {1.1, 1100000},
      {19.99, 19990000},
      {1.5, 1500000},
      {0.0, 0},
      {-0.0, 0},
      {0.0000009, 0},
      {-3.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {std::numeric_limits<double>::infinity(), kMax},
      {18446744073709.551616, kMax},  // product rounds to 2^64
      {1e300, kMax},
      {9007199254.740992, 9007199254740992},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MoneyBudget::from_usd(c.usd).remaining_micro_usd, c.micro) << c.usd;
  }
}

TEST(MoneyBudget, ConsumeAndRepr) {
  MoneyBudget b = MoneyBudget::from_usd(1.5);
  EXPECT_EQ(repr(b), "MoneyBudget(remaining_usd=1.500000)");
  EXPECT_DOUBLE_EQ(b.remaining_usd(), 1.5);
  expect_exceeded(b.consume_micro(1500001), "money");
  EXPECT_EQ(b.remaining_micro_usd, 1500000u);
  EXPECT_TRUE(b.consume_micro(1500000));
  EXPECT_EQ(repr(b), "MoneyBudget(remaining_usd=0.000000)");
  EXPECT_EQ(repr(MoneyBudget{1004999}), "MoneyBudget(remaining_usd=1.004999)");
  // The expected text is not the exact 18446744073709.551615, which matches an amount that passes
  // through double precision.
  EXPECT_EQ(repr(MoneyBudget{18446744073709551615u}),
            "MoneyBudget(remaining_usd=18446744073709.550781)");
}

}  // namespace
}  // namespace agents_core
