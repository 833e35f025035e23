// The names the HTTP clients keep per process: dropped when a connect to
// their addresses fails (refused, or out of time), so that the next call
// looks the name up again, unless a call has looked it up afresh since the
// failed one was given its addresses; and, in a child made by fork while
// another thread of the parent holds their lock, no hold on the child's calls
// (they must not wait for a lock that no thread of the child will ever let
// go of).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "velto/runtime/resolve.hpp"
#include "velto/runtime/runtime.hpp"
#include "velto/stt-remote-core/http.hpp"
#include "velto/stt-remote-core/testing.hpp"

namespace velto::stt {
namespace {

// A loopback port that refuses connections: bound, never listened on.
struct RefusedPort {
  RefusedPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~RefusedPort() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// A loopback port whose listener never accepts and whose queue is full: a
// connect to it is never answered. `address`: which loopback address it is
// on (host byte order).
struct SilentPort {
  explicit SilentPort(std::uint32_t address = INADDR_LOOPBACK) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Fill the queue: later connects get no answer at all.
    for (int i = 0; i < 4; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers.push_back(c);
    }
  }
  ~SilentPort() {
    for (int c : fillers) ::close(c);
    ::close(fd);
  }
  int fd = -1;
  std::uint16_t port = 0;
  std::vector<int> fillers;
};

// A loopback port on `address` whose listener never accepts nor reads: a
// connect to it succeeds (the kernel completes it), and a request sent
// there is never answered.
struct MuteListener {
  MuteListener(std::uint32_t address, std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0;
  }
  ~MuteListener() { ::close(fd); }
  int fd = -1;
  bool bound = false;
};

// The lookups the HTTP client makes, counted: every name is at g_address
// (127.0.0.1 unless a test moves it).
std::atomic<int> g_lookups{0};
std::atomic<std::uint32_t> g_address{INADDR_LOOPBACK};
rt::Resolved counted_lookup(const std::string&, const std::string& port) {
  g_lookups.fetch_add(1);
  return rt::Endpoints{{boost::asio::ip::address_v4(g_address.load()), static_cast<unsigned short>(std::stoi(port))}};
}

struct CountedLookups {
  CountedLookups() {
    g_lookups = 0;
    g_address = INADDR_LOOPBACK;
    rt::detail::set_lookup_for_tests(&counted_lookup);
  }
  ~CountedLookups() {
    rt::detail::set_lookup_for_tests(nullptr);
    g_address = INADDR_LOOPBACK;
  }
};

HttpResult call(const HttpClient& client, const std::string& url) {
  HttpRequest request;
  request.url = url;
  return rt::block_on(client.send(std::move(request)));
}

// Each failed connect drops the kept name: the next call, of the same client
// or another, looks it up again. (A name is kept for a minute otherwise.)
TEST(KnownNames, AFailedConnectDropsTheName) {
  CountedLookups counted;
  RefusedPort refused;
  SilentPort silent;
  struct Case {
    std::string url;
    const char* failure;
  };
  for (const Case& c : {Case{"http://refused.test:" + std::to_string(refused.port) + "/", "Couldn't connect"},
                        Case{"http://silent.test:" + std::to_string(silent.port) + "/", "Timeout was reached"}}) {
    g_lookups = 0;
    auto client = build_http_client({.connect_timeout_secs = 1});
    ASSERT_TRUE(client);
    for (int i = 1; i <= 2; ++i) {
      HttpResult r = call(*client, c.url);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.failure), std::string::npos) << r.error();
      EXPECT_EQ(g_lookups.load(), i) << c.url;
    }
    auto other = build_http_client({.connect_timeout_secs = 1});
    ASSERT_TRUE(other);
    ASSERT_FALSE(call(*other, c.url));
    EXPECT_EQ(g_lookups.load(), 3) << c.url;
  }
}

// Two calls of one name overlap. B and A are given the addresses X; the
// service moves to Y; A fails its connect and drops X; C looks the name up
// afresh and keeps Y; then B fails its connect, to X. That failure must not
// drop Y, which C found after X was given out: the next call uses Y without
// a lookup. X never answers a connect (B gives up after its connect limit,
// A sooner); Y takes connects but never answers a request, so C's and the
// next call's failures are not connect failures.
TEST(KnownNames, AStaleCallsFailedConnectKeepsANewerLookup) {
  CountedLookups counted;
  constexpr std::uint32_t kX = INADDR_LOOPBACK + 1;  // 127.0.0.2
  constexpr std::uint32_t kY = INADDR_LOOPBACK + 2;  // 127.0.0.3
  SilentPort x(kX);
  MuteListener y(kY, x.port);
  ASSERT_TRUE(y.bound) << "port " << x.port << " of 127.0.0.3 is taken";
  const std::string url = "http://moving.test:" + std::to_string(x.port) + "/";
  g_address = kX;

  // B: looks the name up (X); its connect outlasts the others'.
  auto b_client = build_http_client({.connect_timeout_secs = 6});
  ASSERT_TRUE(b_client);
  auto b = std::async(std::launch::async, [&] { return call(*b_client, url); });
  for (int i = 0; i < 4000 && g_lookups.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(g_lookups.load(), 1);

  // A: given X too (kept by B's lookup, or its own while that was under
  // way); fails its connect and drops X.
  auto a_client = build_http_client({.connect_timeout_secs = 1});
  ASSERT_TRUE(a_client);
  HttpResult a = call(*a_client, url);
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().find("Timeout was reached"), std::string::npos) << a.error();
  const int before_move = g_lookups.load();

  // The service moves; C looks the name up afresh and keeps Y.
  g_address = kY;
  auto c_client = build_http_client({.request_timeout_secs = 1});
  ASSERT_TRUE(c_client);
  HttpResult c = call(*c_client, url);
  ASSERT_FALSE(c);
  EXPECT_EQ(g_lookups.load(), before_move + 1) << "C did not look the name up afresh";
  ASSERT_EQ(b.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "B ended before C kept Y: the calls did not overlap as this test needs";

  // B fails its connect to X now.
  HttpResult b_result = b.get();
  ASSERT_FALSE(b_result);
  EXPECT_NE(b_result.error().find("Timeout was reached"), std::string::npos) << b_result.error();

  // Y is still kept: the next call, of another client, looks nothing up.
  auto d_client = build_http_client({.request_timeout_secs = 1});
  ASSERT_TRUE(d_client);
  ASSERT_FALSE(call(*d_client, url));
  EXPECT_EQ(g_lookups.load(), before_move + 1) << "B's failed connect to X dropped Y, kept after it";
}

// In the child: one HTTP call, which consults the kept names first. Exits 0
// once it has ended (refused, as it must), 1 when it ended otherwise; the
// alarm ends a child whose call hangs.
[[noreturn]] void child_call(const std::string& url) {
  ::alarm(20);
  auto client = build_http_client({.request_timeout_secs = 10, .connect_timeout_secs = 5});
  if (!client) ::_exit(2);
  HttpRequest request;
  request.url = url;
  HttpResult r = rt::block_on(client->send(std::move(request)));
  ::_exit(!r && r.error().find("Couldn't connect") != std::string::npos ? 0 : 1);
}

struct ForkArgs {
  std::string url;
  pid_t pid = -1;
};

TEST(KnownNamesFork, AChildForkedWhileTheLockIsHeldStillCalls) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer ends a child of a multi-threaded process that starts a
  // thread, and the child's call starts the runtime's threads.
  GTEST_SKIP() << "ThreadSanitizer cannot run a child that starts threads after a fork";
#endif
  RefusedPort refused;
  const std::string url = "http://localhost:" + std::to_string(refused.port) + "/";
  // The parent has called once: the client machinery and the kept names are set up.
  auto client = build_http_client({.request_timeout_secs = 10, .connect_timeout_secs = 5});
  ASSERT_TRUE(client);
  HttpRequest request;
  request.url = url;
  HttpResult first = rt::block_on(client->send(std::move(request)));
  ASSERT_FALSE(first);

  ForkArgs args{url};
  testing::hooks().hold_known_names(
      [](void* p) {
        auto* a = static_cast<ForkArgs*>(p);
        a->pid = ::fork();
        if (a->pid == 0) child_call(a->url);
      },
      &args);
  ASSERT_GT(args.pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(args.pid, &status, 0), args.pid);
  ASSERT_FALSE(WIFSIGNALED(status)) << "the child's call hung (ended by signal " << WTERMSIG(status) << ")";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velto::stt
