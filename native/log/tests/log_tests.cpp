/*
 * Tests the logging facade: events are dropped with no sink and delivered with one, a removed sink
 * gets nothing, and emitting from many threads while the sink is replaced loses no calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "velto/log/log.hpp"

namespace velto::log {
namespace {

// Owned copies of an event, because its target, message and field names are views that may not
// outlive the emit call.
struct Captured {
  Level level;
  std::string target, message;
  std::vector<std::pair<std::string, std::string>> fields;
};

TEST(Log, DroppedWithoutSinkAndDeliveredWithOne) {
  // The sink is process-wide, so any sink left by another test is removed first.
  set_sink({});
  EXPECT_FALSE(enabled(Level::error));
  emit(Level::warn, "t", "nobody listens");  // must not crash or block

  std::vector<Captured> got;
  set_sink([&](const Event& e) {
    Captured c{e.level, std::string(e.target), std::string(e.message), {}};
    for (const auto& f : e.fields) c.fields.emplace_back(f.name, f.value);
    got.push_back(std::move(c));
  });
  EXPECT_TRUE(enabled(Level::trace));
  emit(Level::debug, "velto_agents_stt_remote_core::retry_", "stt retry",
       {{"attempt", "1"}, {"backoff_ms", "250"}});
  // Removing the sink before `got` is used ends the lambda's references to it. set_sink hands back
  // the removed sink.
  Sink previous = set_sink({});
  EXPECT_TRUE(static_cast<bool>(previous));
  // No sink is installed now, so `got` keeps exactly one event.
  emit(Level::debug, "t", "after removal");

  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, Level::debug);
  EXPECT_EQ(got[0].target, "velto_agents_stt_remote_core::retry_");
  EXPECT_EQ(got[0].message, "stt retry");
  EXPECT_EQ(got[0].fields, (std::vector<std::pair<std::string, std::string>>{
                               {"attempt", "1"}, {"backoff_ms", "250"}}));
  EXPECT_EQ(to_string(Level::warn), "WARN");
}

// Emitting from several threads while the sink is replaced neither races nor
// loses the sink's own state.
TEST(Log, ConcurrentEmitAndReplace) {
  std::atomic<int> count{0};
  // Every replacement increments the same counter. dispatch calls the copy it took under the lock,
  // so an emit racing a replacement still reaches one sink, and the total is 4 × 1000.
  set_sink([&](const Event&) { count.fetch_add(1); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) emit(Level::info, "t", "m", {{"i", std::to_string(i)}});
    });
  }
  for (int i = 0; i < 100; ++i) set_sink([&](const Event&) { count.fetch_add(1); });
  for (auto& th : threads) th.join();
  // The sink is removed before `count` goes out of scope, since the lambdas hold references to it.
  set_sink({});
  EXPECT_EQ(count.load(), 4000);
}

}  // namespace
}  // namespace velto::log
