/*
 * Trims White_Space code points from both ends of UTF-8 text, decoding one at a time, and cuts a
 * trailing bracketed tag off error texts.
 */
#include "text.hpp"

#include <cstdint>

namespace velto::stt::detail {
namespace {

// Decodes the character at s[i] (valid UTF-8) and advances i.
char32_t decode(std::string_view s, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The lead byte sets the length (0xF0 and up: 4, 0xE0 and up: 3, else 2) and the mask keeps its
  // payload bits, e.g. 0xC3 keeps 0x03.
  const std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t c = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return c;
}

// The White_Space property.
bool is_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_space(decode(s, next))) break;
    begin = next;
  }
  std::size_t end = begin, i = begin;
  while (i < s.size()) {
    // end is set just past each non-space character, so trailing space is left out.
    if (!is_space(decode(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string_view without_error_tag(std::string_view what) noexcept {
  if (what.ends_with(']')) {
    // Cut only at the last " [", e.g. "x [system:24]" gives "x".
    if (const auto tag = what.rfind(" ["); tag != std::string_view::npos) return what.substr(0, tag);
  }
  return what;
}

}  // namespace velto::stt::detail
