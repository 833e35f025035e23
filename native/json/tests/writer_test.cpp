/*
 * Tests the JSON writer: string escaping, compact output with sorted object keys, double and float
 * layout, and round trips through parse. The float tests compare exact bit patterns, so the
 * written text must hold every bit of the value.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "velto/json/json.hpp"

namespace velto::json {
namespace {

TEST(WriteString, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only '"', '\\' and bytes below 0x20 are escaped. Those without a short form use four hex
  // digits. '/', 0x7f and multibyte UTF-8 pass through unchanged.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1a", R"("\u000b\u001a")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"caf\xc3\xa9 \xe2\x80\x8d \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x80\x8d \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    // The prefix shows that write_string appends to `out` rather than replacing it.
    std::string out = "prefix:";
    write_string(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.out);
  }
}

// Keys are inserted as z, b, a, f, s, o, e but come out sorted. Both 64-bit extremes print
// exactly, and 2.0 keeps its ".0" so it reads back as a float.
TEST(WriteValue, CompactSortedAndTyped) {
  Value v = Value::object();
  v["z"] = Value::array({Value(nullptr), true, false});
  v["b"] = std::uint64_t{18446744073709551615u};
  // The literal 9223372036854775808 does not fit in a signed 64-bit integer before negation, so
  // the minimum is built as max minus one.
  v["a"] = std::int64_t{-9223372036854775807 - 1};
  v["f"] = 2.0;
  v["s"] = "line\nbreak";
  v["o"] = Value::object();
  v["e"] = Value::array();
  EXPECT_EQ(write(v),
            R"({"a":-9223372036854775808,"b":18446744073709551615,"e":[],"f":2.0,"o":{},)"
            R"("s":"line\nbreak","z":[null,true,false]})");
}

TEST(WriteValue, NonFiniteDoublesBecomeNull) {
  const Value v = Value::array({std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(write(v), "[null,null,null]");
}

// Values print as plain decimals from 1e-5 up to 1e15 and in exponent form outside that range. The
// exponent has no '+' or leading zeros, and integral values keep ".0".
TEST(WriteF64, Layout) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.0, "2.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e300, "1e300"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_f64(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(WriteF64, RoundTripsThroughTheReader) {
  // Deterministic spread of bit patterns over the whole finite range.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 20000; ++i) {
    // Steps a 64-bit linear congruential state, and its bits are taken directly as a double.
    state = state * 6364136223846793005u + 1442695040888963407u;
    const double d = std::bit_cast<double>(state);
    // NaN and infinities are skipped because the writer turns them into null, which cannot
    // round-trip.
    if (!std::isfinite(d)) continue;
    std::string text;
    write_f64(text, d);
    const auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_TRUE(back->is_number_float()) << text;
    // Comparing bit patterns catches a lost sign on -0.0 and any last-digit error.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back->get<double>()), std::bit_cast<std::uint64_t>(d))
        << text;
  }
}

// The digits are the shortest ones that identify the float itself, so 0.1f gives "0.1". The plain
// decimal range is narrower than for doubles: 1e12f is plain and 1e13f uses an exponent.
TEST(WriteF32, ShortestFormOfTheFloatItself) {
  struct Case {
    float in;
    const char* out;
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.5f, "1.5"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {0.12345f, "0.12345"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_f32(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(WriteF32, RoundTripsAsFloat) {
  std::uint32_t state = 12345;
  for (int i = 0; i < 20000; ++i) {
    state = state * 1664525u + 1013904223u;
    const float f = std::bit_cast<float>(state);
    if (!std::isfinite(f)) continue;
    std::string text;
    write_f32(text, f);
    float back = 0;
    // from_chars into a float parses at float precision, matching what write_f32 promises.
    const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc{}) << text;
    // Compares with `state`, the bits the float was made from.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), state) << text;
  }
}

TEST(WriteValue, ParseWriteRoundTrip) {
  const std::string text =
      R"({"a":[1,-2,3.5,"x\u0001y",{"k":null}],"b":{"c":true},"d":1e-7,"e":"\u00e9"})";
  const auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  const std::string written = write(*v);
  EXPECT_EQ(written, "{\"a\":[1,-2,3.5,\"x\\u0001y\",{\"k\":null}],\"b\":{\"c\":true},\"d\":1e-7,"
                     "\"e\":\"\xc3\xa9\"}");
  // Reparsing the written text must give a value equal to the first parse.
  EXPECT_EQ(parse(written).value(), *v);
}

}  // namespace
}  // namespace velto::json
