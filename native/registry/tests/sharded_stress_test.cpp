// Concurrent publishes, exact lookups, scans and latest lookups on one
// registry; run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "velto/registry/registry.hpp"
#include "velto/registry/sharded_map.hpp"

namespace vr = velto::registry;

// Four writers publish 4 × 300 distinct keys, since each version 1.w.i is unique, while three
// readers loop over latest, list and get.
TEST(ShardedStress, PublishLatestListConcurrently) {
  vr::Registry reg;
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 300;
  std::atomic<bool> done{false};
  std::atomic<long> seen{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        vr::ArtifactRecord r;
        r.kind = (i % 2) ? vr::ArtifactKind::Skill : vr::ArtifactKind::Agent;
        r.id = "id" + std::to_string(i % 7);
        r.version = *agents_core::parse_version("1." + std::to_string(w) + "." + std::to_string(i));
        r.payload = i;
        // With baseline 0.5, current 0.9 and tolerance 0.05, 0.5 > 0.95 is false, so gated
        // publishes are stored too, and the total below holds.
        if (i % 3 == 0) {
          (void)reg.publish_gated(std::move(r), 0.5f, 0.9f, 0.05f);
        } else {
          reg.publish(std::move(r));
        }
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      while (!done.load()) {
        if (auto r = reg.latest(vr::ArtifactKind::Skill, "id" + std::to_string(t))) {
          // `seen` adds up the results so each read's output is used.
          seen += static_cast<long>(r->version.patch);
        }
        seen += static_cast<long>(reg.list(vr::ArtifactKind::Agent).size());
        (void)reg.get(vr::ArtifactKind::Agent, "id0", *agents_core::parse_version("1.0.0"));
      }
    });
  }
  // The writers are joined first, and only then are the readers told to stop, so reads overlap
  // every write.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();

  EXPECT_EQ(reg.list(vr::ArtifactKind::Agent).size() + reg.list(vr::ArtifactKind::Skill).size(),
            static_cast<std::size_t>(kWriters * kPerWriter));
  auto best = reg.latest(vr::ArtifactKind::Skill, "id1");
  ASSERT_NE(best, nullptr);
  // Odd i with i % 7 == 1 below 300 peaks at 295, and writer 3 is the highest, which gives
  // 1.3.295.
  EXPECT_EQ(best->version.to_string(), "1.3.295");
}

TEST(ShardedStress, ConcurrentReplaceAndClear) {
  vr::ShardedMap<std::string, int> map;
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        map.insert_or_assign(std::to_string(i % 50), w);
        // Clears at i = 0, 500, 1000 and 1500, racing the other writers' inserts.
        if (i % 500 == 0) (void)map.take_all();
        (void)map.get("1");
        (void)map.size();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::size_t counted = 0;
  map.for_each([&](const std::string&, int) { ++counted; });
  // With no threads left, a scan and a count must agree. There are only 50 keys, "0" to "49".
  EXPECT_EQ(counted, map.size());
  EXPECT_LE(counted, 50u);
}
