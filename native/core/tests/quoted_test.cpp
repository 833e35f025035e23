#include <gtest/gtest.h>

#include <string>

#include "velto/core/quoted.hpp"

namespace agents_core {
namespace {

struct QuotedCase {
  std::string in;
  std::string out;
};

class Quoted : public ::testing::TestWithParam<QuotedCase> {};

// Each table row runs as its own test instance, so a failure names the row that broke.
TEST_P(Quoted, Form) { EXPECT_EQ(agents_core::quoted(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Table, Quoted,
    ::testing::Values(
        QuotedCase{"", R"("")"},
        QuotedCase{"agent-1", R"("agent-1")"},
        QuotedCase{"say \"hi\"\\now", R"("say \"hi\"\\now")"},
        QuotedCase{"it's", R"("it's")"},
        QuotedCase{"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")"},
        QuotedCase{std::string("a\0b", 3), R"("a\0b")"},
        QuotedCase{"\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")"},
        QuotedCase{"\x7f", R"("\u{7f}")"},                       // DEL
        QuotedCase{"a\xc2\x85z", R"("a\u{85}z")"},               // C1 control
        QuotedCase{"no\xc2\xa0" "break", R"("no\u{a0}break")"},  // NBSP (Zs)
        QuotedCase{"soft\xc2\xadhyphen", R"("soft\u{ad}hyphen")"},
        QuotedCase{"e\xcc\x81", R"("e\u{301}")"},                // combining acute
        QuotedCase{"\xcc\x80\xcd\xaf\xcd\xb0", "\"\\u{300}\\u{36f}\xcd\xb0\""},
        QuotedCase{"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // precomposed accents
        QuotedCase{"a\xe2\x80\x8d" "b", R"("a\u{200d}b")"},      // ZWJ (Cf)
        QuotedCase{"a\xe2\x80\x8c" "b", R"("a\u{200c}b")"},      // ZWNJ
        QuotedCase{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
        QuotedCase{"\xe2\x9d\xa4\xef\xb8\x8f", "\"\xe2\x9d\xa4\\u{fe0f}\""},  // variation selector
        QuotedCase{"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},
        QuotedCase{"\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},  // Zl, Zp
        QuotedCase{"\xe3\x80\x80", R"("\u{3000}")"},             // ideographic space
        QuotedCase{"\xef\xbb\xbf", R"("\u{feff}")"},             // BOM (Cf)
        QuotedCase{"\xee\x80\x80", R"("\u{e000}")"},             // private use
        QuotedCase{"\xcd\xb8", R"("\u{378}")"},                  // unassigned
        QuotedCase{"\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},
        QuotedCase{"\xf3\xa0\x84\x80", R"("\u{e0100}")"}));      // variation selector 17

TEST(QuotedAscii, PrintableCharactersStayAsThemselves) {
  std::string in;
  // The loop covers 0x20 to 0x7E. Quote and backslash are left out because they are the only
  // printable ASCII characters that get escaped.
  for (char c = 0x20; c < 0x7F; ++c) {
    if (c != '"' && c != '\\') in.push_back(c);
  }
  EXPECT_EQ(agents_core::quoted(in), "\"" + in + "\"");
}

TEST(QuotedAppend, AppendsToExistingText) {
  std::string out = "AgentId(";
  // append_quoted adds only the quoted text after the existing prefix and does not close the
  // parenthesis.
  append_quoted(out, "x\ny");
  EXPECT_EQ(out, R"(AgentId("x\ny")");
}

}  // namespace
}  // namespace agents_core
