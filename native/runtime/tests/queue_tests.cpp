/*
 * Tests for the runtime's queue, where channel and unbounded_channel each give a Sender and
 * Receiver pair over a buffer. Coroutines run either to completion with block_on or in the
 * background with watch. Tests poll the waiting() counts with until so that a send, close, cancel
 * or drop lands only after the other side is suspended. They check delivery order, the end reasons
 * (closed, senders_gone, receiver_gone), refused items coming back to the sender, and that
 * cancellation loses no item. detail::Ring is checked against a std::deque model.
 */
#include "test_support.hpp"
#include "velto/runtime/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <random>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace velto::rt {
namespace {

using boost::asio::awaitable;
using testing::until;
using testing::watch;
using Item = std::unique_ptr<int>;

// Items are unique_ptrs, so each send moves ownership, and a refused item that comes back can
// still be dereferenced to check its value.
Item item(int v) { return std::make_unique<int>(v); }

// Reads every item until the queue ends; returns the values and the end reason.
awaitable<std::pair<std::vector<int>, QueueError>> drain(const Receiver<Item>& rx) {
  std::vector<int> got;
  while (true) {
    auto r = co_await rx.recv();
    // The first failed recv ends the loop; its error says how the queue ended, and the values read
    // before it are returned with it.
    if (!r) co_return std::pair(got, r.error());
    got.push_back(**r);
  }
}

TEST(Queue, DeliversInOrder) {
  auto [tx, rx] = unbounded_channel<Item>();
  block_on([&]() -> awaitable<void> {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(co_await tx.send(item(i)));
  }());
  // Closing only after all 100 sends have completed means the drain must see every item before it
  // sees closed.
  tx.close();
  auto [got, end] = block_on(drain(rx));
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(end, QueueError::closed);
}

// The ring behind the buffer against a deque: wrapping, growing while wrapped,
// items put back at the front, and emptying after a burst (storage given back).
TEST(Queue, RingKeepsTheOrderOfADeque) {
  detail::Ring<Item> ring;
  std::deque<int> model;
  // A fixed seed makes a failing sequence of operations repeat on every run.
  std::mt19937 random(7);
  int next = 0;
  auto check_front = [&] {
    ASSERT_EQ(ring.size(), model.size());
    if (!model.empty()) {
      EXPECT_EQ(*ring.front(), model.front());
    }
  };
  for (int round = 0; round < 20000; ++round) {
    // Bursts now and then go past the size the ring keeps when emptied.
    const unsigned op = round % 5000 < 600 ? 0 : random() % 5;
    // Outside bursts, op is 0 to 4: 0 and 1 push at the back (two chances in five), 2 pushes at
    // the front, 3 and 4 pop. Round 5100 gives 5100 % 5000 = 100 < 600, so it is part of a burst
    // of 600 back pushes in a row.
    if (op <= 1) {
      ring.push_back(item(next));
      model.push_back(next++);
    } else if (op == 2) {
      ring.push_front(item(next));
      model.push_front(next++);
    } else if (!model.empty()) {
      ring.pop_front();
      model.pop_front();
    }
    check_front();
    // At rounds 4999, 9999 and so on, the ring is emptied item by item, so the shrink after each
    // burst is exercised.
    if (round % 5000 == 4999) {
      while (!model.empty()) {
        ASSERT_EQ(*ring.front(), model.front());
        ring.pop_front();
        model.pop_front();
      }
      EXPECT_TRUE(ring.empty());
    }
  }
  ring.push_back(item(1));
  // After clear, the ring must accept a new push.
  ring.clear();
  EXPECT_TRUE(ring.empty());
  ring.push_back(item(2));  // items still buffered at the end are destroyed with the ring
}

// A receiver cancelled after an item was assigned to it puts the item back at
// the front even when senders have filled the buffer meanwhile.
TEST(Queue, ItemGoesBackToTheFrontOfAFullBuffer) {
  // Capacity two, yet three items end up buffered: item 1 is assigned to the waiting receiver, and
  // only items 2 and 3 fill the buffer.
  auto [tx, rx] = channel<Item>(2);
  boost::asio::cancellation_signal cancel;
  // The completion handler holds a copy of the promise. A cancelled recv is recorded as a failed
  // result, with empty used as the marker.
  auto waiting = std::make_shared<std::promise<Receiver<Item>::RecvResult>>();
  auto result = waiting->get_future();
  // The receiver runs on a strand of its own, so a handler posted to that strand can hold back its
  // resumption.
  auto strand = make_strand();
  boost::asio::co_spawn(strand, rx.recv(),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [waiting](std::exception_ptr e, auto r) {
                              if (e)
                                waiting->set_value(std::unexpected(QueueError::empty));
                              else
                                waiting->set_value(std::move(r));
                            }));
  // The receiver must be suspended before the first try_send, so that item 1 is handed to it
  // directly instead of entering the buffer.
  until([&] { return rx.waiting() == 1; });
  // Assign the item and fill the buffer while the receiver's strand is held;
  // the cancellation then reaches it before its resumption does.
  std::promise<void> held;
  std::promise<void> release;
  // This handler blocks the strand until release is set, then emits the cancellation. Because the
  // receiver's resumption is queued behind this handler, the cancellation reaches the receiver
  // first.
  boost::asio::post(strand, [&] {
    held.set_value();
    release.get_future().wait();
    cancel.emit(boost::asio::cancellation_type::terminal);
  });
  // The sends below must happen only while the strand is held.
  held.get_future().wait();
  ASSERT_TRUE(tx.try_send(item(1)));
  ASSERT_TRUE(tx.try_send(item(2)));
  ASSERT_TRUE(tx.try_send(item(3)));
  release.set_value();
  EXPECT_FALSE(result.get());
  EXPECT_EQ(rx.size(), 3u);
  // Item 1 was put back ahead of the items that filled the buffer, so the order is 1, 2, 3.
  for (int v : {1, 2, 3}) EXPECT_EQ(**rx.try_recv(), v);
  EXPECT_EQ(rx.try_recv().error(), QueueError::empty);
}

TEST(Queue, TextsOfTheErrors) {
  EXPECT_EQ(to_string(QueueError::receiver_gone), "receiver gone");
  EXPECT_EQ(to_string(QueueError::senders_gone), "all senders gone");
  EXPECT_EQ(to_string(QueueError::closed), "queue closed");
}

TEST(Queue, BoundedSendWaitsForRoom) {
  auto [tx, rx] = channel<Item>(2);
  EXPECT_TRUE(tx.try_send(item(1)));
  EXPECT_TRUE(tx.try_send(item(2)));
  auto full = tx.try_send(item(3));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, QueueError::full);
  // A full buffer refuses the item and returns ownership of it to the caller.
  EXPECT_EQ(*full.error().item, 3);

  // The coroutine owns its own copy of tx and suspends sending item 3, because the buffer is full.
  auto w = watch([](Sender<Item> tx) -> awaitable<void> {
    auto r = co_await tx.send(item(3));
    if (!r) throw std::runtime_error("refused");
  }(tx));
  until([&] { return tx.waiting() == 1; });
  EXPECT_FALSE(w.task.finished());
  EXPECT_EQ(**rx.try_recv(), 1);  // makes room: the waiting item moves in
  // w.wait() yields a null exception_ptr once the coroutine ended without throwing.
  EXPECT_EQ(w.wait(), nullptr);
  // The buffer holds 2 and the item 3 that moved in; its capacity is still two.
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(**rx.try_recv(), 2);
  EXPECT_EQ(**rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv().error(), QueueError::empty);
}

TEST(Queue, CloseKeepsBufferedItemsAndRefusesLaterSends) {
  auto [tx, rx] = channel<Item>(64);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.try_send(item(i)));
  tx.close();
  // A send after close fails straight away, so block_on returns instead of suspending.
  auto refused = block_on(tx.send(item(99)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, QueueError::closed);
  EXPECT_EQ(*refused.error().item, 99);  // comes back to the sender
  auto [got, end] = block_on(drain(rx));
  EXPECT_EQ(got.size(), 10u);
  EXPECT_EQ(end, QueueError::closed);
  EXPECT_EQ(block_on(rx.recv()).error(), QueueError::closed);  // stays ended
}

TEST(Queue, AllSendersGoneAfterTheLastItem) {
  auto [tx, rx] = unbounded_channel<Item>();
  {
    auto copy = tx;
    ASSERT_TRUE(copy.try_send(item(1)));
    // Moving out of tx leaves it empty, so leaving the block drops the last live sender.
    auto drop = std::move(tx);
    ASSERT_TRUE(drop.try_send(item(2)));
  }
  auto [got, end] = block_on(drain(rx));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  // Items sent before the senders went are still read first; only then does the queue end, with
  // senders_gone rather than closed.
  EXPECT_EQ(end, QueueError::senders_gone);
}

TEST(Queue, WaitingReceiverSeesTheEndWhenTheLastSenderGoes) {
  auto [tx, rx] = unbounded_channel<Item>();
  // The only sender is held in an optional, so it can be destroyed while the receiver is
  // suspended.
  std::optional<Sender<Item>> sender(std::move(tx));
  auto r = std::make_shared<std::optional<QueueError>>();
  auto w = watch([](const Receiver<Item>& rx, std::shared_ptr<std::optional<QueueError>> r) -> awaitable<void> {
    auto got = co_await rx.recv();
    if (!got) *r = got.error();
  }(rx, r));
  until([&] { return rx.waiting() == 1; });
  sender.reset();
  EXPECT_EQ(w.wait(), nullptr);
  EXPECT_EQ(*r, QueueError::senders_gone);
}

TEST(Queue, ReceiverGoneRefusesSendsAndReturnsTheItems) {
  // With capacity one and item 1 buffered, the send of item 2 below has to wait.
  auto [tx, rx0] = channel<Item>(1);
  auto rx = std::make_unique<Receiver<Item>>(std::move(rx0));
  ASSERT_TRUE(tx.try_send(item(1)));
  auto result = std::make_shared<std::optional<Sender<Item>::SendResult>>();
  auto w = watch([](Sender<Item> tx, std::shared_ptr<std::optional<Sender<Item>::SendResult>> out) -> awaitable<void> {
    *out = co_await tx.send(item(2));
  }(tx, result));
  until([&] { return tx.waiting() == 1; });
  // Destroying the receiver wakes the waiting sender, which gets item 2 back with receiver_gone.
  rx.reset();
  EXPECT_EQ(w.wait(), nullptr);
  ASSERT_TRUE(result->has_value());
  ASSERT_FALSE(**result);
  EXPECT_EQ((**result).error().reason, QueueError::receiver_gone);
  EXPECT_EQ(*(**result).error().item, 2);
  EXPECT_TRUE(tx.receiver_gone());
  auto later = tx.try_send(item(3));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().reason, QueueError::receiver_gone);
}

TEST(Queue, ReceiverCloseDropsBufferedItems) {
  // shared_ptr items let use_count show whether closing the receiver destroyed the buffered copy;
  // a count of 1 means only tracked still holds it.
  auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
  auto tracked = std::make_shared<int>(5);
  ASSERT_TRUE(tx.try_send(tracked));
  rx.close();
  EXPECT_EQ(tracked.use_count(), 1);
  EXPECT_EQ(rx.try_recv().error(), QueueError::closed);
  EXPECT_EQ(tx.try_send(tracked).error().reason, QueueError::receiver_gone);
}

TEST(Queue, WaitingReceiversAreServedInOrder) {
  auto [tx, rx] = unbounded_channel<Item>();
  std::mutex m;
  std::vector<std::pair<int, int>> got;  // (receiver, item)
  std::vector<testing::Watched> ws;
  for (int r = 0; r < 3; ++r) {
    ws.push_back(watch([](const Receiver<Item>& rx, int r, std::mutex& m,
                          std::vector<std::pair<int, int>>& got) -> awaitable<void> {
      auto v = co_await rx.recv();
      std::lock_guard lock(m);
      got.emplace_back(r, **v);
    }(rx, r, m, got)));
    // Each receiver starts only once the previous one waits, so the waiters queue in the order 0,
    // 1, 2.
    until([&] { return rx.waiting() == static_cast<std::size_t>(r + 1); });
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(item(10 + i)));
  for (auto& w : ws) EXPECT_EQ(w.wait(), nullptr);
  // Receivers finish in any order, so the pairs are sorted by receiver; receiver r must have got
  // 10 + r.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{0, 10}, {1, 11}, {2, 12}}));
}

TEST(Queue, CancelledReceiverTakesNothing) {
  auto [tx, rx] = unbounded_channel<Item>();
  auto w = watch([](const Receiver<Item>& rx) -> awaitable<void> { co_await rx.recv(); }(rx));
  until([&] { return rx.waiting() == 1; });
  w.task.cancel();
  EXPECT_TRUE(is_cancellation(w.wait()));
  // The cancelled waiter is gone, so item 7 stays in the buffer for try_recv instead of going to a
  // waiter that no longer exists.
  EXPECT_EQ(rx.waiting(), 0u);
  ASSERT_TRUE(tx.try_send(item(7)));
  EXPECT_EQ(**rx.try_recv(), 7);
}

TEST(Queue, CancelledSenderQueuesNothing) {
  auto [tx, rx] = channel<Item>(1);
  ASSERT_TRUE(tx.try_send(item(1)));
  auto w = watch([](Sender<Item> tx) -> awaitable<void> { co_await tx.send(item(2)); }(tx));
  until([&] { return tx.waiting() == 1; });
  w.task.cancel();
  EXPECT_TRUE(is_cancellation(w.wait()));
  // The cancelled sender's item 2 never entered the buffer: only 1 is read, and then the queue is
  // empty.
  EXPECT_EQ(tx.waiting(), 0u);
  EXPECT_EQ(**rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error(), QueueError::empty);
  ASSERT_TRUE(tx.try_send(item(3)));
  EXPECT_EQ(**rx.try_recv(), 3);
}

// Receivers are cancelled while items flow; every item is either read by a
// receiver or still in the queue, never lost or read twice.
TEST(Queue, CancellationRacingWithSendsLosesNothing) {
  // 200 rounds of 5 items send the values 0 to 999 exactly once each.
  constexpr int rounds = 200;
  auto [tx, rx] = unbounded_channel<int>();
  std::mutex m;
  std::multiset<int> read;
  for (int round = 0; round < rounds; ++round) {
    auto w = watch([](const Receiver<int>& rx, std::mutex& m, std::multiset<int>& read) -> awaitable<void> {
      while (true) {
        auto v = co_await rx.recv();
        std::lock_guard lock(m);
        read.insert(*v);
      }
    }(rx, m, read));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.try_send(round * 5 + i));
    // Cancelling straight after the sends races the cancellation against items being handed to the
    // suspended reader.
    w.task.cancel();
    EXPECT_TRUE(is_cancellation(w.wait()));
  }
  while (auto v = rx.try_recv()) read.insert(*v);
  // A value read twice would push the count above 1000. The sorted walk below, 0, 1, 2, and so on,
  // shows that none was lost either.
  ASSERT_EQ(read.size(), static_cast<std::size_t>(rounds * 5));
  int expected = 0;
  for (int v : read) EXPECT_EQ(v, expected++);
}

// Resume::after_this only changes where the receiver resumes: from a worker
// (whose step goes on after the send) and from a thread outside the runtime,
// the receivers get their items, in order.
TEST(Queue, ResumeAfterThisDeliversFromWorkersAndOutside) {
  auto [tx, rx] = unbounded_channel<Item>();
  for (int round = 0; round < 20; ++round) {
    // In round k the receiver expects 2k and then 2k + 1.
    auto w = watch([](const Receiver<Item>& rx, int expect) -> awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        auto v = co_await rx.recv();
        EXPECT_EQ(**v, expect + i);
      }
    }(rx, 2 * round));
    until([&] { return rx.waiting() == 1; });
    std::promise<void> sent;
    // The first item of each round is sent from a worker, whose handler keeps running after the
    // send.
    boost::asio::post(shared_runtime().executor(), [&tx, &sent, round] {
      EXPECT_TRUE(tx.try_send(item(2 * round), Resume::after_this));
      std::this_thread::yield();  // the step goes on for a while after the send
      sent.set_value();
    });
    sent.get_future().wait();
    // The receiver must be back waiting for its second item, or already finished, before that item
    // is sent.
    until([&] { return rx.waiting() == 1 || w.task.finished(); });
    // The second item is sent from the test thread, which is outside the runtime.
    ASSERT_TRUE(tx.try_send(item(2 * round + 1), Resume::after_this));
    EXPECT_EQ(w.wait(), nullptr);
  }
  EXPECT_EQ(rx.try_recv().error(), QueueError::empty);
}

TEST(Queue, ManyProducersKeepTheirOwnOrder) {
  // 8 producers each send 500 items, 4000 in all, through 64 slots, so senders often wait for
  // room.
  constexpr int producers = 8, per = 500;
  auto [tx, rx] = channel<std::pair<int, int>>(64);
  std::vector<testing::Watched> ws;
  for (int p = 0; p < producers; ++p)
    ws.push_back(watch([](Sender<std::pair<int, int>> tx, int p) -> awaitable<void> {
      for (int i = 0; i < per; ++i)
        if (!co_await tx.send({p, i})) throw std::runtime_error("refused");
    }(tx, p)));
  { auto drop = std::move(tx); }
  std::vector<int> next(producers, 0);
  // Every sender copy is now owned by a producer, so the loop ends, with senders_gone, once all of
  // them finish.
  int total = block_on([&]() -> awaitable<int> {
    int n = 0;
    while (auto v = co_await rx.recv()) {
      // next[p] counts the items seen from producer p, so each producer's i values must arrive as
      // 0, 1, 2, and so on, in order.
      EXPECT_EQ(v->second, next[v->first]++);
      ++n;
    }
    co_return n;
  }());
  EXPECT_EQ(total, producers * per);
  for (auto& w : ws) EXPECT_EQ(w.wait(), nullptr);
}

}  // namespace
}  // namespace velto::rt
