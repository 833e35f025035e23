// The names the HTTP clients keep per process, in a child made by fork while
// another thread of the parent holds their lock: the child's calls must not
// wait for a lock that no thread of the child will ever let go of.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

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
