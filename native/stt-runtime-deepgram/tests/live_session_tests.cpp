// A live stream against an in-process WebSocket server on 127.0.0.1: the
// session's tasks, queues and connection under concurrent use.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <thread>

#include "velto/runtime/runtime.hpp"
#include "velto/stt-runtime-deepgram/runner.hpp"
#include "velto/stt-remote-core/testing.hpp"

namespace velto::stt {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A non-final result, so the client should see one Partial for each binary chunk it sends.
constexpr const char* kResult =
    R"({"type":"Results","channel":{"alternatives":[{"transcript":"chunk"}]},"is_final":false,"start":0,"duration":1})";

// Answers every binary message with one Results message; at CloseStream sends
// a final result and closes. Serves `connections` connections, one at a time.
class Server {
 public:
  // Port 0 lets the OS pick a free port. The thread starts serving at once, and the destructor
  // waits until all `connections` connections have been served.
  explicit Server(int connections) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) serve_one();
    });
  }
  ~Server() { thread_.join(); }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Counts only binary payload bytes. It is atomic because the server thread writes it while the
  // test thread reads it.
  std::size_t bytes() const { return bytes_.load(); }

 private:
  // Each binary frame gets one partial reply. The first text frame is taken as end of audio and
  // gets a final result and a normal close.
  void serve_one() {
    tcp::socket socket(io_);
    acceptor_.accept(socket);
    websocket::stream<tcp::socket> ws(std::move(socket));
    beast::error_code ec;
    ws.accept(ec);
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
      // Any read error, including the client closing first, ends this connection.
      if (ec) return;
      if (!ws.got_text()) {
        bytes_ += buffer.size();
        ws.text(true);
        ws.write(asio::buffer(std::string_view(kResult)), ec);
      } else {
        ws.text(true);
        ws.write(asio::buffer(std::string_view(
                     R"({"type":"Results","channel":{"alternatives":[{"transcript":"last"}]},"is_final":true,"start":0,"duration":1})")),
                 ec);
        ws.close(websocket::close_code::normal, ec);
        // Read until the client's close frame answers ours.
        while (!ec) ws.read(buffer, ec);
        return;
      }
      if (ec) return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<std::size_t> bytes_{0};
};

// An inline key means no environment variable is needed; ws_base points at the local server over
// plain ws.
DeepgramRunner runner_for(std::uint16_t port) {
  auto config = DeepgramConfig::from_env();
  config.api_key = SecretRef::inline_key("k");
  config.ws_base = boost::urls::url("ws://127.0.0.1:" + std::to_string(port) + "/v1/listen");
  return *DeepgramRunner::create(std::move(config));
}

// Pushes `chunks` chunks while another task reads every event to the end.
asio::awaitable<std::pair<int, int>> one_session(const DeepgramRunner& runner, int chunks) {
  auto session = co_await runner.open_stream(StreamOptions{});
  if (!session) throw std::runtime_error(session.error().to_string());
  // The event stream is taken before any audio is pushed, so the reader task is already running
  // while chunks are sent.
  auto events = (*session)->events();
  std::atomic<int> partials = 0, finals = 0;
  // done_tx is moved into the reader and never sent on; the recv below is used to wait until the
  // reader has finished.
  auto [done_tx, done_rx] = rt::channel<bool>(1);
  rt::spawn([](auto events, std::atomic<int>& p, std::atomic<int>& f, rt::Sender<bool> done) -> asio::awaitable<void> {
    while (auto item = co_await events.next()) {
      // Error items are skipped and not counted.
      if (!*item) continue;
      if (std::holds_alternative<StreamEvent::Partial>((*item)->value)) ++p;
      if (std::holds_alternative<StreamEvent::Final>((*item)->value)) ++f;
    }
    (void)done;
  }(events, partials, finals, std::move(done_tx)));
  // Each chunk is 320 bytes, every byte 7.
  std::vector<std::uint8_t> bytes(320, 7);
  for (int i = 0; i < chunks; ++i) {
    auto pushed = co_await (*session)->push_audio(SharedBytes(bytes));
    if (!pushed) throw std::runtime_error(pushed.error().to_string());
  }
  (void)co_await (*session)->finish();
  (void)co_await done_rx.recv();
  // Once the stream has ended, a push must fail with the closed text set in open_stream.
  auto late = co_await (*session)->push_audio(SharedBytes(bytes));
  if (late || late.error().text() != "deepgram: stream closed") throw std::runtime_error("push after finish accepted");
  co_return std::pair<int, int>{partials.load(), finals.load()};
}

TEST(DeepgramLiveSession, StreamsAndEndsUnderConcurrentTasks) {
  // Expects 150 partials and one final per session, and 3 × 150 × 320 = 144000 bytes at the
  // server.
  constexpr int kSessions = 3, kChunks = 150;
  Server server(kSessions);
  const auto runner = runner_for(server.port());
  for (int i = 0; i < kSessions; ++i) {
    auto [partials, finals] = rt::block_on(one_session(runner, kChunks));
    EXPECT_EQ(partials, kChunks);
    EXPECT_EQ(finals, 1);
  }
  EXPECT_EQ(server.bytes(), std::size_t{kSessions} * kChunks * 320);
  const auto& hooks = velto::stt::testing::hooks();
  // Waits up to 500 × 10 ms = 5 s for session tasks and connections to wind down.
  for (int i = 0; i < 500 && (hooks.live_tasks() != 0 || hooks.live_connections() != 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(hooks.live_tasks(), 0u);
  EXPECT_EQ(hooks.live_connections(), 0u);
}

TEST(DeepgramLiveSession, RefusedConnectionIsATransportError) {
  std::uint16_t port;
  {
    asio::io_context io;
    // The acceptor closes at the end of this scope, so nothing listens on the port and the
    // connection is refused.
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  const auto runner = runner_for(port);
  auto session = rt::block_on(runner.open_stream(StreamOptions{}));
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().to_string().starts_with("transport error: ws connect: ")) << session.error().to_string();
}

}  // namespace
}  // namespace velto::stt
