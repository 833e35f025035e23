/*
 * Tests parse_version and Version: the exact error text for each kind of malformed input, round
 * trips through to_string, and the total order of versions. Errors name the part being parsed
 * (major, minor, patch, pre-release identifier, build metadata) and whether the fault came while
 * parsing it or after it. Bad characters are shown escaped inside single quotes.
 */
#include <gtest/gtest.h>

#include <string>

#include "velto/core/semver.hpp"

namespace agents_core {
namespace {

struct BadVersion {
  std::string text;
  std::string message;
};

class SemverErrors : public ::testing::TestWithParam<BadVersion> {};

TEST_P(SemverErrors, Message) {
  // error() is only read after the assert confirms the parse failed.
  const auto r = parse_version(GetParam().text);
  ASSERT_FALSE(r.has_value()) << GetParam().text;
  EXPECT_EQ(r.error(), GetParam().message);
}

// A leading zero is refused in version numbers and in numeric pre-release identifiers, but build
// metadata may keep one. A bad character inside a number is reported "while parsing", and one
// after a complete part is reported "after". Numbers are limited to 18446744073709551615, so one
// more overflows. A non-ASCII byte is shown as its whole UTF-8 character.
INSTANTIATE_TEST_SUITE_P(
    Table, SemverErrors,
    ::testing::Values(
        BadVersion{"", "empty string, expected a semver version"},
        BadVersion{"01.2.3", "invalid leading zero in major version number"},
        BadVersion{"1.00.3", "invalid leading zero in minor version number"},
        BadVersion{"1.2.3.4", "unexpected character '.' after patch version number"},
        BadVersion{"1", "unexpected end of input while parsing major version number"},
        BadVersion{"1.2", "unexpected end of input while parsing minor version number"},
        BadVersion{"1.2.", "unexpected end of input while parsing patch version number"},
        BadVersion{"v1.2.3", "unexpected character 'v' while parsing major version number"},
        BadVersion{"1..3", "unexpected character '.' while parsing minor version number"},
        BadVersion{"1.2.x", "unexpected character 'x' while parsing patch version number"},
        BadVersion{" 1.2.3", "unexpected character ' ' while parsing major version number"},
        BadVersion{"1.2.3 ", "unexpected character ' ' after patch version number"},
        BadVersion{"1,2.3", "unexpected character ',' after major version number"},
        BadVersion{std::string("1.2.3\0", 6), "unexpected character '\\0' after patch version number"},
        BadVersion{"1.2.3\t", "unexpected character '\\t' after patch version number"},
        BadVersion{"1.2.3'", "unexpected character '\\'' after patch version number"},
        BadVersion{"1.2.3\"", "unexpected character '\"' after patch version number"},
        BadVersion{"1.2.\xc3\xa9", "unexpected character '\xc3\xa9' while parsing patch version number"},
        BadVersion{"1.2.\x01", "unexpected character '\\u{1}' while parsing patch version number"},
        BadVersion{"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
        BadVersion{"0.0.99999999999999999999", "value of patch version number exceeds u64::MAX"},
        BadVersion{"1.2.3-", "empty identifier segment in pre-release identifier"},
        BadVersion{"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
        BadVersion{"1.2.3-a.", "empty identifier segment in pre-release identifier"},
        BadVersion{"1.2.3-+b", "empty identifier segment in pre-release identifier"},
        BadVersion{"1.2.3-01", "invalid leading zero in pre-release identifier"},
        BadVersion{"1.2.3-a.00", "invalid leading zero in pre-release identifier"},
        BadVersion{"1.2.3+", "empty identifier segment in build metadata"},
        BadVersion{"1.2.3+b.", "empty identifier segment in build metadata"},
        BadVersion{"1.2.3-a_b", "unexpected character '_' after pre-release identifier"},
        BadVersion{"1.2.3+b+c", "unexpected character '+' after build metadata"},
        BadVersion{"1.2.3-a+b-c d", "unexpected character ' ' after build metadata"}));

TEST(Semver, ParsesAndPrints) {
  // Pre-release and build are split on dots into strings, so "07" keeps its leading zero, and
  // to_string rebuilds exactly the original text.
  const auto v = parse_version("1.2.3-alpha.1+build.07");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"alpha", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "07"}));
  EXPECT_EQ(v->to_string(), "1.2.3-alpha.1+build.07");
  // These cover the largest major number and identifiers built from hyphens or from alphanumerics
  // that start with a digit.
  for (const char* text : {"0.0.0", "18446744073709551615.0.1", "1.0.0-0A.is.legal",
                           "1.0.0+001", "1.0.0-x-y-z.--", "1.0.0-0.3.7", "10.20.30+meta-valid"}) {
    const auto p = parse_version(text);
    ASSERT_TRUE(p.has_value()) << text << ": " << p.error();
    EXPECT_EQ(p->to_string(), text);
  }
}

// Each list is in strictly ascending order.
TEST(Semver, TotalOrder) {
  // The core and pre-release follow semver precedence: numeric identifiers compare by value and
  // come before alphanumeric ones, a release ranks above its pre-releases, and a longer list ranks
  // above its prefix. Build metadata also orders: no build is lowest, and numeric identifiers
  // compare by value and then by length, so "+1" < "+01" < "+001" < "+2". As a result, no two
  // entries are equal.
  const char* ascending[] = {
      "0.9.9",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0-rc.1+build",
      "1.0.0",
      "1.0.0+0",
      "1.0.0+00",
      "1.0.0+1",
      "1.0.0+01",
      "1.0.0+001",
      "1.0.0+2",
      "1.0.0+10",
      "1.0.0+10.a",
      "1.0.0+a",
      "1.0.0+a.0",
      "1.0.0+b",
      "1.0.1",
      "1.1.0",
      "2.0.0",
      "10.0.0",
  };
  std::vector<Version> versions;
  // value() throws on a parse failure, so every entry in the list must be a valid version.
  for (const char* t : ascending) versions.push_back(parse_version(t).value());
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      // Comparing every pair against their index order checks both directions of each comparison
      // and that equality holds only for an entry with itself.
      EXPECT_EQ(versions[i] <=> versions[j], i <=> j) << ascending[i] << " vs " << ascending[j];
      EXPECT_EQ(versions[i] == versions[j], i == j);
    }
  }
}

}  // namespace
}  // namespace agents_core
