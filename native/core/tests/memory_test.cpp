/*
 * Tests the text forms of the memory types: namespace scope words and repr, the exact name mapping
 * of MemoryKind, and the repr of MemoryItem and MemoryChunk. It also checks that now_ms reads
 * wall-clock milliseconds. The repr checks show ids escaped through the quoted form and the float
 * score rounded to three decimals.
 */
#include <gtest/gtest.h>

#include <limits>

#include "velto/core/clock.hpp"
#include "velto/core/memory.hpp"

namespace agents_core {
namespace {

TEST(MemoryNamespace, ScopesAndRepr) {
  EXPECT_EQ(MemoryNamespace::agent("a").scope_word(), "agent");
  EXPECT_EQ(MemoryNamespace::team("t").scope_word(), "team");
  EXPECT_EQ(MemoryNamespace::org("o").scope_word(), "org");
  EXPECT_EQ(repr(MemoryNamespace::team("core-team")), R"(MemoryNamespace(team="core-team"))");
  EXPECT_EQ(repr(MemoryNamespace::org("x\"y")), R"(MemoryNamespace(org="x\"y"))");
  EXPECT_EQ(repr(MemoryNamespace::agent("")), R"(MemoryNamespace(agent=""))");
}

TEST(MemoryKind, NamesRoundTripExactly) {
  const std::pair<MemoryKind, std::string_view> table[] = {
      {MemoryKind::Episodic, "episodic"},
      {MemoryKind::Semantic, "semantic"},
      {MemoryKind::Working, "working"},
      {MemoryKind::Scratchpad, "scratchpad"},
  };
  for (const auto& [kind, text] : table) {
    EXPECT_EQ(name(kind), text);
    EXPECT_EQ(memory_kind_from_name(text), kind);
  }
  // Each of these differs from a valid name only by case, surrounding spaces or length, so only an
  // exact match may succeed.
  for (std::string_view bad : {"Working", " working", "working ", "", "work", "EPISODIC"}) {
    EXPECT_EQ(memory_kind_from_name(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(repr(MemoryKind::Working), R"(MemoryKind("working"))");
}

TEST(MemoryItem, Repr) {
  MemoryItem item{"m-1", MemoryKind::Semantic, MemoryNamespace::team("t"),
                  velto::json::Value::object(), -5, {"a", "b"}};
  // The repr shows only id, kind name, namespace scope word and timestamp; the JSON value and the
  // two-element list are left out. A negative timestamp is printed as is.
  EXPECT_EQ(repr(item), R"(MemoryItem(id="m-1", kind="semantic", ns_scope="team", ts=-5))");
  item.id = "new\nline";
  // INT64_MAX checks that the full 19-digit timestamp is printed without truncation.
  item.timestamp_ms = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(repr(item),
            R"(MemoryItem(id="new\nline", kind="semantic", ns_scope="team", ts=9223372036854775807))");
}

TEST(MemoryChunk, ReprRoundsTheFloatItself) {
  struct Case {
    float score;
    const char* shown;
  };
  // The expected texts come from rounding the 32-bit value itself to three decimals, so results
  // near a half depend on the float's exact value, not on the decimal literal. NaN of either sign
  // prints as "NaN", and the largest float prints all its integer digits.
  const Case cases[] = {
      {0.12345f, "0.123"},
      {0.0025f, "0.002"},  // the 32-bit value is just below 0.0025
      {0.0065f, "0.007"},  // ... and this one just above 0.0065
      {1.0f, "1.000"},
      {-2.5f, "-2.500"},
      {-0.0f, "-0.000"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::max(), "340282346638528859811704183484516925440.000"},
  };
  for (const auto& c : cases) {
    const MemoryChunk chunk{"src", "not shown", c.score, 7};
    EXPECT_EQ(repr(chunk), std::string(R"(MemoryChunk(source_id="src", score=)") + c.shown +
                               ", est_tokens=7)");
  }
}

TEST(Clock, NowIsMillisecondsSinceEpoch) {
  const std::int64_t a = now_ms();
  // Two reads in a row must never go backwards.
  const std::int64_t b = now_ms();
  EXPECT_GT(a, 1'600'000'000'000);  // after September 2020
  EXPECT_LT(a, 4'000'000'000'000);  // and in milliseconds, not micro or nano
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace agents_core
