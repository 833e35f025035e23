/*
 * Tests the retry loop that re-runs a failing attempt with backoff. Fixture runs feed a scripted
 * list of results to `retry`, together with a sleeper that only records each requested wait in
 * `g_waits`. A log sink collects each retry event's attempt, backoff and error fields into
 * `events_`. Free tests check the backoff arithmetic and which errors count as transient. The last
 * test drives the real timer and cancels it.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "velto/log/log.hpp"
#include "velto/runtime/runtime.hpp"
#include "velto/stt-remote-core/retry.hpp"

namespace velto::stt {
namespace {

namespace asio = boost::asio;

// Shared by every fixture test and cleared in `SetUp`; waits from several `run` calls in one test
// accumulate in call order.
std::vector<std::uint64_t> g_waits;  // filled by the fake sleeper

// Records the wait in milliseconds and completes at once, so no test actually waits.
asio::awaitable<void> record_sleep(std::uint64_t ms) {
  g_waits.push_back(ms);
  co_return;
}

struct Event {
  std::string attempt, backoff_ms, error;
};

// Captures the retry log events for the length of a test.
class RetryFixture : public ::testing::Test {
 protected:
  std::mutex mutex_;
  std::vector<Event> events_;
  void SetUp() override {
    g_waits.clear();
    // Each event must be the retry debug message with exactly three fields, taken as attempt,
    // backoff and error, in that order.
    log::set_sink([this](const log::Event& e) {
      ASSERT_EQ(e.level, log::Level::debug);
      ASSERT_EQ(e.target, "velto_agents_stt_remote_core::retry_");
      ASSERT_EQ(e.message, "stt retry: transient error, backing off");
      ASSERT_EQ(e.fields.size(), 3u);
      std::lock_guard lock(mutex_);
      events_.push_back({e.fields[0].value, e.fields[1].value, e.fields[2].value});
    });
  }
  // Resetting the sink keeps later tests from logging into this destroyed fixture.
  void TearDown() override { log::set_sink({}); }

  // Runs retry over scripted attempt results; returns the result and the number of calls.
  std::pair<Result<int>, int> run(RetryPolicy policy, std::vector<Result<int>> script,
                                  std::uint64_t longest_wait_ms = kDefaultLongestRateLimitWaitMs) {
    int calls = 0;
    auto op = [&]() -> asio::awaitable<Result<int>> {
      // `at` throws once retry asks for more attempts than the script holds, so an extra attempt
      // fails the test instead of reading past the end.
      Result<int> r = script.at(static_cast<std::size_t>(calls));
      ++calls;
      co_return r;
    };
    // Drives the coroutine to completion on the runtime, with `record_sleep` as the sleeper and
    // `longest_wait_ms` as the bound on a rate-limit wait.
    Result<int> r = rt::block_on(retry(policy, op, &record_sleep, longest_wait_ms));
    return {std::move(r), calls};
  }
};

TEST_F(RetryFixture, TransientFailuresBackOffThenSucceed) {
  auto [r, calls] = run(RetryPolicy{}, {std::unexpected(SttError::backend_rejected(503, "busy")),
                                        std::unexpected(SttError::transport("reset")), 7});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(calls, 3);
  // Default schedule: 250 ms after the first failure, doubled to 500 after the second.
  EXPECT_EQ(g_waits, (std::vector<std::uint64_t>{250, 500}));
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].attempt, "1");
  EXPECT_EQ(events_[0].backoff_ms, "250");
  EXPECT_EQ(events_[0].error, "backend rejected request (503): busy");
  EXPECT_EQ(events_[1].attempt, "2");
  EXPECT_EQ(events_[1].backoff_ms, "500");
  EXPECT_EQ(events_[1].error, "transport error: reset");
}

TEST_F(RetryFixture, NonTransientAndLastAttemptReturnAtOnce) {
  auto [r404, calls404] = run(RetryPolicy{}, {std::unexpected(SttError::backend_rejected(404, "no"))});
  EXPECT_EQ(r404.error(), SttError::backend_rejected(404, "no"));
  EXPECT_EQ(calls404, 1);
  auto [auth, calls_auth] = run(RetryPolicy{}, {std::unexpected(SttError::authentication())});
  EXPECT_EQ(auth.error(), SttError::authentication());
  EXPECT_EQ(calls_auth, 1);
  auto [one, calls_one] =
      run(RetryPolicy{.max_attempts = 1}, {std::unexpected(SttError::transport("x"))});
  EXPECT_EQ(one.error(), SttError::transport("x"));
  EXPECT_EQ(calls_one, 1);
  // Covers all three runs above: none of them slept or logged.
  EXPECT_TRUE(g_waits.empty());
  EXPECT_TRUE(events_.empty());

  // Three transient failures under the default policy: the third result comes back without a
  // further wait, so the default allows three attempts.
  auto [last, calls_last] = run(RetryPolicy{}, {std::unexpected(SttError::transport("a")),
                                                std::unexpected(SttError::transport("b")),
                                                std::unexpected(SttError::backend_rejected(500, "c"))});
  EXPECT_EQ(last.error(), SttError::backend_rejected(500, "c"));
  EXPECT_EQ(calls_last, 3);
}

TEST_F(RetryFixture, RateLimitWaitIsNotCapped) {
  // The service's 2000 ms is slept even though it exceeds `max_backoff_ms` of 100.
  auto [r, calls] = run(RetryPolicy{.max_backoff_ms = 100},
                        {std::unexpected(SttError::rate_limited(2000)), 1});
  EXPECT_TRUE(r);
  EXPECT_EQ(g_waits, (std::vector<std::uint64_t>{2000}));
}

// A service asking for a wait longer than the caller's bound (the client's
// whole-request limit, two minutes by default) gets its error back at once,
// with its wait; a wait up to the bound is slept as asked.
TEST_F(RetryFixture, RateLimitBeyondTheLongestWaitReturnsAtOnce) {
  auto [huge, huge_calls] = run(RetryPolicy{}, {std::unexpected(SttError::rate_limited(3'000'000'000'000ULL))});
  EXPECT_EQ(huge.error(), SttError::rate_limited(3'000'000'000'000ULL));
  EXPECT_EQ(huge_calls, 1);
  auto [over, over_calls] = run(RetryPolicy{}, {std::unexpected(SttError::rate_limited(5001))}, 5000);
  EXPECT_EQ(over.error(), SttError::rate_limited(5001));
  EXPECT_EQ(over_calls, 1);
  EXPECT_TRUE(g_waits.empty());
  EXPECT_TRUE(events_.empty());
  // The bound is inclusive: 5000 against a bound of 5000 is slept.
  auto [at, at_calls] = run(RetryPolicy{}, {std::unexpected(SttError::rate_limited(5000)), 1}, 5000);
  EXPECT_TRUE(at);
  EXPECT_EQ(at_calls, 2);
  auto [dflt, dflt_calls] = run(RetryPolicy{}, {std::unexpected(SttError::rate_limited(120'000)), 1});
  EXPECT_TRUE(dflt);
  // 5000 from the run with an explicit bound, then 120000 under the default bound, which is
  // therefore at least two minutes.
  EXPECT_EQ(g_waits, (std::vector<std::uint64_t>{5000, 120'000}));
}

TEST_F(RetryFixture, ZeroAttemptsNeverCalls) {
  auto [r, calls] = run(RetryPolicy{.max_attempts = 0}, {});
  EXPECT_EQ(calls, 0);
  // With no attempt made there is no error to return, so an internal error is made up.
  EXPECT_EQ(r.error(), SttError::internal("retry: exhausted with no last error"));
}

TEST(Backoff, Schedule) {
  const SttError busy = SttError::backend_rejected(503, "");
  std::vector<std::uint64_t> waits;
  // 250·2^(a−1) capped at 8000: a=6 gives exactly 8000, and a=7 (16000) is capped.
  for (std::uint32_t a = 1; a <= 7; ++a) waits.push_back(backoff_ms(RetryPolicy{.max_attempts = 8}, a, busy));
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{250, 500, 1000, 2000, 4000, 8000, 8000}));
  const RetryPolicy steep{.initial_backoff_ms = 1000, .max_backoff_ms = 8000, .multiplier = 10.0f};
  EXPECT_EQ(backoff_ms(steep, 1, busy), 1000u);
  // 1000·10 = 10000, capped to 8000.
  EXPECT_EQ(backoff_ms(steep, 2, busy), 8000u);
  // Saturating and degenerate arithmetic.
  const RetryPolicy huge{.initial_backoff_ms = UINT64_MAX, .max_backoff_ms = UINT64_MAX, .multiplier = 1e30f};
  // 2^64−1 times 1e30 saturates at `UINT64_MAX` instead of wrapping.
  EXPECT_EQ(backoff_ms(huge, 30, busy), UINT64_MAX);
  // 250·(−2) = −500, clamped to 0.
  EXPECT_EQ(backoff_ms(RetryPolicy{.multiplier = -2.0f}, 2, busy), 0u);
  // A NaN product loses against the cap, as a float minimum does.
  EXPECT_EQ(backoff_ms(RetryPolicy{.multiplier = std::numeric_limits<float>::quiet_NaN()}, 2, busy), 8000u);
  // A rate-limit wait is returned as the service asked for it, even at `UINT64_MAX`.
  EXPECT_EQ(backoff_ms(RetryPolicy{}, 1, SttError::rate_limited(UINT64_MAX)), UINT64_MAX);
}

TEST(Transient, Kinds) {
  EXPECT_TRUE(is_transient(SttError::transport("x")));
  EXPECT_TRUE(is_transient(SttError::rate_limited(1)));
  // Server errors 500 through 599 inclusive are transient; 499, 600 and 0 are not.
  EXPECT_TRUE(is_transient(SttError::backend_rejected(500, "")));
  EXPECT_TRUE(is_transient(SttError::backend_rejected(599, "")));
  EXPECT_FALSE(is_transient(SttError::backend_rejected(499, "")));
  EXPECT_FALSE(is_transient(SttError::backend_rejected(600, "")));
  EXPECT_FALSE(is_transient(SttError::backend_rejected(0, "")));
  EXPECT_FALSE(is_transient(SttError::io(std::string("x"))));
}

// The real timer: a huge rate-limit wait must not overflow the deadline, and
// cancelling the loop during it ends it without another attempt.
TEST(RetrySleep, HugeWaitIsCancellable) {
  // Atomic because `op` runs on the runtime while the test thread polls it.
  std::atomic<int> calls{0};
  std::promise<void> ended;
  auto op = [&]() -> asio::awaitable<Result<int>> {
    ++calls;
    co_return std::unexpected(SttError::rate_limited(UINT64_MAX));
  };
  rt::Task task = rt::spawn(
      [](auto op) -> asio::awaitable<void> { (void)co_await retry(RetryPolicy{}, op); }(op),
      [&](std::exception_ptr) { ended.set_value(); });
  while (calls.load() == 0) std::this_thread::yield();
  task.cancel();
  // The completion handler fires however the task ends, so this wait returns.
  ended.get_future().wait();
  // The cancel ended the loop without a second attempt.
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace velto::stt
