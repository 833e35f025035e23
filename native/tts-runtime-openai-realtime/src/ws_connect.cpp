// The session's view of a connection made by ws::connect: a read half and a
// write half over one shared connection, and a way to end both at once.
#include "velto/stt-remote-core/ws.hpp"
#include "velto/tts-runtime-openai-realtime/ws_session.hpp"

#include <atomic>

namespace velto::tts::rtws {
namespace {

using boost::asio::awaitable;

// Set once: the connection is ended at once (its socket closed), so that
// every pending read or send gives up, and later ones do nothing.
struct Abort {
  explicit Abort(stt::ws::Connection c) : conn(std::move(c)) {}
  stt::ws::Connection conn;
  std::atomic<bool> done{false};
  // Our close handshake has begun: the pending read then ends as the
  // connection does, which is no receive error of the service's.
  std::atomic<bool> closing{false};

  void fire() {
    if (!done.exchange(true)) conn.abort();
  }
};

class Reader final : public WsReader {
 public:
  Reader(stt::ws::Connection c, std::shared_ptr<Abort> a) : conn_(std::move(c)), abort_(std::move(a)) {}

  awaitable<WsRead> read() override {
    if (abort_->done.load()) co_return WsRead::end();
    auto got = co_await conn_.receive();
    // Ended by `abort` while reading: whatever the read saw, this is the end.
    if (abort_->done.load()) co_return WsRead::end();
    using K = stt::ws::Received::Kind;
    switch (got.kind) {
      case K::text: co_return WsRead::text(std::move(got.data));
      case K::binary: co_return WsRead::binary(std::move(got.data));
      case K::closed: co_return WsRead::close();
      case K::error:
        if (abort_->closing.load()) co_return WsRead::close();
        co_return WsRead::error(std::move(got.data));
    }
    co_return WsRead::end();
  }

 private:
  stt::ws::Connection conn_;
  std::shared_ptr<Abort> abort_;
};

class Writer final : public WsWriter {
 public:
  Writer(stt::ws::Connection c, std::shared_ptr<Abort> a) : conn_(std::move(c)), abort_(std::move(a)) {}

  awaitable<bool> send_text(std::string text) override {
    if (abort_->done.load()) co_return false;
    auto sent = co_await conn_.send_text(text);
    co_return sent.has_value() && !abort_->done.load();
  }

  awaitable<void> close() override {
    if (abort_->done.load()) co_return;
    abort_->closing = true;
    (void)co_await conn_.close();
  }

  void abort() override { abort_->fire(); }

 private:
  stt::ws::Connection conn_;
  std::shared_ptr<Abort> abort_;
};

}  // namespace

awaitable<Result<WsHalves>> connect(std::string url, std::vector<stt::HttpHeader> headers) {
  auto connected = co_await stt::ws::connect(url, headers);
  // The URL may carry a key in its query; the header values are wiped by
  // their own type when `headers` goes.
  stt::SecretText(std::move(url)).wipe();
  headers.clear();
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  auto abort = std::make_shared<Abort>(*connected);
  WsHalves halves;
  halves.reader = std::make_unique<Reader>(*connected, abort);
  halves.writer = std::make_shared<Writer>(*connected, abort);
  halves.executor = connected->executor();
  co_return halves;
}

}  // namespace velto::tts::rtws
