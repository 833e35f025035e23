// Base64 in both directions, lenient when decoding.
#include "velto/stt-remote-core/base64.hpp"

#include <algorithm>
#include <array>

namespace velto::stt {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}
constexpr auto kValues = make_values();

bool skipped(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

void base64_append(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t start = out.size();
  // Four output characters per started group of three bytes, so 4 bytes give (4+2)/3*4 = 8
  // characters.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits; each 6-bit slice, from the top down, picks one alphabet
    // character.
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  // One or two bytes are left over. One byte gives two characters and "==". Two bytes give three
  // characters and "=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, ShortGroup short_group) {
  std::vector<std::uint8_t> out;
  // Room for every full group plus one short group, so a text without whitespace needs no
  // reallocation.
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int count = 0;  // characters in the current group
  int pads = 0;   // "=" in the current group
  auto flush = [&](int places) {
    // `places` characters were read; the rest of the group counts as zeros.
    acc <<= 6 * (4 - places);
    // Each "=" in the group drops one byte: none gives 3, one gives 2, two or more give 1.
    int n = pads == 0 ? 3 : (pads == 1 ? 2 : 1);
    // With as_padding, a short group yields places - 1 - pads bytes: 2 characters give 1 byte, 3
    // give 2, and 1 gives none. Otherwise the group is filled with zeros and yields bytes as a
    // full group would.
    if (places < 4 && short_group == ShortGroup::as_padding) n = std::max(0, places - 1 - pads);
    if (n >= 1) out.push_back(static_cast<std::uint8_t>(acc >> 16));
    if (n >= 2) out.push_back(static_cast<std::uint8_t>(acc >> 8));
    if (n >= 3) out.push_back(static_cast<std::uint8_t>(acc));
    acc = 0;
    count = 0;
    pads = 0;
  };
  for (const char c : text) {
    if (skipped(c)) continue;
    std::uint32_t value;
    // "=" is accepted anywhere in a group, as six zero bits that also count toward its length.
    if (c == '=') {
      value = 0;
      ++pads;
    } else {
      const std::int8_t v = kValues[static_cast<unsigned char>(c)];
      if (v < 0) return std::nullopt;
      value = static_cast<std::uint32_t>(v);
    }
    acc = (acc << 6) | value;
    if (++count == 4) flush(4);
  }
  // A final group of 1 to 3 characters still yields bytes rather than failing.
  if (count > 0) flush(count);
  return out;
}

}  // namespace velto::stt
