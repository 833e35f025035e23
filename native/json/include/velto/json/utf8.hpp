#pragma once
// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velto::json {

// The UTF-8 sequence starting at s[pos] (pos < s.size()).
struct Utf8Sequence {
  // Bytes of the longest well-formed prefix of a character: the whole
  // character when `complete`, otherwise at least 1 (a byte that cannot
  // start a character stands alone).
  std::size_t length;
  bool complete;
};

Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t pos) noexcept;

bool valid_utf8(std::string_view s) noexcept;

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace velto::json
