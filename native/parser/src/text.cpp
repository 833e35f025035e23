/*
 * Recognizes white space by bytes: the ASCII controls 0x09 to 0x0D, the space, and the multi-byte
 * entries of kMultiByteSpaces. trim and lines are built on these checks. space_at and space_before
 * measure one white-space character starting at a position or ending before it, and return its
 * byte length or 0. space_prefix_at lets a streaming reader know that the tail may still grow into
 * one.
 */
#include "velto/parser/text.hpp"

namespace velto::parser {
namespace {

// The multi-byte White_Space characters in UTF-8.
constexpr std::string_view kMultiByteSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool ascii_space(unsigned char c) noexcept { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

}  // namespace

std::size_t space_at(std::string_view s, std::size_t pos) noexcept {
  if (pos >= s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[pos]);
  if (ascii_space(c)) return 1;
  // Every table entry starts with a byte from 0xC2 to 0xE3, so any other lead byte skips the
  // search.
  if (c < 0xC2 || c > 0xE3) return 0;
  const std::string_view rest = s.substr(pos);
  for (std::string_view ws : kMultiByteSpaces) {
    if (rest.starts_with(ws)) return ws.size();
  }
  return 0;
}

bool space_prefix_at(std::string_view s, std::size_t pos) noexcept {
  if (pos >= s.size()) return false;
  const std::string_view rest = s.substr(pos);
  for (std::string_view ws : kMultiByteSpaces) {
    // The remainder runs to the end of s, so this can be true only for a cut-short entry at the
    // tail.
    if (rest.size() < ws.size() && ws.starts_with(rest)) return true;
  }
  return false;
}

std::size_t space_before(std::string_view s, std::size_t end) noexcept {
  if (end == 0 || end > s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[end - 1]);
  if (ascii_space(c)) return 1;
  // Every table entry ends in a continuation byte from 0x80 to 0xBF.
  if (c < 0x80 || c > 0xBF) return 0;
  const std::string_view head = s.substr(0, end);
  for (std::string_view ws : kMultiByteSpaces) {
    if (head.ends_with(ws)) return ws.size();
  }
  return 0;
}

std::string_view trim(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (std::size_t n = space_at(s, begin)) begin += n;
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t n = space_before(s, end);
    // The guard stops the backward walk from taking bytes the forward walk already stripped, so
    // end never passes begin.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t lf = s.find('\n', start);
    if (lf == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    std::size_t end = lf;
    // Only a CR right before an LF is dropped. A final CR with no LF stays, and a final LF adds no
    // empty line.
    if (end > start && s[end - 1] == '\r') --end;
    out.push_back(s.substr(start, end - start));
    start = lf + 1;
  }
  return out;
}

}  // namespace velto::parser
