/*
 * Checks that snapshot values write as a key-ordered JSON object, empty ones as "{}", and that the
 * in-memory store counts every stored snapshot, including identical ones.
 */
#include <gtest/gtest.h>

#include "velto/state/checkpointer.hpp"

namespace velto::state {
namespace {

TEST(Snapshot, ValuesObjectIsOrderedByKey) {
  Snapshot s{{"w", "r", 1}, "label", {}, 5};
  s.values["b"] = 2;
  s.values["a"] = velto::json::Value::array({1, "x"});
  // "b" goes in before "a" but is written second.
  EXPECT_EQ(velto::json::write(s.values_object()), R"({"a":[1,"x"],"b":2})");
  EXPECT_EQ(velto::json::write(Snapshot{}.values_object()), "{}");
}

TEST(InMemoryCheckpointer, CountsStoredSnapshots) {
  InMemoryCheckpointer c;
  EXPECT_EQ(c.len(), 0u);
  EXPECT_TRUE(c.is_empty());
  c.store(Snapshot{});
  c.store(Snapshot{});
  EXPECT_EQ(c.len(), 2u);
  EXPECT_FALSE(c.is_empty());
}

}  // namespace
}  // namespace velto::state
