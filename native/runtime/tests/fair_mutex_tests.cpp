#include "test_support.hpp"
#include "velto/runtime/fair_mutex.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace velto::rt {
namespace {

using boost::asio::awaitable;
using testing::until;
using testing::watch;

struct Order {
  std::mutex m;
  std::vector<int> seen;
  void add(int i) {
    std::lock_guard lock(m);
    seen.push_back(i);
  }
};

awaitable<void> take_in_turn(const FairMutex& mutex, Order& order, int i) {
  auto guard = co_await mutex.lock();
  order.add(i);
  co_await sleep_for(std::chrono::milliseconds(0));  // hold it across a suspension
}

TEST(FairMutex, ServesWaitersInArrivalOrder) {
  FairMutex mutex;
  Order order;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  std::vector<testing::Watched> ws;
  for (int i = 0; i < 8; ++i) {
    ws.push_back(watch(take_in_turn(mutex, order, i)));
    until([&] { return mutex.waiters() == static_cast<std::size_t>(i + 1); });
  }
  held->unlock();
  for (auto& w : ws) EXPECT_EQ(w.wait(), nullptr);
  EXPECT_EQ(order.seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(FairMutex, CancelledWaiterLeavesTheQueue) {
  FairMutex mutex;
  Order order;
  auto held = mutex.try_lock();
  auto a = watch(take_in_turn(mutex, order, 1));
  until([&] { return mutex.waiters() == 1; });
  auto b = watch(take_in_turn(mutex, order, 2));
  until([&] { return mutex.waiters() == 2; });
  a.task.cancel();
  EXPECT_TRUE(is_cancellation(a.wait()));
  EXPECT_EQ(mutex.waiters(), 1u);
  held.reset();
  EXPECT_EQ(b.wait(), nullptr);
  EXPECT_EQ(order.seen, std::vector<int>{2});
  EXPECT_TRUE(mutex.try_lock());  // nothing left holding it
}

TEST(FairMutex, CancellingTheHolderReleasesTheLock) {
  FairMutex mutex;
  std::atomic<bool> holding = false;
  auto w = watch([](const FairMutex& m, std::atomic<bool>& holding) -> awaitable<void> {
    auto guard = co_await m.lock();
    holding = true;
    co_await sleep_for(std::chrono::hours(1));
  }(mutex, holding));
  until([&] { return holding.load(); });
  EXPECT_FALSE(mutex.try_lock());
  w.task.cancel();
  EXPECT_TRUE(is_cancellation(w.wait()));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(FairMutex, ExcludesAcrossWorkers) {
  FairMutex mutex;
  long counter = 0;
  std::vector<testing::Watched> ws;
  for (int t = 0; t < 8; ++t)
    ws.push_back(watch([](const FairMutex& m, long& counter) -> awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto guard = co_await m.lock();
        long v = counter;
        co_await sleep_for(std::chrono::milliseconds(0));
        counter = v + 1;
      }
    }(mutex, counter)));
  for (auto& w : ws) EXPECT_EQ(w.wait(), nullptr);
  EXPECT_EQ(counter, 8 * 200);
}

TEST(FairMutex, GuardMovesAndUnlocksOnce) {
  FairMutex mutex;
  auto g = block_on(mutex.lock());
  FairMutex::Guard moved = std::move(g);
  EXPECT_FALSE(g);
  EXPECT_TRUE(moved);
  g.unlock();  // empty: no effect
  EXPECT_FALSE(mutex.try_lock());
  moved.unlock();
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace velto::rt
