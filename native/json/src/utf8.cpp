/*
 * Checks and writes UTF-8. utf8_sequence_at measures the multi-byte sequence at a position and
 * says whether it is complete and well-formed. The allowed range of each sequence's second byte
 * rules out overlong forms, UTF-16 surrogates and code points above U+10FFFF. valid_utf8 walks a
 * whole string with it, and append_utf8 encodes one code point.
 */
#include "velto/json/utf8.hpp"

namespace velto::json {

// Requires pos < s.size(). Returns how many bytes form a valid prefix and whether they make a full
// sequence; for "\xed\xa0\x80" the second byte 0xA0 is above hi 0x9F, so the result is {1, false}.
Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t pos) noexcept {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return {1, true};
  std::size_t n;
  // Only the second byte has a narrowed range; the third and fourth need only the 10xxxxxx
  // pattern.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // 0xC0 and 0xC1 fall to the final else, since any two-byte sequence they start would be
  // overlong.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t k = 1;
  // Stopping at the end of the string makes a truncated sequence return k < n, so it counts as
  // incomplete.
  for (; k < n && pos + k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[pos + k]);
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80;
    if (!ok) break;
  }
  return {k, k == n};
}

bool valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII bytes skip the call; every other byte must start a complete sequence.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Sequence seq = utf8_sequence_at(s, i);
    if (!seq.complete) return false;
    i += seq.length;
  }
  return true;
}

// Uses the shortest encoding for cp: for example 0xE9 becomes 0xC3 (0xC0 | 0xE9 >> 6) and 0xA9
// (0x80 | 0x29).
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace velto::json
