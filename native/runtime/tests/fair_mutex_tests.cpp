/*
 * Tests FairMutex, a coroutine lock that grants itself in queue order. Each test starts coroutines
 * with watch and checks their result with wait(): nullptr when the task ended normally, or a
 * cancellation after task.cancel(). Order records the sequence in which tasks took the lock, and
 * the tests compare it with the order of arrival. Tickets from reserve() take a place in line at
 * once and claim it later through FairMutex::lock(ticket), so the place is fixed when the ticket
 * is made, not when the wait begins.
 */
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

// A std::mutex guards seen, so tasks that take the lock one after another can append without
// racing on the vector.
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
    // Waiting until waiters() reaches i+1 before starting the next task fixes the arrival order.
    // Without it two tasks could queue in either order, and the expected 0..7 would be flaky.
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
  // Cancelling a queued waiter must remove it from the queue: waiters() drops from 2 to 1, and
  // only task 2 ever records.
  a.task.cancel();
  EXPECT_TRUE(is_cancellation(a.wait()));
  EXPECT_EQ(mutex.waiters(), 1u);
  // Dropping the guard releases the lock as unlock() would, and hands it to b.
  held.reset();
  EXPECT_EQ(b.wait(), nullptr);
  EXPECT_EQ(order.seen, std::vector<int>{2});
  EXPECT_TRUE(mutex.try_lock());  // nothing left holding it
}

TEST(FairMutex, CancellingTheHolderReleasesTheLock) {
  FairMutex mutex;
  std::atomic<bool> holding = false;
  // The task sleeps an hour holding the guard, so only cancellation ends it. The final try_lock
  // shows that unwinding the cancelled coroutine released the lock.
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
        // Read, suspend, then write. If two tasks held the lock at once, one increment would be
        // lost and counter would fall short of 8 * 200 = 1600.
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
  // A moved-from guard tests false and its unlock does nothing, so the lock is released exactly
  // once.
  EXPECT_FALSE(g);
  EXPECT_TRUE(moved);
  g.unlock();  // empty: no effect
  EXPECT_FALSE(mutex.try_lock());
  moved.unlock();
  EXPECT_TRUE(mutex.try_lock());
}


awaitable<void> take_ticket_in_turn(FairMutex::Ticket ticket, Order& order, int i) {
  auto guard = co_await FairMutex::lock(std::move(ticket));
  order.add(i);
  co_await sleep_for(std::chrono::milliseconds(0));
}

TEST(FairMutexTicket, TicketsAreServedInReservationOrderWhateverTheWaitOrder) {
  FairMutex mutex;
  Order order;
  auto held = mutex.try_lock();
  std::vector<FairMutex::Ticket> tickets;
  // Each reservation made while the lock is held joins the line, so waiters() counts 6 before any
  // wait starts.
  for (int i = 0; i < 6; ++i) tickets.push_back(mutex.reserve());
  EXPECT_EQ(mutex.waiters(), 6u);
  // Start the waits in reverse: the reservation order still decides.
  std::vector<testing::Watched> ws;
  for (int i = 5; i >= 0; --i) ws.push_back(watch(take_ticket_in_turn(std::move(tickets[i]), order, i)));
  held->unlock();
  for (auto& w : ws) EXPECT_EQ(w.wait(), nullptr);
  EXPECT_EQ(order.seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(FairMutexTicket, FreeLockIsGrantedAtReservation) {
  FairMutex mutex;
  auto ticket = mutex.reserve();
  EXPECT_FALSE(mutex.try_lock());
  auto guard = block_on(FairMutex::lock(std::move(ticket)));
  EXPECT_TRUE(guard);
  EXPECT_FALSE(mutex.try_lock());
  guard.unlock();
  EXPECT_TRUE(mutex.try_lock());
}

TEST(FairMutexTicket, DroppedTicketGivesItsPlaceBack) {
  FairMutex mutex;
  Order order;
  {
    auto granted = mutex.reserve();  // holds the free lock, unclaimed
    auto waiting = mutex.reserve();
    auto behind = mutex.reserve();
    // The first reservation took the free lock at once, so only the other two count as waiters.
    EXPECT_EQ(mutex.waiters(), 2u);
    waiting.release();
    EXPECT_EQ(mutex.waiters(), 1u);
    auto w = watch(take_ticket_in_turn(std::move(behind), order, 7));
    granted = FairMutex::Ticket();  // its turn passes to the one behind
    EXPECT_EQ(w.wait(), nullptr);
  }
  EXPECT_EQ(order.seen, std::vector<int>{7});
  EXPECT_TRUE(mutex.try_lock());
}

TEST(FairMutexTicket, TurnGrantedBeforeTheWaitIsClaimedLater) {
  FairMutex mutex;
  auto held = mutex.try_lock();
  auto ticket = mutex.reserve();
  held->unlock();  // granted to the ticket while nobody waits on it
  EXPECT_FALSE(mutex.try_lock());
  auto guard = block_on(FairMutex::lock(std::move(ticket)));
  EXPECT_TRUE(guard);
  guard.unlock();
  EXPECT_TRUE(mutex.try_lock());
}

TEST(FairMutexTicket, CancelledTicketWaitLeavesTheLine) {
  FairMutex mutex;
  Order order;
  auto held = mutex.try_lock();
  // The ticket is reserved when the argument is evaluated, before b's, so a stands ahead of b in
  // line.
  auto a = watch(take_ticket_in_turn(mutex.reserve(), order, 1));
  auto b = watch(take_ticket_in_turn(mutex.reserve(), order, 2));
  a.task.cancel();
  EXPECT_TRUE(is_cancellation(a.wait()));
  held.reset();
  EXPECT_EQ(b.wait(), nullptr);
  EXPECT_EQ(order.seen, std::vector<int>{2});
  EXPECT_TRUE(mutex.try_lock());
}

TEST(FairMutexTicket, ManyReservationsAcrossWorkersKeepExclusion) {
  FairMutex mutex;
  long counter = 0;
  Order order;
  std::vector<testing::Watched> ws;
  for (int t = 0; t < 200; ++t)
    ws.push_back(watch([](FairMutex::Ticket ticket, long& counter, Order& order, int i) -> awaitable<void> {
      auto guard = co_await FairMutex::lock(std::move(ticket));
      long v = counter;
      co_await sleep_for(std::chrono::milliseconds(0));
      counter = v + 1;
      order.add(i);
    }(mutex.reserve(), counter, order, t)));
  for (auto& w : ws) EXPECT_EQ(w.wait(), nullptr);
  EXPECT_EQ(counter, 200);
  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[i] = i;
  EXPECT_EQ(order.seen, expected);
}

TEST(FairMutexTicket, EmptyTicketIsRefused) {
  // Locking a default-constructed ticket, which holds no place, throws std::invalid_argument
  // rather than waiting.
  EXPECT_THROW(block_on(FairMutex::lock(FairMutex::Ticket())), std::invalid_argument);
}

}  // namespace
}  // namespace velto::rt
