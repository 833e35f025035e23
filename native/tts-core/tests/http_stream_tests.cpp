// Streamed bodies end to end against a small loopback server: the HTTP
// client's piece queue with its pause and resume, and the body pump that
// turns pieces into numbered chunks. Run under the sanitizers as well, where
// the hand-over between the client's strand, the pump and the reader is
// checked.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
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
// One read of a streamed body's connection (the client's receive buffer).
constexpr std::size_t kOneRead = 16384;

// One thread per connection, blocking sockets; one request per connection.
//   /pieces  "one", "two", "three" as chunks 20 ms apart
//   /empty   an empty body
//   /abort   "first", "second", then the connection drops mid-body
//   /big     kBig bytes, counted in `sent` as the socket takes them (see
//            read_by_client)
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

  // Bytes of the /big body that the client (this process) has read from its
  // connection while the server is sending it: what the server wrote, less
  // what the kernel still holds on either side (not yet taken by the
  // client's socket, or waiting in it unread). Exact once both sides stand
  // still; nullopt when the connection cannot be found.
  std::optional<std::size_t> read_by_client() const {
    const int server_fd = big_fd_.load();
    if (server_fd < 0) return std::nullopt;
    int unacked = 0;
    if (::ioctl(server_fd, SIOCOUTQ, &unacked) != 0) return std::nullopt;
    // The client's end: the socket of this process whose own port is the
    // server's peer.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = -1;
      try {
        fd = std::stoi(entry.path().filename().string());
      } catch (const std::exception&) {
        continue;
      }
      sockaddr_in own{};
      socklen_t len = sizeof own;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0 || own.sin_family != AF_INET ||
          ntohs(own.sin_port) != big_peer_port_.load()) {
        continue;
      }
      int unread = 0;
      if (::ioctl(fd, SIOCINQ, &unread) != 0) return std::nullopt;
      return sent.load() - static_cast<std::size_t>(unacked) - static_cast<std::size_t>(unread);
    }
    return std::nullopt;
  }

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
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
      big_peer_port_ = ntohs(peer.sin_port);
      big_fd_ = fd;
      // Without blocking, so that `sent` counts every byte the socket took
      // (a blocking send returns only once all of its bytes are taken).
      const std::string block(16384, 'b');
      for (std::size_t left = kBig; left > 0;) {
        const ssize_t n = ::send(fd, block.data(), std::min(block.size(), left), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
          left -= static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          pollfd wait{fd, POLLOUT, 0};
          if (::poll(&wait, 1, 100) >= 0 && !(wait.revents & (POLLERR | POLLHUP))) continue;
        } else if (n < 0 && errno == EINTR) {
          continue;
        }
        break;
      }
      big_fd_ = -1;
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
  // The connection sending /big (the server's end, and the client's port).
  std::atomic<int> big_fd_{-1};
  std::atomic<std::uint16_t> big_peer_port_{0};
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
  // Waits until the transfer stands still: no piece taken and no byte sent.
  auto stand_still = [&] {
    stt::HttpBodyCounters last = watch.counters();
    std::size_t sent = server.sent.load();
    for (int i = 0, still = 0; i < 200 && still < 4; ++i) {
      std::this_thread::sleep_for(50ms);
      const auto now = watch.counters();
      const std::size_t now_sent = server.sent.load();
      still = now.pieces == last.pieces && now_sent == sent && now.pieces > 0 ? still + 1 : 0;
      last = now;
      sent = now_sent;
    }
    return last;
  };
  // Nobody reads.
  const stt::HttpBodyCounters first = stand_still();
  // Every piece taken from the connection: the 64 queued chunks, the chunk
  // the pump is handing over, and at most the newest piece, which libcurl
  // holds back while the transfer is paused. The client keeps none of its own.
  EXPECT_EQ(first.queued, 0u);
  EXPECT_TRUE(first.held_back);
  EXPECT_GE(first.pieces, kChunkQueueCapacity + 1);
  EXPECT_LE(first.pieces + (first.held_back ? 1 : 0), kChunkQueueCapacity + 2);
  EXPECT_FALSE(server.big_done.load());
  // The same in bytes, counted on the connection, each time the reader takes
  // one chunk and the transfer stands still again: what was read from the
  // connection beyond the bytes taken (libcurl's held-back piece) is one
  // read at most, so no more than 66 pieces' worth is out of the kernel and
  // not yet with the reader. A larger read would hold back the rest of it as
  // well; once the held-back pieces are taken, the next read finds the
  // kernel's buffers full and fills the whole read, so a few rounds show it.
  std::vector<ChunkItem> items;
  std::size_t delivered = 0;  // bytes the reader has taken
  for (int round = 0; round < 6; ++round) {
    const stt::HttpBodyCounters now = round == 0 ? first : stand_still();
    const auto read = server.read_by_client();
    ASSERT_TRUE(read.has_value());
    ASSERT_GE(*read, now.bytes) << "round " << round;
    EXPECT_GT(*read - now.bytes, 0u) << "round " << round;
    EXPECT_LE(*read - now.bytes, kOneRead) << "round " << round;
    EXPECT_LE(*read - delivered, (kChunkQueueCapacity + 2) * kOneRead) << "round " << round;
    auto item = rt::block_on(events.next());
    ASSERT_TRUE(item && *item);
    delivered += (*item)->bytes.size();
    items.push_back(std::move(*item));
  }
  // All of it still arrives, in order, once the reader reads.
  auto rest = rt::block_on(drain(events));
  std::move(rest.begin(), rest.end(), std::back_inserter(items));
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
  EXPECT_LE(largest, kOneRead);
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
