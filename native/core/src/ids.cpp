/*
 * Generates random version-4 UUIDs as 36 characters of lowercase hex with dashes, built from 16
 * bytes read with getentropy; if no bytes can be read, it throws std::runtime_error carrying the
 * errno message.
 */
#include "velto/core/ids.hpp"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace agents_core {
namespace detail {

// Writes exactly 36 characters and no terminator, so out needs room for 36.
void write_uuid_v4(char* out) {
  unsigned char b[16];
  if (::getentropy(b, sizeof b) != 0) {
    throw std::runtime_error("could not retrieve random bytes for uuid: " +
                             std::error_code(errno, std::generic_category()).message());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    *out++ = kHex[b[i] >> 4];
    *out++ = kHex[b[i] & 0x0F];
  }
}

}  // namespace detail

std::string uuid_v4() {
  std::string out(36, '\0');
  detail::write_uuid_v4(out.data());
  return out;
}

}  // namespace agents_core
