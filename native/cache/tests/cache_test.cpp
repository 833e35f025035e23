/*
 * Tests the in-memory cache through both the coroutine interface, run on an io_context, and the
 * direct lookup and store calls. It covers a miss followed by a hit on an equal key, every key
 * field taking part in equality, replacement on a present key, and the entry count left by
 * concurrent threads.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/thread_pool.hpp>

#include <thread>
#include <vector>

#include "velto/cache/inmem.hpp"

namespace velto::cache {
namespace {

namespace asio = boost::asio;
using velto_infer_core::tokens::FinishReason;

// Spawns the awaitable with a future and restarts the context, since an earlier run() leaves it
// stopped. It then runs until the coroutine finishes and returns its result.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

TEST(InMemoryLlmCache, MissThenHitOnEqualKey) {
  asio::io_context io;
  InMemoryLlmCache cache;
  CacheKey key{"gpt", 1, 2};
  auto miss = run(io, cache.get(key));
  ASSERT_TRUE(miss.has_value());
  EXPECT_FALSE(miss->has_value());
  ASSERT_TRUE(run(io, cache.put(key, CachedTurn{"hello", {3, 4, 5, 6}, FinishReason::Length})).has_value());
  CacheKey same{"gpt", 1, 2};
  auto hit = run(io, cache.get(same));
  ASSERT_TRUE(hit.has_value() && hit->has_value());
  EXPECT_EQ((*hit)->text, "hello");
  EXPECT_EQ((*hit)->usage.cached_tokens, 6u);
  EXPECT_EQ((*hit)->finish_reason, FinishReason::Length);
}

TEST(InMemoryLlmCache, EveryFieldCountsInTheKey) {
  InMemoryLlmCache cache;
  cache.store({"gpt", 1, 2}, {"x", {}, std::nullopt});
  // These model names differ only by case or a trailing space, so byte-for-byte comparison misses.
  EXPECT_FALSE(cache.lookup({"GPT", 1, 2}));
  EXPECT_FALSE(cache.lookup({"gpt ", 1, 2}));
  EXPECT_FALSE(cache.lookup({"gpt", 0, 2}));
  EXPECT_FALSE(cache.lookup({"gpt", 1, 3}));
  EXPECT_TRUE(cache.lookup({"gpt", 1, 2}));
}

TEST(InMemoryLlmCache, PutOnPresentKeyReplacesTheTurn) {
  InMemoryLlmCache cache;
  cache.store({"m", 1, 1}, {"first", {}, FinishReason::Stop});
  cache.store({"m", 1, 1}, {"second", {}, std::nullopt});
  EXPECT_EQ(cache.size(), 1u);
  auto turn = cache.lookup({"m", 1, 1});
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->text, "second");
  EXPECT_FALSE(turn->finish_reason);
}

// Each thread writes and reads under the lock at the same time as the others; the test checks only
// the final count.
TEST(InMemoryLlmCache, ConcurrentReadersAndWriters) {
  InMemoryLlmCache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (std::uint64_t i = 0; i < 500; ++i) {
        cache.store({"m", i % 50, static_cast<std::uint64_t>(t % 2)}, {"v", {}, std::nullopt});
        (void)cache.lookup({"m", i % 50, 0});
      }
    });
  }
  for (auto& th : threads) th.join();
  // Keys combine i % 50 (50 values) with t % 2 (2 values, each written by two threads), so exactly
  // 50 * 2 = 100 distinct entries remain whatever the interleaving.
  EXPECT_EQ(cache.size(), 100u);
}

}  // namespace
}  // namespace velto::cache
