// The session skeleton's writer task and outgoing side, the two halves over a
// connection, and the live transcription session built on the skeleton.
#include "velto/stt-remote-core/ws_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cxxabi.h>

#include <atomic>

#include "testing_internal.hpp"

namespace velto::stt::ws {

namespace asio = boost::asio;
using asio::awaitable;

asio::awaitable<bool> Writer::send_binary(SharedBytes bytes) {
  (void)bytes;
  co_return false;
}

namespace detail {
namespace {

std::atomic<std::size_t> g_tasks{0};

// Waits until reading has stopped, or the handshake timeout has passed.
awaitable<void> reading_stopped_or_timeout(const rt::Receiver<bool>& reading) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, ws::handshake_timeout());
  (void)co_await (reading.recv() || timer.async_wait(asio::use_awaitable));
}

// Sends the queued messages. Ends at a close request, at the end-of-input
// message, at the end of the queue or at a failed send; its end refuses later
// pushes and releases `done`.
//
// After the end-of-input message the service sends its last results and then
// closes; our close handshake would make the WebSocket library discard them,
// so it starts only once reading has stopped (or after the handshake timeout,
// for a service that never closes).
awaitable<void> writer_task(OutgoingQueue queue, std::shared_ptr<Writer> writer, rt::Sender<bool> done,
                            rt::Receiver<bool> reading, std::string end_of_input, Family family) {
  TaskCount count(family);
  for (;;) {
    auto item = co_await queue->recv();
    if (!item || item->kind == Outgoing::Kind::close) {
      co_await writer->close();
      break;
    }
    if (item->kind == Outgoing::Kind::end_of_input) {
      (void)co_await writer->send_text(end_of_input);
      co_await reading_stopped_or_timeout(reading);
      co_await writer->close();
      break;
    }
    // The message stays alive in this frame while it is written.
    // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
    bool sent = false;
    if (item->kind == Outgoing::Kind::binary) {
      sent = co_await writer->send_binary(std::move(item->bytes));
    } else {
      sent = co_await writer->send_text(std::move(item->text));
    }
    if (!sent) break;
  }
  queue->close();
  (void)done;  // released with the frame: the reading task stops waiting
}

}  // namespace

TaskCount::TaskCount(Family family) : counted_(family == Family::live) {
  if (counted_) g_tasks.fetch_add(1, std::memory_order_relaxed);
}

TaskCount::~TaskCount() {
  if (counted_) g_tasks.fetch_sub(1, std::memory_order_relaxed);
}

void swallow(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

void start(const std::optional<rt::Executor>& executor, awaitable<void> body) {
  if (executor) {
    asio::co_spawn(*executor, std::move(body), swallow);
  } else {
    rt::spawn(std::move(body));
  }
}

WriterLink start_writer(const std::optional<rt::Executor>& executor, OutgoingQueue queue,
                        std::shared_ptr<Writer> writer, Family family, std::string end_of_input) {
  auto [done_tx, done_rx] = rt::channel<bool>(1);
  auto [reading_tx, reading_rx] = rt::channel<bool>(1);
  start(executor, writer_task(std::move(queue), std::move(writer), std::move(done_tx), std::move(reading_rx),
                              std::move(end_of_input), family));
  return WriterLink{std::move(reading_tx), std::move(done_rx)};
}

Outbox::Outbox(rt::Sender<Outgoing> sender, std::shared_ptr<Writer> writer, Family family, std::string closed_text,
               std::chrono::milliseconds close_wait)
    : sender_(std::move(sender)),
      writer_(std::move(writer)),
      family_(family),
      closed_text_(std::move(closed_text)),
      close_wait_(close_wait) {}

Result<void> Outbox::refused() const { return std::unexpected(SttError::transport(closed_text_)); }

awaitable<Result<void>> Outbox::send(Outgoing item) {
  if (closed_ || !sender_) co_return refused();
  // The caller is about to end its step: the writer, when it waits for a
  // message, resumes on the caller's thread once the caller is done there.
  auto sent = co_await sender_->send(std::move(item), rt::Resume::after_this);
  if (!sent) co_return refused();
  co_return Result<void>();
}

std::optional<Result<void>> Outbox::try_send(Outgoing& item) {
  if (closed_ || !sender_) return refused();
  auto sent = sender_->try_send(std::move(item), rt::Resume::after_this);
  if (sent) return Result<void>();
  if (sent.error().reason == rt::QueueError::full) {
    item = std::move(sent.error().item);
    return std::nullopt;
  }
  return refused();
}

awaitable<Result<void>> Outbox::finish() {
  if (closed_) co_return Result<void>();
  closed_ = true;
  if (sender_) {
    Outgoing marker{Outgoing::Kind::end_of_input, {}, {}};
    (void)co_await sender_->send(std::move(marker));
  }
  co_return Result<void>();
}

awaitable<Result<void>> Outbox::close() {
  if (family_ == Family::live) {
    closed_ = true;
    sender_.reset();  // the writer sends what is queued, then closes the connection
    co_return Result<void>();
  }
  if (closed_) co_return Result<void>();
  closed_ = true;
  auto tried = sender_->try_send(Outgoing{Outgoing::Kind::close, {}, {}});
  if (tried || tried.error().reason != rt::QueueError::full) co_return Result<void>();
  // The queue is full: wait for room, but not forever: a peer that has
  // stopped reading would hold the writer, and this call, for good.
  using namespace asio::experimental::awaitable_operators;
  Outgoing request{Outgoing::Kind::close, {}, {}};
  auto raced = co_await (sender_->send(std::move(request)) || rt::sleep_for(close_wait_));
  if (raced.index() == 1) writer_->abort();
  co_return Result<void>();
}

bool Outbox::writer_stopped() const { return !sender_ || sender_->receiver_gone(); }

}  // namespace detail

// ---- the two halves over a connection ----

namespace {

// Set once: the connection is ended at once (its socket closed), so that
// every pending read or send gives up, and later ones do nothing.
struct Abort {
  explicit Abort(Connection c) : conn(std::move(c)) {}
  Connection conn;
  std::atomic<bool> done{false};

  void fire() {
    if (!done.exchange(true)) conn.abort();
  }
};

class ConnectionReader final : public Reader {
 public:
  ConnectionReader(Connection c, std::shared_ptr<Abort> a) : conn_(std::move(c)), abort_(std::move(a)) {}

  awaitable<Read> read() override {
    if (abort_->done.load()) co_return Read::end();
    auto got = co_await conn_.receive();
    // Ended by `abort` while reading: whatever the read saw, this is the end.
    if (abort_->done.load()) co_return Read::end();
    switch (got.kind) {
      case Received::Kind::text: co_return Read::text(std::move(got.data));
      case Received::Kind::binary: co_return Read::binary(std::move(got.data));
      case Received::Kind::closed: co_return Read::close();
      case Received::Kind::error: co_return Read::error(std::move(got.data));
    }
    co_return Read::end();
  }

 private:
  Connection conn_;
  std::shared_ptr<Abort> abort_;
};

class ConnectionWriter final : public Writer {
 public:
  ConnectionWriter(Connection c, std::shared_ptr<Abort> a) : conn_(std::move(c)), abort_(std::move(a)) {}

  awaitable<bool> send_text(std::string text) override {
    if (abort_->done.load()) co_return false;
    auto sent = co_await conn_.send_text(text);
    co_return sent.has_value() && !abort_->done.load();
  }

  awaitable<bool> send_binary(SharedBytes bytes) override {
    if (abort_->done.load()) co_return false;
    auto sent = co_await conn_.send_binary(bytes.span());
    co_return sent.has_value() && !abort_->done.load();
  }

  awaitable<void> close() override {
    if (abort_->done.load()) co_return;
    (void)co_await conn_.close();
  }

  void abort() override { abort_->fire(); }

 private:
  Connection conn_;
  std::shared_ptr<Abort> abort_;
};

}  // namespace

Halves split(Connection connection) {
  auto abort = std::make_shared<Abort>(connection);
  Halves halves;
  halves.reader = std::make_unique<ConnectionReader>(connection, abort);
  halves.writer = std::make_shared<ConnectionWriter>(connection, abort);
  halves.executor = connection.executor();
  return halves;
}

// ---- live transcription sessions ----

namespace {

using LiveCore = SessionCore<StreamEvent>;

class LiveSession final : public StreamingSession {
 public:
  LiveSession(std::unique_ptr<LiveCore> core, const SttCapabilities* capabilities)
      : core_(std::move(core)), capabilities_(capabilities) {}

  const SttCapabilities& capabilities() const override { return *capabilities_; }

  // The writer, when it waits for audio, resumes on the pushing worker once
  // the push's caller is done there: the push's body is about to end.
  awaitable<Result<void>> push_audio(SharedBytes chunk) override {
    if (chunk.empty()) co_return Result<void>();
    // A named item: GCC 12 mishandles a braced temporary in a co_await operand.
    Outgoing item{Outgoing::Kind::binary, {}, std::move(chunk)};
    co_return co_await core_->send(std::move(item));
  }

  std::optional<Result<void>> try_push_audio(const SharedBytes& chunk) override {
    if (chunk.empty()) return Result<void>();
    Outgoing item{Outgoing::Kind::binary, {}, chunk};
    return core_->try_send(item);
  }

  awaitable<Result<void>> finish() override { return core_->finish(); }
  awaitable<Result<void>> close() override { return core_->close(); }
  rt::Executor home() const override { return core_->home(); }
  EventStream<StreamEvent> events() override { return core_->events(); }

 private:
  std::unique_ptr<LiveCore> core_;
  const SttCapabilities* capabilities_;
};

}  // namespace

std::unique_ptr<StreamingSession> start_live_session(Connection connection, LiveSessionSpec spec) {
  Protocol<StreamEvent> protocol;
  protocol.family = Family::live;
  protocol.closed_text = std::move(spec.closed_text);
  protocol.end_of_input = std::move(spec.end_of_audio);
  protocol.map = [map = std::move(spec.map)](Read& read, std::uint64_t&) -> MappedItems<StreamEvent> {
    switch (read.kind) {
      case Read::Kind::text: {
        Mapped mapped = map(read.data);
        return {std::move(mapped.items), mapped.stop};
      }
      case Read::Kind::error: {
        MappedItems<StreamEvent> out;
        out.items.emplace_back(std::unexpected(SttError::transport("ws recv: " + read.data)));
        out.stop = true;
        return out;
      }
      case Read::Kind::close:
      case Read::Kind::end: return {{}, true};
      default: return {};
    }
  };
  auto core = std::make_unique<LiveCore>(split(std::move(connection)), std::move(protocol));
  return std::make_unique<LiveSession>(std::move(core), spec.capabilities);
}

namespace test_hooks {
std::size_t live_tasks() { return detail::g_tasks.load(std::memory_order_relaxed); }
}  // namespace test_hooks

}  // namespace velto::stt::ws
