/*
 * Decides which failures a call may retry and how long to wait before each retry, and provides the
 * logging and sleeping steps a retry loop needs. A rate-limited error waits exactly as long as the
 * service asked. Any other error waits initial_backoff_ms times multiplier to the power attempt−1,
 * capped at max_backoff_ms.
 */
#include "velto/stt-remote-core/retry.hpp"

#include <cmath>
#include <string>

#include "velto/log/log.hpp"

namespace velto::stt {

// Transport failures, rate limits and 5xx rejections count as retryable; any other kind or status
// does not.
bool is_transient(const SttError& error) {
  switch (error.kind()) {
    case SttError::Kind::transport:
    case SttError::Kind::rate_limited: return true;
    case SttError::Kind::backend_rejected: return error.status() >= 500 && error.status() <= 599;
    default: return false;
  }
}

std::uint64_t backoff_ms(const RetryPolicy& policy, std::uint32_t attempt, const SttError& error) {
  if (error.kind() == SttError::Kind::rate_limited) return error.retry_after_ms();
  // With initial 100, multiplier 2 and attempt 3: 100 × 2² = 400 ms; attempt 1 gives the initial
  // value.
  const double raw = static_cast<double>(policy.initial_backoff_ms) *
                     std::pow(static_cast<double>(policy.multiplier), static_cast<double>(attempt) - 1.0);
  const double capped = std::fmin(raw, static_cast<double>(policy.max_backoff_ms));
  // The negated test also sends a NaN result to zero.
  if (!(capped > 0)) return 0;  // negative or zero
  // 2^64 is the first double that does not fit.
  if (capped >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(capped);
}

namespace retry_detail {

void log_backoff(std::uint32_t attempt, std::uint64_t wait_ms, const SttError& error) {
  // Skips formatting the fields when debug output is off.
  if (!log::enabled(log::Level::debug)) return;
  log::emit(log::Level::debug, "velto_agents_stt_remote_core::retry_",
            "stt retry: transient error, backing off",
            {{"attempt", std::to_string(attempt)},
             {"backoff_ms", std::to_string(wait_ms)},
             {"error", error.to_string()}});
}

boost::asio::awaitable<void> sleep_ms(std::uint64_t ms) {
  // About 31 years: far beyond any real wait, and small enough that the
  // timer's deadline in nanoseconds cannot overflow.
  constexpr std::uint64_t kLongest = 1'000'000'000'000ULL;
  co_await rt::sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kLongest))));
}

}  // namespace retry_detail
}  // namespace velto::stt
