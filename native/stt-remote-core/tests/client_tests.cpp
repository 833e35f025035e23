// The HTTP client against a small loopback server: concurrent requests from
// many threads, callers on the client's own thread, connection reuse, the
// body bound, the read timeout, cancellation, empty header values and zero
// limits. Run under the sanitizers as well, where the driver's strand
// discipline is checked.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velto/runtime/runtime.hpp"
#include "velto/stt-remote-core/http.hpp"

namespace velto::stt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The body of /long: 64 times the body bound of the test that reads it, so
// that a client without the bound ends up with the whole body (and fails the
// test) instead of growing for as long as the server keeps sending.
constexpr std::size_t kBodyBound = std::size_t{1} << 20;
constexpr std::size_t kLongBody = 64 * kBodyBound;

// One thread per connection, blocking sockets. Routes by path:
//   /ok       "ok", connection kept
//   /echo     the request head as the body, connection kept
//   /endless  a body that never ends
//   /long     a body of kLongBody bytes, then the connection closes
//   /stall    one byte of a ten-byte body, then nothing until the client leaves
//   /gate     "ok" once `gate(n)` requests to /gate have arrived (or after 30 s)
class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 128) != 0) {
      throw std::runtime_error("loopback server: bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    std::vector<int> fds;
    {
      std::lock_guard lock(mutex_);
      fds = open_;
    }
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : workers_) t.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  void gate(int n) { gate_size_ = n; }
  int accepted() const { return accepted_.load(); }
  int closed() const { return closed_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      ++accepted_;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
        ++closed_;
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

  void serve(int fd) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      const std::string head = buffer.substr(0, head_end + 4);
      buffer.erase(0, head_end + 4);
      const std::size_t sp = head.find(' ');
      const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      if (path == "/ok") {
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
      } else if (path == "/echo") {
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(head.size()) + "\r\n\r\n" + head)) {
          return;
        }
      } else if (path == "/endless") {
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
        const std::string block(65536, 'z');
        while (send_all(fd, block)) {
        }
        return;
      } else if (path == "/long") {
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
        const std::string block(65536, 'z');
        for (std::size_t sent = 0; sent < kLongBody; sent += block.size()) {
          if (!send_all(fd, block)) return;
        }
        return;
      } else if (path == "/gate") {
        {
          std::unique_lock lock(gate_mutex_);
          ++gate_arrived_;
          gate_open_.notify_all();
          gate_open_.wait_for(lock, 30s, [&] { return gate_arrived_ >= gate_size_; });
        }
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
      } else if (path == "/stall") {
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nx")) return;
        while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
        }
        return;
      } else {
        send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      }
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;  // guarded by mutex_
  std::vector<std::thread> workers_;
  std::mutex gate_mutex_;
  std::condition_variable gate_open_;
  int gate_arrived_ = 0;  // guarded by gate_mutex_
  std::atomic<int> gate_size_{0};
};

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// Sixteen requests from as many threads, held at the server until all have
// arrived, so each burst has all sixteen in flight at once whatever the
// scheduling: the first opens sixteen connections, the second finds them all
// in the client's cache and opens none.
TEST(HttpClientDriver, ConcurrentRequestsFromManyThreadsReuseConnections) {
  constexpr int kCalls = 16;
  LoopbackServer server;
  auto client = build_http_client({.request_timeout_secs = 60, .connect_timeout_secs = 10, .read_timeout_secs = 30});
  ASSERT_TRUE(client);
  auto burst = [&] {
    std::vector<std::future<HttpResult>> results;
    for (int i = 0; i < kCalls; ++i) {
      results.push_back(std::async(std::launch::async, [&] { return rt::block_on(client->send(get(server.url("/gate")))); }));
    }
    for (auto& f : results) {
      HttpResult r = f.get();
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "ok");
      EXPECT_FALSE(r->body_error);
    }
  };
  server.gate(kCalls);
  burst();
  EXPECT_EQ(server.accepted(), kCalls);
  server.gate(2 * kCalls);
  burst();
  EXPECT_EQ(server.accepted(), kCalls);  // the second burst used the cached connections
}

// Outcomes that arrive together are handed to their callers together; a
// caller that keeps its thread busy once resumed (here: until every other
// caller has its outcome) must not hold the others' outcomes back.
TEST(HttpClientDriver, ABusyCallerDoesNotHoldUpTheOthersOutcomes) {
  if (rt::shared_runtime().workers() < 2) GTEST_SKIP() << "needs two workers";
  constexpr int kCalls = 8;
  LoopbackServer server;
  server.gate(kCalls);  // the replies go out together
  auto client = build_http_client({});
  ASSERT_TRUE(client);
  struct Shared {
    std::atomic<int> others_done{0};
    std::promise<void> all_others;
    std::shared_future<void> all_others_done = all_others.get_future().share();
    std::promise<bool> busy_saw_others;
    std::vector<std::promise<bool>> ok = std::vector<std::promise<bool>>(kCalls);
  };
  auto shared = std::make_shared<Shared>();
  std::vector<std::future<bool>> ok;
  for (auto& p : shared->ok) ok.push_back(p.get_future());
  auto busy_saw_others = shared->busy_saw_others.get_future();
  for (int i = 0; i < kCalls; ++i) {
    rt::spawn([](HttpClient c, std::string url, int index, std::shared_ptr<Shared> s) -> asio::awaitable<void> {
      HttpResult r = co_await c.send(get(std::move(url)));
      s->ok[index].set_value(r && r->body == "ok");
      if (index == 0) {
        // Keeps this worker busy, as a long computation would.
        s->busy_saw_others.set_value(s->all_others_done.wait_for(20s) == std::future_status::ready);
      } else if (s->others_done.fetch_add(1) + 1 == kCalls - 1) {
        s->all_others.set_value();
      }
    }(*client, server.url("/gate"), i, shared));
  }
  for (auto& f : ok) EXPECT_TRUE(f.get());
  EXPECT_TRUE(busy_saw_others.get());
}

// A caller that lives on the client's own thread gets its outcomes there,
// after the client's turn: one that sends its next request as soon as it is
// resumed (from a reply, from a streamed head while that body is still
// coming, from a failure made before any transfer starts) must find the
// client free to take it, never be run inside the client's own callbacks.
TEST(HttpClientDriver, CallersOnTheClientsThreadResumeThereAndMaySendAgain) {
  LoopbackServer server;
  auto client = build_http_client({});
  auto failing = build_http_client({.request_timeout_secs = 0});
  ASSERT_TRUE(client && failing);
  auto caller = [](HttpClient c, HttpClient f, LoopbackServer* s) -> asio::awaitable<std::string> {
    const auto home = std::this_thread::get_id();
    std::string faults;
    auto check = [&](bool ok, const char* what) {
      if (!ok) faults += std::string(what) + "; ";
      if (std::this_thread::get_id() != home) faults += std::string(what) + " (other thread); ";
    };
    HttpResult first = co_await c.send(get(s->url("/ok")));
    check(first && first->body == "ok", "reply");
    HttpResult again = co_await c.send(get(s->url("/echo")));
    check(again && again->status == 200, "request sent from a resumed reply");
    HttpStreamedResult streamed = co_await c.send_streamed(get(s->url("/endless")), 4);
    check(streamed && streamed->status == 200, "streamed head");
    if (streamed) {
      HttpResult during = co_await c.send(get(s->url("/ok")));
      check(during && during->body == "ok", "request sent while a body comes");
      BodyPiece piece = co_await streamed->body.next();
      check(piece.kind == BodyPiece::Kind::data && !piece.data.empty(), "body piece");
    }
    HttpResult refused = co_await f.send(get(s->url("/ok")));
    check(!refused && refused.error() == "request timed out: limit of 0 s", "failure before the transfer");
    HttpResult after = co_await c.send(get(s->url("/ok")));
    check(after && after->body == "ok", "request sent after a failure");
    co_return faults;
  };
  std::promise<std::string> result;
  auto outcome = result.get_future();
  rt::spawn_on(client->executor(),
               [](auto body, std::promise<std::string>* out) -> asio::awaitable<void> {
                 out->set_value(co_await std::move(body));
               }(caller(*client, *failing, &server), &result));
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "");
}

// The server stops after 64 times the bound (/long): a client that kept the
// whole body would fail here, holding 64 MiB, rather than grow without end.
TEST(HttpClientDriver, BodyBeyondTheBoundEndsTheTransfer) {
  LoopbackServer server;
  auto client = build_http_client({}, HttpClientLimits{.max_body_bytes = kBodyBound});
  ASSERT_TRUE(client);
  HttpResult r = rt::block_on(client->send(get(server.url("/long"))));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->body_error) << "the whole body of " << r->body.size() << " bytes was kept";
  EXPECT_EQ(*r->body_error, "response body larger than 1048576 bytes");
  EXPECT_LE(r->body.size(), kBodyBound);
  // The client goes on serving.
  HttpResult ok = rt::block_on(client->send(get(server.url("/ok"))));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "ok");
}

TEST(HttpClientDriver, ReadTimeoutEndsAStalledBody) {
  LoopbackServer server;
  auto client = build_http_client({.read_timeout_secs = 1});
  ASSERT_TRUE(client);
  const auto start = std::chrono::steady_clock::now();
  HttpResult r = rt::block_on(client->send(get(server.url("/stall"))));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->body_error);
  EXPECT_EQ(*r->body_error, "read timed out: no data for 1 s");
  EXPECT_EQ(r->body, "x");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_TRUE(eventually([&] { return server.closed() == 1; }));
}

TEST(HttpClientDriver, CancellingDropsTheTransferAndItsConnection) {
  LoopbackServer server;
  auto client = build_http_client({});
  ASSERT_TRUE(client);
  using namespace asio::experimental::awaitable_operators;
  auto race = [&]() -> asio::awaitable<std::size_t> {
    auto r = co_await (client->send(get(server.url("/stall"))) || rt::sleep_for(300ms));
    co_return r.index();
  };
  EXPECT_EQ(rt::block_on(race()), 1u);
  EXPECT_TRUE(eventually([&] { return server.closed() == 1; }));
  HttpResult ok = rt::block_on(client->send(get(server.url("/ok"))));
  ASSERT_TRUE(ok);
}

TEST(HttpClientDriver, EmptyHeaderValueIsSentEmpty) {
  LoopbackServer server;
  auto client = build_http_client({});
  ASSERT_TRUE(client);
  HttpRequest request = get(server.url("/echo"));
  request.headers.push_back({"authorization", SecretText(std::string())});
  request.headers.push_back({"x-after", SecretText(std::string("1"))});
  HttpResult r = rt::block_on(client->send(std::move(request)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->body.find("\r\nauthorization:\r\n"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\r\nx-after: 1\r\n"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\r\nUser-Agent: velto-agents-stt/0.6.0\r\n"), std::string::npos) << r->body;
}

TEST(HttpClientDriver, ZeroLimitsFailAtOnce) {
  LoopbackServer server;
  const std::pair<HttpClientOptions, const char*> cases[] = {
      {{.request_timeout_secs = 0}, "request timed out: limit of 0 s"},
      {{.connect_timeout_secs = 0}, "connect timed out: limit of 0 s"},
      {{.read_timeout_secs = 0}, "read timed out: limit of 0 s"},
  };
  for (const auto& [options, text] : cases) {
    auto client = build_http_client(options);
    ASSERT_TRUE(client);
    HttpResult r = rt::block_on(client->send(get(server.url("/stall"))));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
  }
  EXPECT_EQ(server.accepted(), 0);
}

// Clients dropped with idle connections in their cache, or right after a
// request, close them without a request in flight to notice.
TEST(HttpClientDriver, DroppingClientsWithCachedConnections) {
  LoopbackServer server;
  for (int i = 0; i < 20; ++i) {
    auto client = build_http_client({.read_timeout_secs = 5});
    ASSERT_TRUE(client);
    HttpResult r = rt::block_on(client->send(get(server.url("/ok"))));
    ASSERT_TRUE(r);
  }
  EXPECT_TRUE(eventually([&] { return server.closed() == 20; }));
}

}  // namespace
}  // namespace velto::stt
