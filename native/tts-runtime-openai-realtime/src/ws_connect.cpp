// The session's view of a connection made by ws::connect: a read half and a
// write half over one shared connection, and a way to end both at once.
#include "velto/stt-remote-core/ws.hpp"
#include "velto/tts-runtime-openai-realtime/ws_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>

namespace velto::tts::rtws {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

// Set once; every pending read or send of the connection gives up when it is.
struct Abort {
  Abort() : Abort(rt::channel<int>(1)) {}
  explicit Abort(std::pair<rt::Sender<int>, rt::Receiver<int>> ends)
      : sender(std::move(ends.first)), receiver(std::move(ends.second)) {}
  std::atomic<bool> done{false};
  // Our close handshake has begun: the pending read then ends as the
  // connection does, which is no receive error of the service's.
  std::atomic<bool> closing{false};
  rt::Sender<int> sender;
  rt::Receiver<int> receiver;

  void fire() {
    if (!done.exchange(true)) sender.close();
  }
  awaitable<void> wait() const { (void)co_await receiver.recv(); }
};

class Reader final : public WsReader {
 public:
  Reader(stt::ws::Connection c, std::shared_ptr<Abort> a) : conn_(std::move(c)), abort_(std::move(a)) {}

  awaitable<WsRead> read() override {
    if (abort_->done.load()) co_return WsRead::end();
    auto raced = co_await (conn_.receive() || abort_->wait());
    if (raced.index() == 1) co_return WsRead::end();
    auto& got = std::get<0>(raced);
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
    auto raced = co_await (conn_.send_text(text) || abort_->wait());
    co_return raced.index() == 0 && std::get<0>(raced).has_value();
  }

  awaitable<void> close() override {
    if (abort_->done.load()) co_return;
    abort_->closing = true;
    (void)co_await (conn_.close() || abort_->wait());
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
  auto abort = std::make_shared<Abort>();
  WsHalves halves;
  halves.reader = std::make_unique<Reader>(*connected, abort);
  halves.writer = std::make_shared<Writer>(*connected, abort);
  halves.executor = connected->executor();
  co_return halves;
}

}  // namespace velto::tts::rtws
