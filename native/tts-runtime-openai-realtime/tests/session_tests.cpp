// The session skeleton against in-memory socket halves.
#include "velto/runtime/runtime.hpp"
#include "velto/tts-runtime-openai-realtime/capabilities.hpp"
#include "velto/tts-runtime-openai-realtime/runner.hpp"
#include "velto/tts-runtime-openai-realtime/wire.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <mutex>

namespace velto::tts {
namespace {

using boost::asio::awaitable;
using rtws::WsRead;
using namespace std::chrono_literals;

// What the fake peer saw and what it sends.
struct Peer {
  // The frame channel to the session is unbounded. The gate has a capacity of one and is never
  // sent on: only closing it releases stalled sends.
  Peer() : Peer(rt::unbounded_channel<WsRead>(), rt::channel<int>(1)) {}
  Peer(std::pair<rt::Sender<WsRead>, rt::Receiver<WsRead>> in, std::pair<rt::Sender<int>, rt::Receiver<int>> gate)
      : to_session(std::move(in.first)), from_peer(std::move(in.second)),
        gate_tx(std::move(gate.first)), gate_rx(std::move(gate.second)) {}

  // The test pushes frames into to_session, and FakeReader takes them from from_peer.
  rt::Sender<WsRead> to_session;
  rt::Receiver<WsRead> from_peer;
  // While `stalled`, sends wait on the gate (a peer that does not read).
  std::atomic<bool> stalled{false};
  rt::Sender<int> gate_tx;
  // waiting() on this receiver lets tests see that a send is stuck.
  rt::Receiver<int> gate_rx;

  // Guards `sent` and `closed`, which the writer sets while the test thread reads them.
  std::mutex mutex;
  std::vector<std::string> sent;
  bool closed = false;
  std::atomic<bool> aborted{false};
  // -1 never fails. A positive N lets N more sends through, counting down. 0 fails every send.
  std::atomic<int> fail_after{-1};  // sends succeed this many times, then fail
  // Counts each call to read(), including one still waiting for a frame.
  std::atomic<std::size_t> reads{0};

  // Returns a copy taken under the lock, so callers never race the writer.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return sent;
  }
};

class FakeReader final : public rtws::WsReader {
 public:
  explicit FakeReader(std::shared_ptr<Peer> p) : peer_(std::move(p)) {}
  awaitable<WsRead> read() override {
    using namespace boost::asio::experimental::awaitable_operators;
    // Counted before awaiting, so a read blocked on an empty channel is included.
    ++peer_->reads;
    auto got = co_await peer_->from_peer.recv();
    // A closed channel reads as the end of the socket.
    if (!got) co_return WsRead::end();
    co_return std::move(*got);
  }

 private:
  std::shared_ptr<Peer> peer_;
};

class FakeWriter final : public rtws::WsWriter {
 public:
  explicit FakeWriter(std::shared_ptr<Peer> p) : peer_(std::move(p)) {}
  awaitable<bool> send_text(std::string text) override {
    // Order matters: the stall gate comes first, then the abort check, then the failure budget,
    // and only then the record. A refused or aborted text is never recorded in `sent`.
    if (peer_->stalled) {
      (void)co_await peer_->gate_rx.recv();  // ends when aborted or released
      // When the gate is closed without abort, the stalled send goes ahead normally.
      if (peer_->aborted) co_return false;
    }
    if (peer_->fail_after == 0) co_return false;
    if (peer_->fail_after > 0) --peer_->fail_after;
    std::lock_guard lock(peer_->mutex);
    peer_->sent.push_back(std::move(text));
    co_return true;
  }
  // Only sets a flag, which tests poll to see that the close frame went out.
  awaitable<void> close() override {
    std::lock_guard lock(peer_->mutex);
    peer_->closed = true;
    co_return;
  }
  void abort() override {
    peer_->aborted = true;
    peer_->gate_tx.close();
    // Closing both channels ends a stuck send and a pending read.
    peer_->to_session.close();  // the reading side ends too
  }

 private:
  std::shared_ptr<Peer> peer_;
};

// The reader and the writer share one Peer, so the test sees both directions.
rtws::WsHalves halves(const std::shared_ptr<Peer>& peer) {
  return {std::make_unique<FakeReader>(peer), std::make_shared<FakeWriter>(peer)};
}

std::unique_ptr<OpenAiRealtimeSession> open(const std::shared_ptr<Peer>& peer) {
  // Uses the voice "verse", no instructions and the default modalities, so the first expected
  // message is the matching session.update.
  return OpenAiRealtimeSession::spawn(halves(peer), "verse", std::nullopt, default_modalities());
}

// Every item of the stream, until its end.
std::vector<std::string> drain(stt::EventStream<RealtimeEvent> stream) {
  // Blocks until the stream ends. Each item becomes its kind, or the text of its error.
  return rt::block_on([](stt::EventStream<RealtimeEvent> s) -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await s.next()) out.push_back(*item ? std::string((*item)->kind()) : item->error().to_string());
    co_return out;
  }(std::move(stream)));
}

template <class F>
bool eventually(F f) {
  // Polls up to 2000 times, 5 ms apart, which is about ten seconds before giving up.
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A chunk of n bytes, all with value v.
stt::SharedBytes chunk(std::size_t n, std::uint8_t v = 1) { return stt::SharedBytes(std::vector<std::uint8_t>(n, v)); }

// After session.update, pushes go out in order. Text sends an item create plus response.create. A
// commit also asks for a response. An interrupt sends response.cancel. An empty audio chunk sends
// nothing. A second close still succeeds.
TEST(RealtimeSession, FirstMessageThenPushesInOrderThenCloseFrame) {
  auto peer = std::make_shared<Peer>();
  auto s = open(peer);
  ASSERT_TRUE(rt::block_on(s->push_text("hi")));
  ASSERT_TRUE(rt::block_on(s->push_audio(chunk(0))));  // sends nothing
  ASSERT_TRUE(rt::block_on(s->push_audio(chunk(3))));
  ASSERT_TRUE(rt::block_on(s->commit_input()));
  ASSERT_TRUE(rt::block_on(s->interrupt()));
  ASSERT_TRUE(rt::block_on(s->close()));
  ASSERT_TRUE(rt::block_on(s->close()));
  ASSERT_TRUE(eventually([&] { std::lock_guard l(peer->mutex); return peer->closed; }));
  const std::vector<std::string> expect = {
      openai_realtime::session_update("verse", std::nullopt, default_modalities()),
      openai_realtime::conversation_item_create("hi"),
      openai_realtime::response_create(),
      R"({"audio":"AQEB","type":"input_audio_buffer.append"})",
      openai_realtime::input_audio_commit(),
      openai_realtime::response_create(),
      openai_realtime::response_cancel(),
  };
  EXPECT_EQ(peer->seen(), expect);
  // Everything after close fails, except what sends nothing.
  EXPECT_EQ(rt::block_on(s->push_text("late")).error().to_string(), "transport error: openai realtime: stream closed");
  EXPECT_EQ(rt::block_on(s->push_audio(chunk(2))).error().text(), "openai realtime: stream closed");
  EXPECT_FALSE(rt::block_on(s->commit_input()));
  EXPECT_FALSE(rt::block_on(s->interrupt()));
  EXPECT_TRUE(rt::block_on(s->push_audio(chunk(0))));
  // The service's close ends the stream with one "done".
  (void)peer->to_session.try_send(WsRead::text(R"({"type":"response.cancelled"})"));
  (void)peer->to_session.try_send(WsRead::close());
  // The first events() call takes the live stream; a later call gets one that ends at once.
  auto events = s->events();
  EXPECT_EQ(drain(s->events()), std::vector<std::string>{});  // the second stream ends at once
  EXPECT_EQ(drain(events), (std::vector<std::string>{"barge_in", "done"}));
}

TEST(RealtimeSession, AFailedSendStopsTheWriterAndLaterPushesFail) {
  auto peer = std::make_shared<Peer>();
  // The one allowed send is used by session.update, so the audio push is queued but its send
  // fails.
  peer->fail_after = 1;  // the first message goes, the next send fails
  auto s = open(peer);
  ASSERT_TRUE(rt::block_on(s->push_audio(chunk(1))));
  // A refused first message queues no second one.
  ASSERT_TRUE(eventually([&] {
    // The push is accepted before the writer fails, so this polls until the writer's failure shows
    // up.
    auto r = rt::block_on(s->commit_input());
    return !r && r.error().text() == "openai realtime: stream closed";
  }));
  // Only session.update was recorded.
  EXPECT_EQ(peer->seen().size(), 1u);
  EXPECT_TRUE(rt::block_on(s->close()));
  (void)peer->to_session.try_send(WsRead::error("reset by peer"));
  EXPECT_EQ(drain(s->events()),
            (std::vector<std::string>{"transport error: openai realtime recv: reset by peer", "done"}));
}

// A stalled peer holds session.update inside the writer's send. The queue then takes 64 pushes,
// and the 65th waits. Racing that push against a 300 ms sleep and getting index 1 shows the sleep
// won.
TEST(RealtimeSession, OutgoingQueueHoldsSixtyFourThenPushesWait) {
  auto peer = std::make_shared<Peer>();
  peer->stalled = true;
  auto s = open(peer);
  // The writer holds the first message in its stuck send; 64 more fit.
  ASSERT_TRUE(eventually([&] { return s.get() && peer->gate_rx.waiting() == 1; }));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(rt::block_on(s->push_audio(chunk(4))));
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = rt::block_on([](OpenAiRealtimeSession* s) -> awaitable<std::size_t> {
    auto r = co_await (s->push_audio(chunk(4)) || rt::sleep_for(300ms));
    co_return r.index();
  }(s.get()));
  EXPECT_EQ(raced, 1u);  // the 65th push was still waiting
  // Once the peer reads again, everything queued goes out, then the close frame.
  auto events = s->events();
  // Dropping the session while stalled still flushes the queue once the gate opens. The 65
  // messages are session.update plus the 64 pushes; the raced push was cancelled and never sent.
  s = nullptr;
  peer->gate_tx.close();
  ASSERT_TRUE(eventually([&] { std::lock_guard l(peer->mutex); return peer->closed; }));
  EXPECT_EQ(peer->seen().size(), 65u);
  (void)peer->to_session.try_send(WsRead::close());
  EXPECT_EQ(drain(events), std::vector<std::string>{"done"});
}

// The push that never waits: done while the queue has room, in order with
// the waiting kind, refused with nothing queued once the queue is full, and
// failing like push_audio after close.
TEST(RealtimeSession, PushWithoutWaitingTakesRoomOnlyAndKeepsOrder) {
  auto peer = std::make_shared<Peer>();
  peer->stalled = true;
  auto s = open(peer);
  ASSERT_TRUE(eventually([&] { return s.get() && peer->gate_rx.waiting() == 1; }));
  // try_push_audio returns an empty optional when it would wait, otherwise the push result.
  EXPECT_TRUE(s->try_push_audio(chunk(0)).value());  // sends nothing
  for (int i = 0; i < 64; ++i) {
    const auto byte = static_cast<std::uint8_t>(i);
    // Alternating non-waiting and waiting pushes, each tagged with its own byte, checks that both
    // kinds share one order.
    if (i % 2 == 0) {
      auto done = s->try_push_audio(chunk(3, byte));
      ASSERT_TRUE(done.has_value() && done->has_value()) << i;
    } else {
      ASSERT_TRUE(rt::block_on(s->push_audio(chunk(3, byte))));
    }
  }
  // A full queue refuses without queueing anything; the byte 99 never appears in what was sent.
  EXPECT_FALSE(s->try_push_audio(chunk(3, 99)).has_value());  // full: would wait
  peer->gate_tx.close();
  ASSERT_TRUE(rt::block_on(s->close()));
  ASSERT_TRUE(eventually([&] { std::lock_guard l(peer->mutex); return peer->closed; }));
  const auto seen = peer->seen();
  ASSERT_EQ(seen.size(), 65u);
  // seen[0] is session.update, so the i-th push is at index i+1.
  for (int i = 0; i < 64; ++i) {
    const std::vector<std::uint8_t> bytes(3, static_cast<std::uint8_t>(i));
    EXPECT_EQ(seen[i + 1], openai_realtime::input_audio_append(bytes)) << i;
  }
  // After close, the optional holds a value, and that value is the closed error.
  auto late = s->try_push_audio(chunk(2));
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->error().text(), "openai realtime: stream closed");
  (void)peer->to_session.try_send(WsRead::close());
  EXPECT_EQ(drain(s->events()), std::vector<std::string>{"done"});
}

TEST(RealtimeSession, CloseOnAStuckPeerEndsTheWriterAndDoneArrives) {
  auto peer = std::make_shared<Peer>();
  peer->stalled = true;
  // The session is built directly so close_wait can be set. At 200 ms, close stops waiting on the
  // stuck writer and aborts it.
  rtws::SessionSpec spec;
  spec.capabilities = &openai_realtime_capabilities();
  spec.closed_text = "openai realtime: stream closed";
  spec.mapper = &openai_realtime::map_read;
  spec.close_wait = 200ms;
  OpenAiRealtimeSession s(std::make_unique<rtws::WsSession>(halves(peer), std::move(spec), std::string("first")));
  // The writer is stuck sending the first message, "first".
  ASSERT_TRUE(eventually([&] { return peer->gate_rx.waiting() == 1; }));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(rt::block_on(s.push_audio(chunk(4))));
  EXPECT_TRUE(rt::block_on(s.close()));
  EXPECT_TRUE(peer->aborted);
  EXPECT_EQ(drain(s.events()), std::vector<std::string>{"done"});
  EXPECT_FALSE(rt::block_on(s.push_audio(chunk(1))));
}

// Destroying the session closes the socket, and a stream taken from it earlier keeps working.
TEST(RealtimeSession, DroppingTheSessionClosesTheSocket) {
  auto peer = std::make_shared<Peer>();
  auto s = open(peer);
  auto events = s->events();
  s.reset();
  ASSERT_TRUE(eventually([&] { std::lock_guard l(peer->mutex); return peer->closed; }));
  (void)peer->to_session.try_send(WsRead::close());
  EXPECT_EQ(drain(events), std::vector<std::string>{"done"});
}

TEST(RealtimeSession, AFullEventQueueStopsReading) {
  auto peer = std::make_shared<Peer>();
  auto s = open(peer);
  // With an event queue of 64, the reader stops after 65 reads: 64 queued and one waiting for
  // room. The sleep checks that no further read happens. Draining then yields 100 barge-ins and
  // "done".
  for (int i = 0; i < 100; ++i) (void)peer->to_session.try_send(WsRead::text(R"({"type":"response.cancelled"})"));
  (void)peer->to_session.try_send(WsRead::close());
  // 64 queued, one more read and waiting for room.
  ASSERT_TRUE(eventually([&] { return peer->reads.load() == 65; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer->reads.load(), 65u);
  auto got = drain(s->events());
  ASSERT_EQ(got.size(), 101u);
  EXPECT_EQ(got.back(), "done");
}

}  // namespace
}  // namespace velto::tts
