#include "velto/core/quoted.hpp"

#include <algorithm>
#include <cstdint>

#include "escape.hpp"

namespace agents_core {
namespace {

struct CodePointRange {
  std::uint32_t first;
  std::uint32_t last;
};

#include "unicode_tables.inc"

// upper_bound finds the first range that starts above c, so only the range before it can hold c;
// this relies on kEscapedRanges being sorted by first.
bool escaped_as_unicode(char32_t c) noexcept {
  const auto* end = std::end(kEscapedRanges);
  const auto* it = std::upper_bound(std::begin(kEscapedRanges), end, c,
                                    [](char32_t v, const CodePointRange& r) { return v < r.first; });
  return it != std::begin(kEscapedRanges) && c <= (it - 1)->last;
}

// Encodes one code point in 1 to 4 bytes, chosen by its range; for example, 0xE9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Printable ASCII that the quoted form keeps as is.
bool plain_ascii(unsigned char b) noexcept { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

}  // namespace

namespace detail {

// Reads the sequence at s[i] and advances i past it, with the lead byte giving the length. A stray
// continuation byte or a sequence running past the end yields U+FFFD and advances only one byte,
// so the following bytes are read again. For C3 A9, n is 2, the mask 0x7F >> 2 keeps 0x03, and
// (0x03 << 6) | 0x29 gives 0xE9.
char32_t decode_utf8(std::string_view s, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return U'\uFFFD';
  }
  char32_t c = n == 1 ? b0 : b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // A bad continuation byte also consumes only the lead byte.
    if ((b & 0xC0) != 0x80) {
      ++i;
      return U'\uFFFD';
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += n;
  return c;
}

// quote selects which character gets a backslash, so the same function serves double-quoted output
// here and single-quoted error text in semver.
void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\\': out += "\\\\"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
    return;
  }
  if (c < 0x80 ? !(c >= 0x20 && c < 0x7F) : escaped_as_unicode(c)) {
    static constexpr char kHex[] = "0123456789abcdef";
    char digits[8];
    int n = 0;
    do {
      digits[n++] = kHex[c & 0xF];
      c >>= 4;
    } while (c != 0);
    out += "\\u{";
    while (n > 0) out.push_back(digits[--n]);
    out.push_back('}');
    return;
  }
  append_utf8(out, c);
}

}  // namespace detail

void append_quoted(std::string& out, std::string_view utf8) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t run = i;
    while (i < utf8.size() && plain_ascii(static_cast<unsigned char>(utf8[i]))) ++i;
    out.append(utf8.data() + run, i - run);
    // Here utf8[i] is not plain ASCII, and decode_utf8 advances i past whatever it consumes.
    if (i == utf8.size()) break;
    detail::append_escaped(out, detail::decode_utf8(utf8, i), '"');
  }
  out.push_back('"');
}

std::string quoted(std::string_view utf8) {
  std::string out;
  // Reserves room for the text and the two quotes; escapes can still grow the string beyond that.
  out.reserve(utf8.size() + 2);
  append_quoted(out, utf8);
  return out;
}

}  // namespace agents_core
