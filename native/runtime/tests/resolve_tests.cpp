// The lookup pool, with getaddrinfo replaced by lookups the tests control:
// "stuck..." ones that end only when the test lets them go, "gate..." ones
// that end only once a number of them are under way at once, and quick ones.
// Callers of one name share one lookup, so lookups meant to run side by side
// are of names of their own ("stuck1", "stuck2", ...).
#include "velto/runtime/resolve.hpp"

#include "test_support.hpp"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using namespace velto::rt;
using namespace velto::rt::testing;
using boost::asio::awaitable;
using std::chrono::seconds;

// Generous: what a test waits for happens at once unless the pool is wrong.
constexpr auto kPatience = seconds(30);

struct Control {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;        // stuck lookups may end
  std::size_t gate_needed = 0;  // gate lookups end once this many are inside
  std::size_t gate_inside = 0;
  bool gate_met = false;
  std::size_t stuck_inside = 0;
  std::size_t calls = 0;
};
Control g;

Resolved fake_lookup(const std::string& host, const std::string& port) {
  std::unique_lock lock(g.mutex);
  ++g.calls;
  if (host.starts_with("stuck")) {
    ++g.stuck_inside;
    g.changed.notify_all();
    g.changed.wait(lock, [] { return g.released; });
    --g.stuck_inside;
    g.changed.notify_all();
  } else if (host.starts_with("gate")) {
    ++g.gate_inside;
    if (g.gate_inside >= g.gate_needed) g.gate_met = true;
    g.changed.notify_all();
    if (!g.changed.wait_for(lock, kPatience, [] { return g.gate_met; }))
      return std::unexpected(boost::system::error_code(boost::asio::error::timed_out));
  } else if (host == "unknown") {
    return std::unexpected(boost::system::error_code(boost::asio::error::host_not_found));
  }
  const auto number = static_cast<unsigned short>(std::stoi(port));
  return Endpoints{{boost::asio::ip::make_address("192.0.2.7"), number}};
}

// A lookup spawned on the runtime: its outcome, once it has ended.
struct Lookup {
  std::shared_ptr<std::optional<Resolved>> outcome = std::make_shared<std::optional<Resolved>>();
  Watched watched;

  explicit Lookup(std::string host, std::string port = "443") {
    watched = watch(
        [](std::string host, std::string port, std::shared_ptr<std::optional<Resolved>> out) -> awaitable<void> {
          *out = co_await resolve(std::move(host), std::move(port));
        }(std::move(host), std::move(port), outcome));
  }
  bool ended() const { return watched.ended.wait_for(seconds(0)) == std::future_status::ready; }
  const Resolved& wait() const {
    EXPECT_EQ(watched.ended.wait_for(kPatience), std::future_status::ready);
    watched.wait();
    return **outcome;
  }
};

template <class F>
bool wait_for(F ready) {
  std::unique_lock lock(g.mutex);
  return g.changed.wait_for(lock, kPatience, ready);
}

// Until `ready` holds for the pool's figures (read without the control lock).
template <class F>
bool until_pool(F ready) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class ResolvePool : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(g.mutex);
      g.released = false;
      g.gate_needed = 0;
      g.gate_inside = 0;
      g.gate_met = false;
      g.calls = 0;
    }
    detail::set_lookup_for_tests(&fake_lookup);
  }
  void TearDown() override {
    release();
    ASSERT_TRUE(wait_for([] { return g.stuck_inside == 0; }));
    // Every lookup has ended: a lookup of this test still ending would be
    // joined by the next test's caller of the same name.
    ASSERT_TRUE(until_pool([] { return detail::lookups_open() == 0; }));
    detail::set_lookup_for_tests(nullptr);
  }
  static void release() {
    {
      std::lock_guard lock(g.mutex);
      g.released = true;
    }
    g.changed.notify_all();
  }
};

TEST_F(ResolvePool, LookupsRunSideBySide) {
  // Each gate lookup ends only once all of them are under way together.
  constexpr std::size_t kCount = 24;
  g.gate_needed = kCount;
  std::vector<Lookup> lookups;
  for (std::size_t i = 0; i < kCount; ++i) lookups.emplace_back("gate" + std::to_string(i));
  for (auto& l : lookups) {
    const Resolved& r = l.wait();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().port(), 443);
  }
}

TEST_F(ResolvePool, AStuckLookupHoldsNoOther) {
  std::vector<Lookup> stuck;
  for (int i = 0; i < 8; ++i) stuck.emplace_back("stuck" + std::to_string(i));
  ASSERT_TRUE(wait_for([] { return g.stuck_inside == 8; }));
  for (const char* host : {"quick", "unknown", "quick"}) {
    Lookup other(host);
    const Resolved& r = other.wait();
    EXPECT_EQ(r.has_value(), std::string(host) == "quick");
  }
  for (auto& s : stuck) EXPECT_FALSE(s.ended());
  release();
  for (auto& s : stuck) EXPECT_TRUE(s.wait().has_value());
}

TEST_F(ResolvePool, ACancelledLookupReturnsAtOnce) {
  Lookup stuck("stuck");
  ASSERT_TRUE(wait_for([] { return g.stuck_inside == 1; }));
  stuck.watched.task.cancel();
  const Resolved& r = stuck.wait();  // while its getaddrinfo is still stuck
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), boost::asio::error::operation_aborted);
  {
    std::lock_guard lock(g.mutex);
    EXPECT_EQ(g.stuck_inside, 1u);
  }
}

TEST_F(ResolvePool, ThreadsAreBoundedAndTheLineHoldsOnlyLiveCallers) {
  constexpr std::size_t kExtra = 40;
  std::vector<Lookup> stuck;
  for (std::size_t i = 0; i < kMaxLookupThreads; ++i) stuck.emplace_back("stuck" + std::to_string(i));
  ASSERT_TRUE(wait_for([] { return g.stuck_inside == kMaxLookupThreads; }));
  // Every thread is stuck: later lookups wait in line, on no new thread.
  std::vector<Lookup> waiting;
  for (std::size_t i = 0; i < kExtra; ++i)
    waiting.emplace_back(i % 2 == 0 ? "quick" + std::to_string(i) : "stuck-late" + std::to_string(i));
  ASSERT_TRUE(until_pool([] { return detail::lookups_waiting() == kExtra; }));
  EXPECT_EQ(detail::lookup_threads(), kMaxLookupThreads);
  // Cancelled, each returns at once and leaves the line.
  for (auto& w : waiting) w.watched.task.cancel();
  for (auto& w : waiting) EXPECT_EQ(w.wait().error(), boost::asio::error::operation_aborted);
  EXPECT_EQ(detail::lookups_waiting(), 0u);
  // One that waits still gets its turn when a thread is free.
  Lookup later("quick");
  ASSERT_TRUE(until_pool([] { return detail::lookups_waiting() == 1; }));
  release();
  EXPECT_TRUE(later.wait().has_value());
  for (auto& s : stuck) EXPECT_TRUE(s.wait().has_value());
  EXPECT_LE(detail::lookup_threads(), kMaxLookupThreads);
  std::lock_guard lock(g.mutex);
  EXPECT_EQ(g.calls, kMaxLookupThreads + 1);  // the cancelled ones were never looked up
}

// How many lookups the pool ran, and of which names.
std::size_t calls() {
  std::lock_guard lock(g.mutex);
  return g.calls;
}

TEST_F(ResolvePool, CallersOfOneNameShareOneLookup) {
  Lookup first("stuck");
  ASSERT_TRUE(wait_for([] { return g.stuck_inside == 1; }));
  // A second caller of the same name and port joins the lookup under way;
  // another port is another lookup.
  Lookup second("stuck");
  Lookup other_port("stuck", "8443");
  ASSERT_TRUE(wait_for([] { return g.stuck_inside == 2; }));
  ASSERT_TRUE(until_pool([] { return detail::lookup_callers() == 3; }));
  EXPECT_EQ(calls(), 2u);
  release();
  for (const Lookup* l : {&first, &second, &other_port}) {
    const Resolved& r = l->wait();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().port(), l == &other_port ? 8443 : 443);
  }
  EXPECT_EQ(calls(), 2u);  // one for both callers of port 443, one for 8443
  // Once it ended, a caller of the same name looks it up afresh.
  Lookup again("stuck");
  EXPECT_TRUE(again.wait().has_value());
  EXPECT_EQ(calls(), 3u);
}

TEST_F(ResolvePool, ManyCallersOfASilentNameTakeOneThread) {
  // 200 callers of a name that never answers hold one thread: the lookup of
  // another name goes on at once.
  std::vector<Lookup> stuck;
  for (int i = 0; i < 200; ++i) stuck.emplace_back("stuck");
  ASSERT_TRUE(until_pool([] { return detail::lookup_callers() == 200; }));
  ASSERT_TRUE(wait_for([] { return g.stuck_inside == 1; }));
  Lookup other("quick");
  EXPECT_TRUE(other.wait().has_value());
  EXPECT_EQ(calls(), 2u);  // one lookup of the silent name, on one thread
  {
    std::lock_guard lock(g.mutex);
    EXPECT_EQ(g.stuck_inside, 1u);
  }
  for (auto& s : stuck) s.watched.task.cancel();
  for (auto& s : stuck) EXPECT_EQ(s.wait().error(), boost::asio::error::operation_aborted);
}

TEST_F(ResolvePool, ACancelledCallerLeavesTheLookupGoingForTheOthers) {
  Lookup leaving("stuck");
  ASSERT_TRUE(wait_for([] { return g.stuck_inside == 1; }));
  Lookup staying("stuck");
  ASSERT_TRUE(until_pool([] { return detail::lookup_callers() == 2; }));
  leaving.watched.task.cancel();
  EXPECT_EQ(leaving.wait().error(), boost::asio::error::operation_aborted);
  EXPECT_FALSE(staying.ended());
  release();
  const Resolved& r = staying.wait();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->front().address(), boost::asio::ip::make_address("192.0.2.7"));
  EXPECT_EQ(calls(), 1u);
}

TEST_F(ResolvePool, TheLastCallerToLeaveALookupInLineTakesItOut) {
  std::vector<Lookup> stuck;
  for (std::size_t i = 0; i < kMaxLookupThreads; ++i) stuck.emplace_back("stuck" + std::to_string(i));
  ASSERT_TRUE(wait_for([] { return g.stuck_inside == kMaxLookupThreads; }));
  // Three callers of one name wait in line as one lookup.
  std::vector<Lookup> waiting;
  for (int i = 0; i < 3; ++i) waiting.emplace_back("quick-in-line");
  ASSERT_TRUE(until_pool([] { return detail::lookup_callers() == kMaxLookupThreads + 3; }));
  EXPECT_EQ(detail::lookups_waiting(), 1u);
  // Two leave: the lookup stays in line for the third.
  waiting[0].watched.task.cancel();
  waiting[1].watched.task.cancel();
  EXPECT_EQ(waiting[0].wait().error(), boost::asio::error::operation_aborted);
  EXPECT_EQ(waiting[1].wait().error(), boost::asio::error::operation_aborted);
  EXPECT_EQ(detail::lookups_waiting(), 1u);
  // The last one leaves: the lookup leaves the line, never run.
  waiting[2].watched.task.cancel();
  EXPECT_EQ(waiting[2].wait().error(), boost::asio::error::operation_aborted);
  EXPECT_EQ(detail::lookups_waiting(), 0u);
  // A caller of the same name later starts a lookup of its own, which runs.
  Lookup later("quick-in-line");
  ASSERT_TRUE(until_pool([] { return detail::lookups_waiting() == 1; }));
  release();
  EXPECT_TRUE(later.wait().has_value());
  for (auto& s : stuck) EXPECT_TRUE(s.wait().has_value());
  EXPECT_EQ(calls(), kMaxLookupThreads + 1);
}

TEST_F(ResolvePool, AnAddressLiteralNeedsNoLookup) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    Resolved r = block_on(resolve(host, "8443"));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().address(), boost::asio::ip::make_address(host));
    EXPECT_EQ(r->front().port(), 8443);
  }
  std::lock_guard lock(g.mutex);
  EXPECT_EQ(g.calls, 0u);
}

TEST(Resolve, LooksUpWithGetaddrinfo) {
  // localhost comes from the hosts file, as for any other program.
  Resolved r = block_on(resolve("localhost", "8080"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_FALSE(r->empty());
  for (const auto& ep : *r) {
    EXPECT_TRUE(ep.address().is_loopback()) << ep.address().to_string();
    EXPECT_EQ(ep.port(), 8080);
  }
  Resolved bad = block_on(resolve("localhost", "no-such-service-here"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), boost::asio::error::service_not_found);
}

}  // namespace
