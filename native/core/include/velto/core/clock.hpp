#pragma once

#include <cstdint>

namespace agents_core {

// UTC wall clock: milliseconds since the Unix epoch, rounded down.
std::int64_t now_ms() noexcept;

}  // namespace agents_core
