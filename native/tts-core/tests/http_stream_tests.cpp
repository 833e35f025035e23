// Streamed bodies end to end against a small loopback server: the HTTP
// client's piece queue with its pause and resume, and the body pump that
// turns pieces into numbered chunks. Run under the sanitizers as well, where
// the hand-over between the client's strand, the pump and the reader is
// checked.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velto/runtime/runtime.hpp"
#include "velto/tts-core/http_stream.hpp"
#include "velto/tts-core/rest.hpp"

namespace velto::tts {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kBig = 32 * 1024 * 1024;

// One thread per connection, blocking sockets; one request per connection.
//   /pieces  "one", "two", "three" as chunks 20 ms apart
//   /empty   an empty body
//   /abort   "first", "second", then the connection drops mid-body
//   /big     kBig bytes, counted in `sent` as the socket takes them
//   /refused 429 with a body
class Server {
 public:
  Server() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
      throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Server() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> big_done{false};

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  static std::string chunk(std::string_view piece) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    return std::string(size) + std::string(piece) + "\r\n";
  }

  void serve(int fd) {
    std::string buffer;
    char data[4096];
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, data, sizeof data, 0);
      if (n <= 0) return;
      buffer.append(data, static_cast<std::size_t>(n));
    }
    const std::size_t sp = buffer.find(' ');
    const std::string path = buffer.substr(sp + 1, buffer.find(' ', sp + 1) - sp - 1);
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    if (path == "/pieces") {
      if (!send_all(fd, chunked)) return;
      for (const char* piece : {"one", "two", "three"}) {
        std::this_thread::sleep_for(20ms);
        if (!send_all(fd, chunk(piece))) return;
      }
      send_all(fd, "0\r\n\r\n");
    } else if (path == "/empty") {
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (path == "/abort") {
      if (!send_all(fd, chunked + chunk("first"))) return;
      std::this_thread::sleep_for(20ms);
      send_all(fd, chunk("second"));
      std::this_thread::sleep_for(20ms);
    } else if (path == "/big") {
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBig) + "\r\nConnection: close\r\n\r\n")) {
        return;
      }
      const std::string block(16384, 'b');
      for (std::size_t left = kBig; left > 0; left -= block.size()) {
        if (!send_all(fd, block)) break;
        sent += block.size();
      }
      big_done = true;
    } else {
      send_all(fd, "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 9\r\nConnection: close\r\n\r\nslow down");
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

stt::HttpClient client() {
  auto c = stt::build_http_client({std::nullopt, 5, 10});
  if (!c) throw std::runtime_error(c.error().to_string());
  return *c;
}

stt::HttpRequest post(std::string url) {
  stt::HttpRequest r;
  r.method = stt::HttpRequest::Method::post;
  r.url = std::move(url);
  r.body = stt::SharedBytes(std::vector<std::uint8_t>{'{', '}'});
  return r;
}

// Opens the stream the way the backends do: head, queue, pump.
asio::awaitable<stt::EventStream<AudioChunk>> open(stt::HttpClient c, std::string url) {
  auto reply = co_await c.send_streamed(post(std::move(url)), kBodyPiecesQueued);
  if (!reply) throw std::runtime_error(reply.error());
  auto queue = stt::event_queue<AudioChunk>(kChunkQueueCapacity);
  rt::spawn(pump_body(std::move(reply->body), std::move(queue.first), "test stream: "));
  co_return std::move(queue.second);
}

// The same, keeping a view of the transfer's counters.
struct Watched {
  stt::EventStream<AudioChunk> events;
  stt::HttpBodyWatch watch;
};

asio::awaitable<Watched> open_watched(stt::HttpClient c, std::string url) {
  auto reply = co_await c.send_streamed(post(std::move(url)), kBodyPiecesQueued);
  if (!reply) throw std::runtime_error(reply.error());
  stt::HttpBodyWatch watch = reply->body.watch();
  auto queue = stt::event_queue<AudioChunk>(kChunkQueueCapacity);
  rt::spawn(pump_body(std::move(reply->body), std::move(queue.first), "test stream: "));
  co_return Watched{std::move(queue.second), std::move(watch)};
}

asio::awaitable<std::vector<ChunkItem>> drain(stt::EventStream<AudioChunk> events) {
  std::vector<ChunkItem> out;
  for (;;) {
    auto item = co_await events.next();
    if (!item) co_return out;
    out.push_back(std::move(*item));
  }
}

std::string text(const stt::SharedBytes& b) { return std::string(b.data(), b.data() + b.size()); }

TEST(HttpStream, PiecesBecomeNumberedChunksTheLastFinal) {
  Server server;
  auto items = rt::block_on(drain(rt::block_on(open(client(), server.url("/pieces")))));
  ASSERT_EQ(items.size(), 3u);
  const char* expected[] = {"one", "two", "three"};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(items[i]);
    EXPECT_EQ(text(items[i]->bytes), expected[i]);
    EXPECT_EQ(items[i]->seq, i);
    EXPECT_EQ(items[i]->is_final, i == 2);
  }
}

TEST(HttpStream, EmptyBodyGivesOneEmptyFinalChunk) {
  Server server;
  auto items = rt::block_on(drain(rt::block_on(open(client(), server.url("/empty")))));
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0]);
  EXPECT_TRUE(items[0]->bytes.empty());
  EXPECT_EQ(items[0]->seq, 0u);
  EXPECT_TRUE(items[0]->is_final);
}

TEST(HttpStream, BodyErrorEndsTheStreamAndDropsTheHeldChunk) {
  Server server;
  auto items = rt::block_on(drain(rt::block_on(open(client(), server.url("/abort")))));
  ASSERT_EQ(items.size(), 2u);
  ASSERT_TRUE(items[0]);
  EXPECT_EQ(text(items[0]->bytes), "first");
  EXPECT_FALSE(items[0]->is_final);
  ASSERT_FALSE(items[1]);
  EXPECT_EQ(items[1].error().kind(), SttError::Kind::transport);
  EXPECT_TRUE(items[1].error().text().starts_with("test stream: ")) << items[1].error().text();
}

TEST(HttpStream, SlowReaderPausesTheTransfer) {
  Server server;
  auto events = rt::block_on(open(client(), server.url("/big")));
  // Nobody reads: once the queues are full the server can write only what
  // the socket buffers hold.
  std::size_t last = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    const std::size_t now = server.sent.load();
    if (now == last && now > 0) break;
    last = now;
  }
  EXPECT_LT(server.sent.load(), kBig / 2);
  EXPECT_FALSE(server.big_done.load());
  auto items = rt::block_on(drain(events));
  std::size_t total = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    ASSERT_TRUE(items[i]);
    EXPECT_EQ(items[i]->seq, i);
    total += items[i]->bytes.size();
  }
  EXPECT_EQ(total, kBig);
  EXPECT_TRUE(items.back()->is_final);
}

TEST(HttpStream, AReaderThatTakesNothingHoldsTheQueueTheChunkHandedOverAndTheNewestPiece) {
  Server server;
  auto [events, watch] = rt::block_on(open_watched(client(), server.url("/big")));
  // Nobody reads: wait until the transfer stands still.
  stt::HttpBodyCounters last;
  for (int i = 0, still = 0; i < 200 && still < 4; ++i) {
    std::this_thread::sleep_for(50ms);
    const auto now = watch.counters();
    still = now.pieces == last.pieces && now.pieces > 0 ? still + 1 : 0;
    last = now;
  }
  // Every piece taken from the connection: the 64 queued chunks, the chunk
  // the pump is handing over, and at most the newest piece, which libcurl
  // holds back while the transfer is paused. The client keeps none of its own.
  EXPECT_EQ(last.queued, 0u);
  EXPECT_TRUE(last.held_back);
  EXPECT_GE(last.pieces, kChunkQueueCapacity + 1);
  EXPECT_LE(last.pieces + (last.held_back ? 1 : 0), kChunkQueueCapacity + 2);
  EXPECT_FALSE(server.big_done.load());
  // All of it still arrives, in order, once the reader reads.
  auto items = rt::block_on(drain(events));
  std::size_t total = 0;
  std::size_t largest = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    ASSERT_TRUE(items[i]);
    EXPECT_EQ(items[i]->seq, i);
    total += items[i]->bytes.size();
    largest = std::max(largest, items[i]->bytes.size());
  }
  EXPECT_EQ(total, kBig);
  // One piece is at most one read of the connection.
  EXPECT_LE(largest, std::size_t{16384});
}

TEST(HttpStream, PausedTransferDoesNotCountAsASilentServer) {
  Server server;
  auto c = stt::build_http_client({std::nullopt, 5, 1});  // read timeout: 1 s
  ASSERT_TRUE(c);
  auto events = rt::block_on(open(*c, server.url("/big")));
  // Longer than the read timeout with the transfer paused for the reader.
  std::this_thread::sleep_for(2500ms);
  auto items = rt::block_on(drain(events));
  std::size_t total = 0;
  for (const auto& item : items) {
    ASSERT_TRUE(item) << item.error().to_string();
    total += item->bytes.size();
  }
  EXPECT_EQ(total, kBig);
}

TEST(HttpStream, ClosingTheReceiverEndsTheExchange) {
  Server server;
  {
    auto events = rt::block_on(open(client(), server.url("/big")));
    events.close();
  }
  for (int i = 0; i < 200 && !server.big_done.load(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(server.big_done.load());
  EXPECT_LT(server.sent.load(), kBig);
}

TEST(HttpStream, RefusedReplyBodyIsReadAsText) {
  Server server;
  auto c = client();
  auto go = [&]() -> asio::awaitable<std::pair<std::uint16_t, std::string>> {
    auto reply = co_await c.send_streamed(post(server.url("/refused")));
    if (!reply) throw std::runtime_error(reply.error());
    const std::uint16_t status = reply->status;
    std::string body = co_await read_body_text(std::move(reply->body));
    co_return std::pair{status, std::move(body)};
  };
  auto [status, body] = rt::block_on(go());
  EXPECT_EQ(status, 429);
  EXPECT_EQ(body, "slow down");
}

TEST(HttpStream, ManyStreamsAtOnce) {
  Server server;
  auto c = client();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto items = rt::block_on(drain(rt::block_on(open(c, server.url("/pieces")))));
      if (items.size() == 3 && items[2] && items[2]->is_final) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

}  // namespace
}  // namespace velto::tts
