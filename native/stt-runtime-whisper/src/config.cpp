/*
 * Picks a default thread count from the online processor count, with 4 as the fallback.
 */
#include "velto/stt-runtime-whisper/config.hpp"

#include <unistd.h>

namespace velto::stt {

std::size_t default_threads() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 4;
}

}  // namespace velto::stt
