/*
 * Tests the text reader through parse and Cursor. A parameterised table checks the message, line
 * and column of each rejected text, and further tests cover Error::to_string, the nesting limit,
 * number kinds and rounding, string escapes and UTF-8, and object key handling. The last test
 * walks an object by hand with Cursor calls, as a typed reader would.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "velto/json/json.hpp"
#include "velto/json/reader.hpp"

namespace velto::json {
namespace {

// line is 1-based; column counts the bytes of that line up to the point of failure, so "" and
// "a\nb" both report column 0.
struct BadText {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

// Parameterised over BadText, so each table entry runs as its own test case.
class ReaderErrors : public ::testing::TestWithParam<BadText> {};

TEST_P(ReaderErrors, MessageAndPosition) {
  const BadText& c = GetParam();
  const auto r = parse(c.text);
  ASSERT_FALSE(r.has_value()) << "accepted: " << c.text;
  EXPECT_EQ(r.error().message, c.message) << c.text;
  EXPECT_EQ(r.error().line, c.line) << c.text;
  EXPECT_EQ(r.error().column, c.column) << c.text;
}

// Positions follow the reader, not the first bad byte: "-Infinity" fails as a number because '-'
// starts one, invalid UTF-8 is found only after the closing quote, and a leading byte-order mark
// is not skipped.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderErrors,
    ::testing::Values(
        // Values and end of text.
        BadText{"", "EOF while parsing a value", 1, 0},
        BadText{"   ", "EOF while parsing a value", 1, 3},
        BadText{"x", "expected value", 1, 1},
        BadText{"NaN", "expected value", 1, 1},
        BadText{"Infinity", "expected value", 1, 1},
        BadText{"-Infinity", "invalid number", 1, 2},
        BadText{"[1, NaN]", "expected value", 1, 5},
        BadText{"nul", "EOF while parsing a value", 1, 3},
        BadText{"nulx", "expected ident", 1, 4},
        BadText{"tru", "EOF while parsing a value", 1, 3},
        BadText{"fals3", "expected ident", 1, 5},
        BadText{"1 2", "trailing characters", 1, 3},
        BadText{"{} x", "trailing characters", 1, 4},
        // Numbers.
        BadText{"01", "invalid number", 1, 2},
        BadText{"-", "EOF while parsing a value", 1, 1},
        BadText{"-a", "invalid number", 1, 2},
        BadText{"1.", "EOF while parsing a value", 1, 2},
        BadText{"1.e5", "invalid number", 1, 3},
        BadText{"1e", "EOF while parsing a value", 1, 2},
        BadText{"1e+x", "invalid number", 1, 4},
        BadText{"1e400", "number out of range", 1, 5},
        BadText{"-1.8e308", "number out of range", 1, 8},
        BadText{"[123456789e999999999999999999]", "number out of range", 1, 29},
        BadText{"+1", "expected value", 1, 1},
        BadText{".5", "expected value", 1, 1},
        // Arrays.
        BadText{"[", "EOF while parsing a list", 1, 1},
        BadText{"[1", "EOF while parsing a list", 1, 2},
        BadText{"[1,2", "EOF while parsing a list", 1, 4},
        BadText{"[1,", "EOF while parsing a value", 1, 3},
        BadText{"[1,]", "trailing comma", 1, 4},
        BadText{"[1 2]", "expected `,` or `]`", 1, 4},
        BadText{"[,1]", "expected value", 1, 2},
        BadText{"[1,\n  2,\n  x]", "expected value", 3, 3},
        // Objects.
        BadText{"{", "EOF while parsing an object", 1, 1},
        BadText{"{1:2}", "key must be a string", 1, 2},
        BadText{"{\"a\":1,2:3}", "key must be a string", 1, 8},
        BadText{"{\"a\" 1}", "expected `:`", 1, 6},
        BadText{"{\"a\"", "EOF while parsing an object", 1, 4},
        BadText{"{\"a\":}", "expected value", 1, 6},
        BadText{"{\"a\":", "EOF while parsing a value", 1, 5},
        BadText{"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        BadText{"{\"a\":1,}", "trailing comma", 1, 8},
        BadText{"{\"a\":1,", "EOF while parsing a value", 1, 7},
        BadText{"{\"a\":1", "EOF while parsing an object", 1, 6},
        // Strings.
        BadText{"\"abc", "EOF while parsing a string", 1, 4},
        BadText{"\"\\", "EOF while parsing a string", 1, 2},
        BadText{"\"a\\x\"", "invalid escape", 1, 4},
        BadText{"\"\\u12G4\"", "invalid escape", 1, 7},
        BadText{"\"\\u12", "EOF while parsing a string", 1, 5},
        BadText{"\"\\ud800\"", "unexpected end of hex escape", 1, 8},
        BadText{"\"\\ud800\\n\"", "unexpected end of hex escape", 1, 9},
        BadText{"\"\\ud800", "EOF while parsing a string", 1, 7},
        BadText{"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
        BadText{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
        BadText{"\"a\x01z\"", "control character (\\u0000-\\u001F) found while parsing a string", 1,
                3},
        BadText{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2,
                0},
        BadText{std::string("\"\0\"", 3),
                "control character (\\u0000-\\u001F) found while parsing a string", 1, 2},
        // Invalid UTF-8 inside a string is reported after the closing quote.
        BadText{"\"\xff\"", "invalid unicode code point", 1, 3},
        BadText{"\"\xc3\"", "invalid unicode code point", 1, 3},
        BadText{"\"\xc0\xaf\"", "invalid unicode code point", 1, 4},
        BadText{"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 5},
        BadText{"\"\xf4\x90\x80\x80\"", "invalid unicode code point", 1, 6},
        BadText{"{\"k\xfe\":1}", "invalid unicode code point", 1, 5},
        BadText{"\xef\xbb\xbf{}", "expected value", 1, 1}));

TEST(ErrorText, WithAndWithoutPosition) {
  EXPECT_EQ((Error{"expected value", 2, 7}.to_string()), "expected value at line 2 column 7");
  EXPECT_EQ((Error{"expected value", 1, 0}.to_string()), "expected value at line 1 column 0");
  EXPECT_EQ((Error{"key must be a string", 0, 0}.to_string()), "key must be a string");
}

// Builds depth opening brackets and closes; for objects each level is {"k": so inner becomes the
// innermost member's value, and an empty inner would be invalid.
std::string nested(int depth, char open, std::string_view inner, char close) {
  std::string s;
  for (int i = 0; i < depth; ++i) {
    s += open;
    if (open == '{') s += "\"k\":";
  }
  s += inner;
  s.append(static_cast<std::size_t>(depth), close);
  return s;
}

// 127 levels is the deepest accepted nesting, for arrays and objects alike.
TEST(ReaderDepth, HundredTwentySevenLevelsAreFine) {
  auto arrays = parse(nested(127, '[', "", ']'));
  ASSERT_TRUE(arrays.has_value()) << arrays.error().to_string();
  auto objects = parse(nested(127, '{', "1", '}'));
  ASSERT_TRUE(objects.has_value()) << objects.error().to_string();
  // Depth is released on the way out: siblings do not add up.
  EXPECT_TRUE(parse("[" + nested(126, '[', "", ']') + "," + nested(126, '[', "", ']') + "]"));
}

// The 128th '[' is at column 128, where the limit trips.
TEST(ReaderDepth, TheHundredTwentyEighthLevelFails) {
  const auto arrays = parse(nested(128, '[', "", ']'));
  ASSERT_FALSE(arrays.has_value());
  EXPECT_EQ(arrays.error().to_string(), "recursion limit exceeded at line 1 column 128");

  // Mixed arrays and objects count together.
  std::string mixed;
  // Each pair adds 6 bytes and 2 levels, so 64 pairs reach level 128 at the 64th '{': 63 * 6 = 378
  // bytes precede that pair, its '[' is byte 379 and its '{' byte 380.
  for (int i = 0; i < 64; ++i) mixed += "[{\"a\":";
  const auto r = parse(mixed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  EXPECT_EQ(r.error().column, 63 * 6 + 2);  // the '{' of the 64th pair

  // Far deeper input fails the same way instead of exhausting the stack.
  const auto huge = parse(std::string(1'000'000, '['));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message, "recursion limit exceeded");
}

// Non-negative integers become unsigned, negative ones signed 64-bit, and anything with a
// fraction, an exponent or beyond those ranges becomes a double.
TEST(ReaderNumbers, Classification) {
  struct Case {
    const char* text;
    Value::value_t type;
  };
  // The boundaries: 18446744073709551615 is the largest uint64 and one more falls to a double;
  // -9223372036854775808 is the smallest int64 and one less falls to a double.
  const Case cases[] = {
      {"0", Value::value_t::number_unsigned},
      {"18446744073709551615", Value::value_t::number_unsigned},
      {"18446744073709551616", Value::value_t::number_float},
      {"-1", Value::value_t::number_integer},
      {"-9223372036854775808", Value::value_t::number_integer},
      {"-9223372036854775809", Value::value_t::number_float},
      {"-18446744073709551615", Value::value_t::number_float},
      {"-0", Value::value_t::number_unsigned},
      {"-0.0", Value::value_t::number_float},
      {"-0e0", Value::value_t::number_float},
      {"1.0", Value::value_t::number_float},
      {"1e2", Value::value_t::number_float},
      {"1E+2", Value::value_t::number_float},
  };
  for (const auto& c : cases) {
    const auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse("18446744073709551616")->get<double>(), 18446744073709551616.0);
  EXPECT_EQ(parse("-9223372036854775808")->get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse("-42")->get<std::int64_t>(), -42);
  // Written without fraction or exponent, minus zero is the integer 0; with
  // either it is the double -0.0.
  EXPECT_EQ(parse("-0")->get<std::uint64_t>(), 0u);
  const auto nested = parse("[-0, {\"a\": -0}]");
  ASSERT_TRUE(nested.has_value());
  EXPECT_TRUE((*nested)[0].is_number_unsigned());
  EXPECT_TRUE((*nested)[1]["a"].is_number_unsigned());
  for (const char* text : {"-0.0", "-0e0", "-0E+5"}) {
    const double negative_zero = parse(text)->get<double>();
    EXPECT_EQ(negative_zero, 0.0) << text;
    EXPECT_TRUE(std::signbit(negative_zero)) << text;
  }
  // A leading zero followed by a digit is rejected after a minus sign too.
  EXPECT_FALSE(parse("-00").has_value());
}

TEST(ReaderNumbers, FloatsAreCorrectlyRoundedAndUnderflowToZero) {
  struct Case {
    const char* text;
    double value;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it rounds to even 2^53; a zero
  // mantissa with a huge exponent is 0 rather than out of range, and 10^41 * 10^-50 must give
  // exactly the nearest double to 1e-9.
  const Case cases[] = {
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"5e-324", 5e-324},
      {"9007199254740993", 9007199254740992.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"0.30000000000000004", 0.30000000000000004},
      {"1e-400", 0.0},
      {"0e999999999999999999999", 0.0},
      {"0.000000000000000000000000000000000000000000000000000000000001e-300", 0.0},
      {"100000000000000000000000000000000000000000e-50", 1e-9},
  };
  for (const auto& c : cases) {
    const auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(v->get<double>(), c.value) << c.text;
  }
  // Underflow keeps the sign, giving -0.0.
  const double tiny_negative = parse("-1e-400")->get<double>();
  EXPECT_EQ(tiny_negative, 0.0);
  EXPECT_TRUE(std::signbit(tiny_negative));
}

TEST(ReaderStrings, EscapesAndSurrogatePairs) {
  struct Case {
    const char* text;
    std::string value;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    const auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(v->get<std::string>(), c.value) << c.text;
  }
}

TEST(ReaderObjects, LaterDuplicateKeyWinsAndKeysAreSorted) {
  // The second "b" replaces the first, and write emits keys in sorted order, not input order.
  const auto v = parse(R"( { "b" : 1 , "a" : [true, false, null], "b": {"z": 2, "y": "s"} } )");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write(*v), R"({"a":[true,false,null],"b":{"y":"s","z":2}})");
}

TEST(ReaderObjects, KeysSortByBytes) {
  // Byte order puts "" first, then "Z" (0x5A), "z" (0x7A) and "\xc3\xa9" (0xC3).
  const auto v = parse("{\"\xc3\xa9\":1,\"z\":2,\"Z\":3,\"\":4}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write(*v), "{\"\":4,\"Z\":3,\"z\":2,\"\xc3\xa9\":1}");
}

TEST(Cursor, DrivesAStructureByHand) {
  // A typed reader walks an object member by member with the same cursor.
  Cursor cur(R"({"name": "x", "n": 7})");
  std::string scratch;
  // skip_whitespace returns the next byte without consuming it, which is how a reader picks what
  // to do next.
  ASSERT_EQ(cur.skip_whitespace(), '{');
  ASSERT_TRUE(cur.begin_nested());
  bool first = true;
  std::vector<std::string> keys;
  for (;;) {
    auto more = cur.next_key(first);
    ASSERT_TRUE(more.has_value());
    if (!*more) break;
    keys.emplace_back(*cur.parse_string(scratch));
    ASSERT_TRUE(cur.parse_colon());
    const int b = cur.skip_whitespace();
    // This input has only string and number values, so the else branch handles 7.
    if (b == '"') {
      cur.advance();
      EXPECT_EQ(*cur.parse_string(scratch), "x");
    } else {
      // parse_number starts at the digit with no advance(), and a non-negative integer arrives as
      // uint64.
      EXPECT_EQ(std::get<std::uint64_t>(*cur.parse_number()), 7u);
    }
  }
  cur.end_nested();
  // Succeeds because nothing follows the closing brace.
  EXPECT_TRUE(cur.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "n"}));
  // A typed reader's own message at the cursor position.
  EXPECT_EQ(cur.error_at(cur.index(), "missing field `id`").to_string(),
            "missing field `id` at line 1 column 21");
}

}  // namespace
}  // namespace velto::json
