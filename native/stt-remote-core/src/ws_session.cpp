// A live transcription session over one WebSocket connection: the audio
// queue, the event queue, the connection task and the writer task.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cxxabi.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "velto/runtime/queue.hpp"
#include "velto/stt-remote-core/ws.hpp"
#include "testing_internal.hpp"

namespace velto::stt::ws {

namespace asio = boost::asio;

namespace {

std::atomic<std::size_t> g_tasks{0};

// Counts a running task for the leak checks of the tests.
struct TaskCount {
  TaskCount() { g_tasks.fetch_add(1, std::memory_order_relaxed); }
  ~TaskCount() { g_tasks.fetch_sub(1, std::memory_order_relaxed); }
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;
};

using Item = EventItem<StreamEvent>;
using AudioRx = std::shared_ptr<rt::Receiver<SharedBytes>>;

// An exception leaving a task ends that task only; thread cancellation goes on.
void swallow(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

// Waits until reading has stopped, or the handshake timeout has passed.
asio::awaitable<void> reading_stopped_or_timeout(const rt::Receiver<bool>& reading) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, ws::handshake_timeout());
  (void)co_await (reading.recv() || timer.async_wait(asio::use_awaitable));
}

// Sends the queued audio; an empty chunk is the end-of-audio marker. Ends at
// the marker, at the end of the queue or at a failed send; its end releases
// the queue (later pushes are refused) and `done`.
//
// After the end-of-audio message the service sends its last results and then
// closes; our close handshake would make the WebSocket library discard them,
// so it starts only once reading has stopped (or after the handshake timeout,
// for a service that never closes).
asio::awaitable<void> writer(Connection conn, AudioRx audio, rt::Sender<bool> done, std::shared_ptr<rt::Receiver<bool>> reading,
                             std::string end_of_audio) {
  TaskCount count;
  for (;;) {
    auto chunk = co_await audio->recv();
    if (!chunk) {
      (void)co_await conn.close();
      break;
    }
    if (chunk->empty()) {
      (void)co_await conn.send_text(end_of_audio);
      co_await reading_stopped_or_timeout(*reading);
      (void)co_await conn.close();
      break;
    }
    // The chunk stays alive in this frame while the message is written.
    auto sent = co_await conn.send_binary(chunk->span());
    if (!sent) break;
  }
  audio->close();
  (void)done;  // released with the frame: the connection task stops waiting
}

// Reads and maps the service's messages until reading stops, then ends the
// writer, waits for it and releases the event queue.
asio::awaitable<void> connection_task(Connection conn, AudioRx audio, rt::Sender<Item> events,
                                      std::function<Mapped(std::string_view)> map, std::string end_of_audio) {
  TaskCount count;
  auto [done_tx, done_rx] = rt::channel<bool>(1);
  // Dropped when reading stops: the writer may then close the connection.
  auto [reading_tx, reading_rx] = rt::channel<bool>(1);
  auto reading = std::make_shared<rt::Receiver<bool>>(std::move(reading_rx));
  asio::co_spawn(conn.executor(),
                 writer(conn, audio, std::move(done_tx), std::move(reading), std::move(end_of_audio)), swallow);
  std::optional<rt::Sender<bool>> reading_guard(std::move(reading_tx));

  for (;;) {
    Received got = co_await conn.receive();
    if (got.kind == Received::Kind::binary) continue;
    if (got.kind == Received::Kind::closed) break;
    if (got.kind == Received::Kind::error) {
      (void)co_await events.send(Item(std::unexpected(SttError::transport("ws recv: " + got.data))));
      break;
    }
    Mapped mapped = map(got.data);
    for (auto& item : mapped.items) {
      // A reader that is gone drops the rest of this message's items. A step
      // waiting for the item runs on this thread once this task is back at
      // its socket, without waking another worker.
      auto sent = co_await events.send(std::move(item), rt::Resume::after_this);
      if (!sent) break;
    }
    if (mapped.stop) break;
  }
  // The writer would otherwise wait for audio that nobody may still send.
  reading_guard.reset();
  audio->close();
  (void)co_await done_rx.recv();
}

class LiveSession final : public StreamingSession {
 public:
  LiveSession(rt::Sender<SharedBytes> audio_tx, EventStream<StreamEvent> events, LiveSessionSpec spec,
              rt::Executor home)
      : home_(std::move(home)),
        audio_tx_(std::move(audio_tx)),
        slot_(std::make_shared<Slot>()),
        closed_text_(std::move(spec.closed_text)),
        capabilities_(spec.capabilities) {
    slot_->stream = std::move(events);
  }

  const SttCapabilities& capabilities() const override { return *capabilities_; }

  // The writer, when it waits for audio, resumes on the pushing worker once
  // the push's caller is done there: the push's body is about to end.
  asio::awaitable<Result<void>> push_audio(SharedBytes chunk) override {
    if (chunk.empty()) co_return Result<void>();
    if (finished_ || !audio_tx_) co_return std::unexpected(SttError::transport(closed_text_));
    auto sent = co_await audio_tx_->send(std::move(chunk), rt::Resume::after_this);
    if (!sent) co_return std::unexpected(SttError::transport(closed_text_));
    co_return Result<void>();
  }

  std::optional<Result<void>> try_push_audio(const SharedBytes& chunk) override {
    if (chunk.empty()) return Result<void>();
    if (finished_ || !audio_tx_) return std::unexpected(SttError::transport(closed_text_));
    auto sent = audio_tx_->try_send(chunk, rt::Resume::after_this);
    if (sent) return Result<void>();
    if (sent.error().reason == rt::QueueError::full) return std::nullopt;
    return std::unexpected(SttError::transport(closed_text_));
  }

  asio::awaitable<Result<void>> finish() override {
    if (finished_) co_return Result<void>();
    finished_ = true;
    if (audio_tx_) (void)co_await audio_tx_->send(SharedBytes());
    co_return Result<void>();
  }

  asio::awaitable<Result<void>> close() override {
    finished_ = true;
    audio_tx_.reset();  // the writer sends what is queued, then closes the connection
    co_return Result<void>();
  }

  rt::Executor home() const override { return home_; }

  EventStream<StreamEvent> events() override {
    std::lock_guard lock(slot_->mutex);
    auto stream = std::move(slot_->stream);
    slot_->stream = EventStream<StreamEvent>();
    return stream;
  }

 private:
  struct Slot {
    std::mutex mutex;
    EventStream<StreamEvent> stream;  // default-made (ended) once taken
  };

  rt::Executor home_;
  std::optional<rt::Sender<SharedBytes>> audio_tx_;
  std::shared_ptr<Slot> slot_;
  bool finished_ = false;
  std::string closed_text_;
  const SttCapabilities* capabilities_;
};

}  // namespace

std::unique_ptr<StreamingSession> start_live_session(Connection connection, LiveSessionSpec spec) {
  auto [audio_tx, audio_rx] = rt::channel<SharedBytes>(kLiveQueueCapacity);
  auto [event_tx, events] = event_queue<StreamEvent>(kLiveQueueCapacity);
  auto audio = std::make_shared<rt::Receiver<SharedBytes>>(std::move(audio_rx));
  auto executor = connection.executor();
  asio::co_spawn(executor,
                 connection_task(std::move(connection), std::move(audio), std::move(event_tx), spec.map,
                                 spec.end_of_audio),
                 swallow);
  return std::make_unique<LiveSession>(std::move(audio_tx), std::move(events), std::move(spec), executor);
}

namespace test_hooks {
std::size_t live_tasks() { return g_tasks.load(std::memory_order_relaxed); }
}  // namespace test_hooks

}  // namespace velto::stt::ws
