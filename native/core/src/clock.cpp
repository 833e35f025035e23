/*
 * Reads the system clock and floors it to whole milliseconds since the epoch.
 */
#include "velto/core/clock.hpp"

#include <chrono>

namespace agents_core {

std::int64_t now_ms() noexcept {
  using namespace std::chrono;
  return floor<milliseconds>(system_clock::now()).time_since_epoch().count();
}

}  // namespace agents_core
