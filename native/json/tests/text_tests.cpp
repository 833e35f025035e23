/*
 * Tests three text helpers: inspecting the UTF-8 sequence at an offset, checking whole texts for
 * valid UTF-8, and appending a quoted debug form of a text. Each case shows the failing input, so
 * a single broken case is easy to find.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "velto/json/debug.hpp"
#include "velto/json/utf8.hpp"

namespace velto::json {
namespace {

using namespace std::string_view_literals;

// One expected result of utf8_sequence_at at offset 0. `length` is how many bytes the call covers,
// and `complete` says whether they form a whole valid sequence.
struct SequenceCase {
  std::string_view bytes;
  std::size_t length;
  bool complete;
};

// A truncated or broken sequence covers the bytes it had before the break, for example two bytes
// for "\xE2\x82". A sequence rejected at its lead or second byte covers one byte.
TEST(Utf8, SequenceAtStart) {
  const SequenceCase cases[] = {
      {"a", 1, true},
      {"\xC3\xA9", 2, true},
      {"\xE2\x82\xAC", 3, true},
      {"\xF0\x9F\x98\x80", 4, true},
      {"\xF4\x8F\xBF\xBF", 4, true},  // U+10FFFF
      {"\xC3", 1, false},             // truncated
      {"\xE2\x82", 2, false},
      {"\xF0\x9F\x98", 3, false},
      {"\xE2\x82x", 2, false},        // broken by a non-continuation byte
      {"\xC0\x80", 1, false},         // overlong lead
      {"\xE0\x80\x80", 1, false},     // overlong second byte
      {"\xED\xA0\x80", 1, false},     // surrogate
      {"\xF4\x90\x80\x80", 1, false}, // above U+10FFFF
      {"\xF5\x80\x80\x80", 1, false},
      {"\x80", 1, false},             // stray continuation
      {"\xFF", 1, false},
  };
  for (const auto& c : cases) {
    const Utf8Sequence seq = utf8_sequence_at(c.bytes, 0);
    EXPECT_EQ(seq.length, c.length) << testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(seq.complete, c.complete) << testing::PrintToString(std::string(c.bytes));
  }
  // Offset 2 skips "ab", so the call reads the three-byte sequence that follows.
  EXPECT_EQ(utf8_sequence_at("ab\xE2\x82\xAC", 2).length, 3u);
  EXPECT_EQ(utf8_sequence_at("ab\xE2\x82", 2).length, 2u);  // never reads past the end
}

TEST(Utf8, WholeText) {
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(valid_utf8("plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"));
  // The sv literal keeps the bytes after the embedded NUL. A plain pointer turned into a
  // string_view would stop at the NUL.
  EXPECT_TRUE(valid_utf8("nul \0 inside"sv));
  for (std::string_view bad : {"a\xC3"sv, "\xED\xBF\xBF"sv, "x\xF4\x90\x80\x80"sv, "\xE0\x9F\xBF"sv, "\x80"sv}) {
    EXPECT_FALSE(valid_utf8(bad)) << testing::PrintToString(std::string(bad));
  }
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain \xC3\xA9", "\"plain \xC3\xA9\""},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\n\r\t\0"sv, R"("\n\r\t\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
  };
  for (const auto& [text, quoted] : cases) {
    std::string out = "x=";
    append_debug_quoted(out, text);
    EXPECT_EQ(out, "x=" + std::string(quoted));
  }
}

}  // namespace
}  // namespace velto::json
