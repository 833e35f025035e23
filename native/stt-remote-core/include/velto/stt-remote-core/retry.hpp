#pragma once
// One REST call under a retry policy: transient failures are tried again
// after a backoff, everything else is returned at once.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "velto/runtime/runtime.hpp"
#include "velto/stt-core/error.hpp"

namespace velto::stt {

struct RetryPolicy {
  std::uint64_t initial_backoff_ms = 250;
  std::uint64_t max_backoff_ms = 8000;
  std::uint32_t max_attempts = 3;  // calls including the first
  float multiplier = 2.0f;

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

// Transport failures, rate limits and rejections with a 5xx status.
bool is_transient(const SttError& error);

// The wait after attempt `attempt` (from 1) failed with the transient
// `error`: a rate limit's own wait, else initial × multiplier^(attempt−1)
// capped at max_backoff_ms (a NaN product gives the cap), truncated (negative
// gives 0, beyond 64 bits
// the largest value).
std::uint64_t backoff_ms(const RetryPolicy& policy, std::uint32_t attempt, const SttError& error);

namespace retry_detail {
// Emits the debug event "stt retry: transient error, backing off".
void log_backoff(std::uint32_t attempt, std::uint64_t wait_ms, const SttError& error);
// The runtime timer, with the wait clamped so the deadline cannot overflow.
boost::asio::awaitable<void> sleep_ms(std::uint64_t ms);

template <class T>
struct result_value;
template <class T>
struct result_value<Result<T>> {
  using type = T;
};
}  // namespace retry_detail

using RetrySleeper = boost::asio::awaitable<void> (*)(std::uint64_t ms);

// The longest rate-limit wait slept through when the caller names none: two
// minutes, the default whole-request limit.
inline constexpr std::uint64_t kDefaultLongestRateLimitWaitMs = 120'000;

// Runs `operation` (a callable giving a new awaitable Result<T> per call, one
// attempt each) under `policy` and returns the first value, or the failure
// that ended the loop. `sleep` waits between attempts (tests may replace it).
// A rate limit asking for a longer wait than `longest_rate_limit_wait_ms` is
// returned at once, carrying the service's wait: the caller decides whether
// to wait that long.
template <class Op, class R = typename std::invoke_result_t<Op&>::value_type>
boost::asio::awaitable<R> retry(RetryPolicy policy, Op operation,
                                RetrySleeper sleep = &retry_detail::sleep_ms,
                                std::uint64_t longest_rate_limit_wait_ms = kDefaultLongestRateLimitWaitMs) {
  std::optional<SttError> last;
  for (std::uint32_t attempt = 1; attempt <= policy.max_attempts && attempt != 0; ++attempt) {
    R result = co_await operation();
    if (result) co_return result;
    SttError error = std::move(result.error());
    if (!is_transient(error) || attempt == policy.max_attempts) co_return std::unexpected(std::move(error));
    if (error.kind() == SttError::Kind::rate_limited && error.retry_after_ms() > longest_rate_limit_wait_ms) {
      co_return std::unexpected(std::move(error));
    }
    const std::uint64_t wait = backoff_ms(policy, attempt, error);
    retry_detail::log_backoff(attempt, wait, error);
    last = std::move(error);
    co_await sleep(wait);
  }
  if (last) co_return std::unexpected(std::move(*last));
  co_return std::unexpected(SttError::internal("retry: exhausted with no last error"));
}

}  // namespace velto::stt
