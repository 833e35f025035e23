// The WebSocket session skeleton against a scripted peer: no sockets. The
// peer hands the reading task what the test queues, records every write, and
// can stall or fail the writer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velto/runtime/runtime.hpp"
#include "velto/stt-remote-core/testing.hpp"
#include "velto/stt-remote-core/ws_session.hpp"

namespace velto::stt::ws {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

struct Peer {
  Peer() : Peer(rt::unbounded_channel<Read>(), rt::channel<int>(1)) {}
  Peer(std::pair<rt::Sender<Read>, rt::Receiver<Read>> in, std::pair<rt::Sender<int>, rt::Receiver<int>> gate)
      : to_session(std::move(in.first)),
        from_peer(std::move(in.second)),
        gate_tx(std::move(gate.first)),
        gate_rx(std::move(gate.second)) {}

  rt::Sender<Read> to_session;
  rt::Receiver<Read> from_peer;
  rt::Sender<int> gate_tx;  // a stalled writer waits for an item or the end of this queue
  rt::Receiver<int> gate_rx;
  std::atomic<bool> stalled{false};
  std::atomic<int> fail_after{-1};  // sends that succeed before every send fails; -1: all succeed
  std::atomic<bool> aborted{false};
  std::atomic<std::size_t> reads{0};
  std::mutex mutex;
  std::vector<std::string> written;  // "text:...", "binary:<size>", "close"

  void say(Read read) { (void)to_session.try_send(std::move(read)); }
  void unstall() {
    stalled = false;
    gate_tx.close();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return written;
  }
  // Ends reading and releases a stalled writer, so that no task outlives a test.
  void hang_up() {
    to_session.close();
    unstall();
  }
  bool closed() {
    auto w = seen();
    return !w.empty() && w.back() == "close";
  }
};

class FakeReader final : public Reader {
 public:
  explicit FakeReader(std::shared_ptr<Peer> p) : peer_(std::move(p)) {}
  awaitable<Read> read() override {
    ++peer_->reads;
    auto got = co_await peer_->from_peer.recv();
    if (!got) co_return Read::end();
    co_return std::move(*got);
  }

 private:
  std::shared_ptr<Peer> peer_;
};

class FakeWriter final : public Writer {
 public:
  explicit FakeWriter(std::shared_ptr<Peer> p) : peer_(std::move(p)) {}
  awaitable<bool> send_text(std::string text) override { co_return co_await write("text:" + text); }
  awaitable<bool> send_binary(SharedBytes bytes) override {
    co_return co_await write("binary:" + std::to_string(bytes.size()));
  }
  awaitable<void> close() override {
    std::lock_guard lock(peer_->mutex);
    peer_->written.push_back("close");
    co_return;
  }
  void abort() override {
    peer_->aborted = true;
    peer_->gate_tx.close();
    peer_->to_session.close();  // the reading side ends too
  }

 private:
  awaitable<bool> write(std::string what) {
    if (peer_->stalled) {
      (void)co_await peer_->gate_rx.recv();  // ends when released or aborted
      if (peer_->aborted) co_return false;
    }
    if (peer_->fail_after == 0) co_return false;
    if (peer_->fail_after > 0) --peer_->fail_after;
    std::lock_guard lock(peer_->mutex);
    peer_->written.push_back(std::move(what));
    co_return true;
  }

  std::shared_ptr<Peer> peer_;
};

// Events are numbers: a text message "n" gives the event n. The realtime
// mapping ends with the event -1 ("done"); the live one with nothing, and a
// read error becomes an error item in both.
MappedItems<int> map_read(Family family, Read& read) {
  MappedItems<int> out;
  switch (read.kind) {
    case Read::Kind::text:
      if (read.data == "stop") {
        out.stop = true;
        if (family == Family::realtime) out.items.emplace_back(-1);
      } else {
        out.items.emplace_back(std::stoi(read.data));
      }
      return out;
    case Read::Kind::error: out.items.emplace_back(std::unexpected(SttError::transport(read.data))); break;
    case Read::Kind::close:
    case Read::Kind::end: break;
    default: return out;
  }
  if (family == Family::realtime) out.items.emplace_back(-1);
  out.stop = true;
  return out;
}

using Core = SessionCore<int>;

// Hangs the peer up when the test's scope ends (after the session is gone).
struct HangUp {
  std::shared_ptr<Peer> peer;
  ~HangUp() { peer->hang_up(); }
};

std::unique_ptr<Core> open(const std::shared_ptr<Peer>& peer, Family family,
                           std::optional<std::string> first = std::nullopt, std::chrono::milliseconds close_wait = 5s) {
  Protocol<int> protocol;
  protocol.family = family;
  protocol.closed_text = "fake: stream closed";
  protocol.first = std::move(first);
  protocol.end_of_input = "EOF";
  protocol.map = [family](Read& read, std::uint64_t&) { return map_read(family, read); };
  protocol.close_wait = close_wait;
  Halves halves{std::make_unique<FakeReader>(peer), std::make_shared<FakeWriter>(peer), std::nullopt};
  return std::make_unique<Core>(std::move(halves), std::move(protocol));
}

Outgoing text(std::string t) { return Outgoing{Outgoing::Kind::text, std::move(t), {}}; }
Outgoing binary(std::size_t n) {
  return Outgoing{Outgoing::Kind::binary, {}, SharedBytes(std::vector<std::uint8_t>(n, 1))};
}

std::string describe(const EventItem<int>& item) {
  if (!item) return item.error().to_string();
  return *item == -1 ? "done" : std::to_string(*item);
}

// Every item of the stream, until its end.
std::vector<std::string> drain(EventStream<int> stream) {
  return rt::block_on([](EventStream<int> s) -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await s.next()) out.push_back(describe(*item));
    co_return out;
  }(std::move(stream)));
}

// Whether the stream has ended. What it holds meanwhile is read, and kept in
// `taken` when given.
bool ended(const EventStream<int>& stream, std::vector<std::string>* taken = nullptr) {
  for (;;) {
    auto got = stream.try_next();
    if (!got) return false;
    if (!*got) return true;
    if (taken) taken->push_back(describe(**got));
  }
}

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A session whose writer is held in the send of its first message, "held".
std::unique_ptr<Core> open_held(const std::shared_ptr<Peer>& peer, Family family) {
  peer->stalled = true;
  auto s = open(peer, family);
  if (!rt::block_on(s->send(text("held")))) return nullptr;
  if (!eventually([&] { return peer->gate_rx.waiting() == 1; })) return nullptr;
  return s;
}

bool accepted(const std::optional<Result<void>>& r) { return r && r->has_value(); }

bool refused(const Result<void>& r) { return !r && r.error().text() == "fake: stream closed"; }

std::string name(Family f) { return f == Family::live ? "live" : "realtime"; }

// The cases both families share, once for each: a fresh peer, hung up after
// the test.
class EachFamily : public ::testing::TestWithParam<Family> {
 protected:
  void TearDown() override { peer->hang_up(); }
  Family family() const { return GetParam(); }

  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
};

INSTANTIATE_TEST_SUITE_P(WsSessionSkeleton, EachFamily, ::testing::Values(Family::live, Family::realtime),
                         [](const ::testing::TestParamInfo<Family>& info) { return name(info.param); });

TEST_P(EachFamily, FirstMessageThenPushesInOrderThenCloseFrame) {
  auto s = open(peer, family(), std::string("hello"));
  ASSERT_TRUE(rt::block_on(s->send(text("a"))));
  ASSERT_TRUE(rt::block_on(s->send(binary(3))));
  Outgoing more = text("b");
  ASSERT_TRUE(accepted(s->try_send(more)));
  ASSERT_TRUE(rt::block_on(s->close()));
  ASSERT_TRUE(eventually([&] { return peer->closed(); }));
  EXPECT_EQ(peer->seen(), (std::vector<std::string>{"text:hello", "text:a", "binary:3", "text:b", "close"}));
  EXPECT_TRUE(refused(rt::block_on(s->send(text("late")))));
  EXPECT_TRUE(rt::block_on(s->close()));  // a second close does nothing
  peer->say(Read::text("7"));
  peer->say(Read::close());
  auto events = drain(s->events());
  if (family() == Family::live) {
    EXPECT_EQ(events, std::vector<std::string>{"7"});
  } else {
    EXPECT_EQ(events, (std::vector<std::string>{"7", "done"}));
  }
  EXPECT_TRUE(drain(s->events()).empty());  // handed out once
}

TEST(WsSessionSkeleton, LiveFinishSendsEndOfInputAndClosesOnlyOnceReadingStops) {
  auto peer = std::make_shared<Peer>();
  HangUp hang_up{peer};
  auto s = open(peer, Family::live);
  ASSERT_TRUE(rt::block_on(s->send(binary(4))));
  ASSERT_TRUE(rt::block_on(s->finish()));
  EXPECT_TRUE(rt::block_on(s->finish()));  // once only
  EXPECT_TRUE(refused(rt::block_on(s->send(binary(1)))));
  Outgoing late = binary(1);
  auto tried = s->try_send(late);
  ASSERT_TRUE(tried);
  EXPECT_TRUE(refused(*tried));
  ASSERT_TRUE(eventually([&] { return peer->seen().size() == 2; }));
  // The service still sends its last results: no close handshake yet.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peer->seen(), (std::vector<std::string>{"binary:4", "text:EOF"}));
  auto stream = s->events();
  peer->say(Read::text("1"));
  peer->say(Read::text("2"));
  // Items the reading task has already mapped are taken by the check.
  std::vector<std::string> events;
  EXPECT_FALSE(ended(stream, &events));
  peer->say(Read::close());
  for (auto& event : drain(stream)) events.push_back(std::move(event));
  EXPECT_EQ(events, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(peer->seen(), (std::vector<std::string>{"binary:4", "text:EOF", "close"}));
}

TEST(WsSessionSkeleton, LiveCloseAfterFinishSendsNoSecondEndOfInput) {
  auto peer = std::make_shared<Peer>();
  HangUp hang_up{peer};
  auto s = open(peer, Family::live);
  ASSERT_TRUE(rt::block_on(s->close()));
  ASSERT_TRUE(rt::block_on(s->finish()));
  ASSERT_TRUE(eventually([&] { return peer->closed(); }));
  EXPECT_EQ(peer->seen(), std::vector<std::string>{"close"});
}

// The service ends reading (its close, the end of the connection, a read
// error, or a message the mapping stops at). Live: the writer ends with
// reading and pushes are refused. Realtime: the stream ends with "done" but
// the writer keeps the write half until close or release.
TEST_P(EachFamily, ReadingStopsTheWriterOfALiveSessionOnly) {
  struct Case {
    Read read;
    std::vector<std::string> live;
    std::vector<std::string> realtime;
  };
  const Case cases[] = {
      {Read::close(), {"5"}, {"5", "done"}},
      {Read::end(), {"5"}, {"5", "done"}},
      {Read::error("reset"), {"5", "transport error: reset"}, {"5", "transport error: reset", "done"}},
      {Read::text("stop"), {"5"}, {"5", "done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.read.kind));
    auto peer = std::make_shared<Peer>();
    HangUp hang_up{peer};
    auto s = open(peer, family());
    peer->say(Read::text("5"));
    peer->say(c.read);
    peer->say(Read::text("6"));  // never read
    EXPECT_EQ(drain(s->events()), family() == Family::live ? c.live : c.realtime);
    if (family() == Family::live) {
      ASSERT_TRUE(eventually([&] { return peer->closed(); }));
      ASSERT_TRUE(eventually([&] { return s->writer_stopped(); }));
      EXPECT_TRUE(refused(rt::block_on(s->send(binary(1)))));
      EXPECT_EQ(peer->seen(), std::vector<std::string>{"close"});
    } else {
      ASSERT_TRUE(rt::block_on(s->send(text("still"))));
      ASSERT_TRUE(eventually([&] { return peer->seen().size() == 1; }));
      EXPECT_FALSE(s->writer_stopped());
      EXPECT_EQ(peer->seen(), std::vector<std::string>{"text:still"});
      s.reset();  // release: the writer sends the close frame
      ASSERT_TRUE(eventually([&] { return peer->closed(); }));
    }
    EXPECT_EQ(peer->reads.load(), 2u);
  }
}

// With the writer held in a send: a realtime stream ends right after "done";
// a live stream ends only once the writer has ended.
TEST_P(EachFamily, TheStreamEndsBeforeOrAfterTheWriterByFamily) {
  auto s = open_held(peer, family());
  ASSERT_TRUE(s);
  auto stream = s->events();
  peer->say(Read::close());
  if (family() == Family::realtime) {
    EXPECT_EQ(drain(stream), std::vector<std::string>{"done"});
    EXPECT_EQ(peer->gate_rx.waiting(), 1u);
  } else {
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ended(stream));
  }
  peer->unstall();
  EXPECT_TRUE(drain(stream).empty());
  if (family() == Family::live) {
    // The send ended, then the writer saw that reading had stopped.
    ASSERT_TRUE(eventually([&] { return peer->closed(); }));
    EXPECT_EQ(peer->seen(), (std::vector<std::string>{"text:held", "close"}));
  }
}

TEST_P(EachFamily, AFailedSendStopsTheWriterAndLaterPushesFail) {
  peer->fail_after = 1;
  auto s = open(peer, family());
  ASSERT_TRUE(rt::block_on(s->send(text("a"))));
  (void)rt::block_on(s->send(text("b")));  // accepted or refused, depending on the writer's pace
  ASSERT_TRUE(eventually([&] { return s->writer_stopped(); }));
  EXPECT_TRUE(refused(rt::block_on(s->send(text("c")))));
  Outgoing d = text("d");
  auto tried = s->try_send(d);
  ASSERT_TRUE(tried);
  EXPECT_TRUE(refused(*tried));
  EXPECT_EQ(peer->seen(), std::vector<std::string>{"text:a"});  // no close frame after a failed send
  s.reset();
  EXPECT_EQ(peer->seen(), std::vector<std::string>{"text:a"});
}

TEST_P(EachFamily, OutgoingQueueHoldsSixtyFourThenPushesWait) {
  auto s = open_held(peer, family());
  ASSERT_TRUE(s);
  for (std::size_t i = 0; i < Core::kQueueSize; ++i) {
    Outgoing item = text(std::to_string(i));
    ASSERT_TRUE(accepted(s->try_send(item))) << i;
  }
  Outgoing over = text("over");
  EXPECT_FALSE(s->try_send(over));
  EXPECT_EQ(over.text, "over");  // handed back
  // A waiting push completes once the writer takes an item.
  std::atomic<bool> pushed{false};
  std::thread pusher([&] { pushed = rt::block_on(s->send(text("waited"))).has_value(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed.load());
  peer->unstall();
  pusher.join();
  EXPECT_TRUE(pushed.load());
  ASSERT_TRUE(eventually([&] { return peer->seen().size() == Core::kQueueSize + 2; }));
  EXPECT_EQ(peer->seen().back(), "text:waited");
}

TEST_P(EachFamily, AFullEventQueueStopsReading) {
  auto s = open(peer, family());
  for (int i = 0; i < 100; ++i) peer->say(Read::text(std::to_string(i)));
  peer->say(Read::close());
  // 64 queued, one more read and waiting for room.
  ASSERT_TRUE(eventually([&] { return peer->reads.load() == Core::kQueueSize + 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer->reads.load(), Core::kQueueSize + 1);
  auto got = drain(s->events());
  ASSERT_EQ(got.size(), family() == Family::live ? 100u : 101u);
  EXPECT_EQ(got[99], "99");
}

TEST(WsSessionSkeleton, RealtimeCloseOnAStuckPeerAbortsAndDoneArrives) {
  auto peer = std::make_shared<Peer>();
  HangUp hang_up{peer};
  peer->stalled = true;
  auto s = open(peer, Family::realtime, std::string("first"), 200ms);
  ASSERT_TRUE(eventually([&] { return peer->gate_rx.waiting() == 1; }));
  for (std::size_t i = 0; i < Core::kQueueSize; ++i) ASSERT_TRUE(rt::block_on(s->send(text("x"))));
  EXPECT_TRUE(rt::block_on(s->close()));
  EXPECT_TRUE(peer->aborted);
  EXPECT_EQ(drain(s->events()), std::vector<std::string>{"done"});
  EXPECT_TRUE(refused(rt::block_on(s->send(text("late")))));
  EXPECT_TRUE(peer->seen().empty());
}

TEST_P(EachFamily, DroppingTheSessionClosesAfterWhatIsQueued) {
  auto s = open(peer, family());
  auto stream = s->events();
  ASSERT_TRUE(rt::block_on(s->send(text("a"))));
  s.reset();
  ASSERT_TRUE(eventually([&] { return peer->closed(); }));
  EXPECT_EQ(peer->seen(), (std::vector<std::string>{"text:a", "close"}));
  // The stream outlives the session and ends with the service.
  peer->say(Read::text("3"));
  peer->say(Read::close());
  auto got = drain(stream);
  EXPECT_EQ(got.front(), "3");
  EXPECT_EQ(got.size(), family() == Family::live ? 1u : 2u);
}

TEST(WsSessionSkeleton, LiveTasksAreCountedUntilBothEnd) {
  ASSERT_TRUE(eventually([] { return stt::testing::hooks().live_tasks() == 0; }));
  auto live_peer = std::make_shared<Peer>();
  auto realtime_peer = std::make_shared<Peer>();
  HangUp hang_up_live{live_peer}, hang_up_realtime{realtime_peer};
  auto live = open(live_peer, Family::live);
  auto realtime = open(realtime_peer, Family::realtime);
  // Only the live family is counted: its reading task and its writer.
  ASSERT_TRUE(eventually([] { return stt::testing::hooks().live_tasks() == 2; }));
  live_peer->say(Read::close());
  drain(live->events());
  ASSERT_TRUE(eventually([] { return stt::testing::hooks().live_tasks() == 0; }));
}

}  // namespace
}  // namespace velto::stt::ws
