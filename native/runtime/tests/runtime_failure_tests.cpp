// How the runtime holds up when memory runs short or a handler throws: a
// blocking job's outcome still reaches its caller when posting it fails for a
// while, and no runtime thread ends (nor the process) because a handler threw.
#include "test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velto::rt {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Makes the posts of one thread fail: while armed, the next `failures` posts
// made from `thread` throw std::bad_alloc, as a post does when the memory for
// its operation cannot be had.
struct Outage {
  std::atomic<std::thread::id> thread{};
  std::atomic<int> failures{0};
  std::atomic<int> failed{0};

  // Arms the outage for the calling thread.
  void arm_here(int n) {
    failures = n;
    thread = std::this_thread::get_id();
  }

  void check() {
    if (thread.load() != std::this_thread::get_id()) return;
    if (failures.fetch_sub(1) <= 0) return;
    ++failed;
    throw std::bad_alloc();
  }
};

// An executor that forwards everything to `Inner`, except that a post through
// it (an execution that must not run inline: one that queues the function)
// may throw while its Outage is armed for the calling thread. Functions run
// inline (a dispatch from the executor's own thread) never fail.
template <class Inner>
class FlakyExecutor {
 public:
  FlakyExecutor(Inner inner, std::shared_ptr<Outage> outage, bool posts = false) noexcept
      : inner_(std::move(inner)), outage_(std::move(outage)), posts_(posts) {}

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> FlakyExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    constexpr bool never_blocks = std::is_same_v<Property, asio::execution::blocking_t::never_t>;
    return {asio::require(inner_, p), outage_, posts_ || never_blocks};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> FlakyExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), outage_, posts_};
  }

  template <class F>
  void execute(F&& f) const {
    if (posts_) outage_->check();
    inner_.execute(std::forward<F>(f));
  }

  friend bool operator==(const FlakyExecutor& a, const FlakyExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.outage_ == b.outage_ && a.posts_ == b.posts_;
  }
  friend bool operator!=(const FlakyExecutor& a, const FlakyExecutor& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class FlakyExecutor;
  Inner inner_;
  std::shared_ptr<Outage> outage_;
  bool posts_;
};

// What a caller of run_blocking got back, set once it is resumed.
struct Outcome {
  std::atomic<bool> resumed{false};
  std::optional<int> value;
  std::string error;
  std::atomic<std::thread::id> job_thread{};
  bool on_job_thread = false;  // resumed on the thread that ran the job
};

struct RetryCase {
  const char* name;
  int failures;  // posts of the outcome that fail before one succeeds
  BlockingWork kind;
  bool job_throws;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

// The body of the test below, in a process of its own (a hand-over that is
// lost leaves the caller suspended for good, and a job that may never end
// has no handler around it that would survive the throw): awaits a job
// whose outcome cannot be posted to the caller's executor `c.failures` times,
// prints how the caller was resumed and ends the process.
[[noreturn]] void await_through_failing_posts(const RetryCase& c) {
  auto outage = std::make_shared<Outage>();
  auto outcome = std::make_shared<Outcome>();
  FlakyExecutor<Executor> flaky(make_strand(), outage);
  asio::co_spawn(
      flaky,
      [](std::shared_ptr<Outage> outage, std::shared_ptr<Outcome> outcome, RetryCase c) -> awaitable<void> {
        // A named function object: a temporary in the co_await's
        // full-expression is destroyed twice by this compiler.
        auto job = [outage, outcome, c] {
          outcome->job_thread = std::this_thread::get_id();
          // The posts this thread makes from here on fail: the next one is
          // the hand-over of the outcome.
          outage->arm_here(c.failures);
          if (c.job_throws) throw std::runtime_error("disk");
          return 42;
        };
        try {
          outcome->value = co_await run_blocking(std::move(job), c.kind);
        } catch (const std::exception& e) {
          outcome->error = e.what();
        }
        outcome->on_job_thread = std::this_thread::get_id() == outcome->job_thread.load();
        outcome->resumed = true;
      }(outage, outcome, c),
      asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!outcome->resumed.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!outcome->resumed.load()) {
    std::fprintf(stderr, "never resumed, failed_posts=%d\n", outage->failed.load());
    std::_Exit(1);
  }
  std::fprintf(stderr, "resumed failed_posts=%d value=%s error=%s on_job_thread=%d\n", outage->failed.load(),
               outcome->value ? std::to_string(*outcome->value).c_str() : "none", outcome->error.c_str(),
               outcome->on_job_thread);
  std::_Exit(0);
}

class CompletionRetryTest : public ::testing::TestWithParam<RetryCase> {};

// The job's end is handed to the caller's executor; while that executor
// cannot take it (out of memory), the hand-over is made again, and the caller
// is resumed, on its own executor, with the job's value or exception.
TEST_P(CompletionRetryTest, TheCallerIsResumedOnceThePostSucceeds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const RetryCase& c = GetParam();
  const std::string expected = "resumed failed_posts=" + std::to_string(c.failures) +
                               (c.job_throws ? " value=none error=disk" : " value=42 error=") + " on_job_thread=0";
  EXPECT_EXIT(await_through_failing_posts(c), ::testing::ExitedWithCode(0), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Outages, CompletionRetryTest,
    ::testing::Values(RetryCase{"OneFailedPost", 1, BlockingWork::ends, false},
                      RetryCase{"EightFailedPosts", 8, BlockingWork::ends, false},
                      RetryCase{"FailedPostsOfAnError", 3, BlockingWork::ends, true},
                      RetryCase{"FailedPostsFromAThreadOfItsOwn", 3, BlockingWork::may_never_end, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The body of the test below, in a process of its own: the caller left
// suspended there is never freed.
[[noreturn]] void cancel_while_posts_fail() {
  auto outage = std::make_shared<Outage>();
  Executor strand = make_strand();
  FlakyExecutor<Executor> flaky(strand, outage);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> running = false;
  auto late = std::make_shared<int>(7);
  std::weak_ptr<int> late_seen = late;
  asio::cancellation_signal signal;
  std::atomic<bool> resumed = false;
  asio::co_spawn(
      flaky,
      [](std::shared_future<void> released, std::atomic<bool>& running, std::shared_ptr<int> late,
         std::atomic<bool>& resumed) -> awaitable<void> {
        auto job = [released, &running, late = std::move(late)]() mutable {
          running = true;
          released.wait();
          return std::move(late);
        };
        try {
          (void)co_await run_blocking(std::move(job));
        } catch (...) {
        }
        resumed = true;
      }(released, running, std::move(late), resumed),
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  testing::until([&] { return running.load(); });
  // Cancelled on the caller's strand (a slot is touched there only) while
  // every post from that thread fails.
  std::promise<std::string> cancelled;
  asio::post(strand, [&] {
    outage->arm_here(1000);
    try {
      signal.emit(asio::cancellation_type::terminal);
      cancelled.set_value("nothing");
    } catch (const std::bad_alloc&) {
      cancelled.set_value("bad_alloc");
    } catch (...) {
      cancelled.set_value("another exception");
    }
    outage->failures = 0;
  });
  auto thrown = cancelled.get_future();
  if (thrown.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "the cancellation never ran\n");
    std::_Exit(1);
  }
  const std::string at_canceller = thrown.get();
  const int failed = outage->failed.load();
  const bool held_by_job = !late_seen.expired();
  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!late_seen.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::promise<void> later;
  asio::post(flaky, [&] { later.set_value(); });
  const bool went_on = later.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  std::fprintf(stderr, "thrown=%s failed_posts=%d held_by_job=%d dropped=%d went_on=%d resumed=%d\n",
               at_canceller.c_str(), failed, held_by_job, late_seen.expired(), went_on, resumed.load());
  std::_Exit(0);
}

// A caller cancelled while its job runs, at a moment when its resumption
// cannot be posted: the cancellation neither throws at whoever cancels nor
// resumes the caller there; the job's late value is dropped where the job
// ends, and the caller's executor goes on running other work.
TEST(RunBlockingCancel, APostThatFailsDoesNotThrowAtTheCanceller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(cancel_while_posts_fail(), ::testing::ExitedWithCode(0),
              "thrown=nothing failed_posts=1 held_by_job=1 dropped=1 went_on=1 resumed=0");
}

// ---- handlers that throw --------------------------------------------------

// One kind of runtime thread: how to run a handler on one of them (a post
// through `io_executor` reaches its threads in turn) and how many there are.
struct ThreadKind {
  const char* name;
  std::function<void(std::function<void()>)> post;
  std::size_t threads;
};

// Posts to the executor that `next` gives.
std::function<void(std::function<void()>)> posting_to(std::function<Executor()> next) {
  return [next = std::move(next)](std::function<void()> handler) { asio::post(next(), std::move(handler)); };
}

// A job for the threads for blocking calls whose one step runs a handler,
// and lets what the handler throws go.
class HandlerJob final : public detail::BlockingJob {
 public:
  explicit HandlerJob(std::function<void()> handler) : handler_(std::move(handler)) {}
  bool step() override {
    handler_();
    return true;
  }
  void fail(std::exception_ptr) noexcept override {}

 private:
  std::function<void()> handler_;
};

// Runs handlers as jobs of the given kind.
std::function<void(std::function<void()>)> running_as(BlockingWork kind) {
  return [kind](std::function<void()> handler) {
    detail::run_on_blocking_thread(std::make_unique<HandlerJob>(std::move(handler)), kind);
  };
}

// Posts `threads` handlers through `kind.post` that each wait until all of
// them have started, so that each runs on a thread of its own, then run
// `then` there. Returns the threads that ran them, by kernel thread id (never
// reused soon, unlike a std::thread::id), fewer than asked when some never
// started within 10 s; returns once every handler has been destroyed, its
// step over.
std::set<pid_t> on_every_thread(const ThreadKind& kind, const std::function<void()>& then) {
  struct Round {
    std::atomic<std::size_t> arrived{0};
    std::atomic<std::size_t> left{0};
    std::atomic<std::size_t> gone{0};
    std::mutex mutex;
    std::set<pid_t> seen;
  };
  struct Gone {
    std::shared_ptr<Round> round;
    ~Gone() { ++round->gone; }
  };
  auto round = std::make_shared<Round>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::size_t n = kind.threads;
  for (std::size_t i = 0; i < n; ++i)
    kind.post([round, n, deadline, then, gone = std::make_shared<Gone>(round)] {
      {
        std::lock_guard lock(round->mutex);
        round->seen.insert(::gettid());
      }
      ++round->arrived;
      while (round->arrived.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      ++round->left;
      then();
    });
  while ((round->left.load() < n || round->gone.load() < n) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard lock(round->mutex);
  return round->seen;
}

// Throws three kinds of exception from a handler on every thread of each
// kind, checking after each that all those threads go on running handlers;
// prints what it saw and ends the process, with 0 when every thread lived.
// A pool that grows may start a thread for a round that comes before its
// threads are back waiting for work, and give it handlers meant for those:
// so rounds of later handlers are run until each thread that threw has run
// one (for 10 s at most). A thread ended by the throw never runs another.
[[noreturn]] void throw_on_every_thread(const std::vector<ThreadKind>& kinds) {
  const std::vector<std::pair<const char*, std::function<void()>>> throwers = {
      {"bad_alloc", [] { throw std::bad_alloc(); }},
      {"runtime_error", [] { throw std::runtime_error("handler failed"); }},
      {"int", [] { throw 7; }},
  };
  bool all = true;
  std::string seen;
  for (const auto& kind : kinds) {
    std::size_t first = 0;
    for (const auto& [name, thrower] : throwers) {
      const auto threw = on_every_thread(kind, thrower);
      std::set<pid_t> later;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      do {
        later.merge(on_every_thread(kind, [] {}));
      } while (!std::includes(later.begin(), later.end(), threw.begin(), threw.end()) &&
               std::chrono::steady_clock::now() < deadline);
      if (first == 0) first = threw.size();
      const bool same =
          threw.size() == kind.threads && std::includes(later.begin(), later.end(), threw.begin(), threw.end());
      if (!same)
        std::fprintf(stderr, "%s after %s: %zu threw, %zu ran later handlers, of %zu\n", kind.name, name,
                     threw.size(), later.size(), kind.threads);
      all = all && same;
    }
    seen += std::string(kind.name) + "=" + std::to_string(first) + " ";
  }
  std::fprintf(stderr, "%sall=%d\n", seen.c_str(), all);
  std::_Exit(all ? 0 : 1);
}

// The runtime of the child these tests run in: twelve workers, so three I/O
// threads, whatever the machine.
Runtime& child_runtime() {
  setenv("VELTO_RUNTIME_WORKERS", "12", 1);
  return shared_runtime();
}

// A handler that throws (out of memory or any other failure) ends only its
// own work: every worker and every I/O thread goes on with the handlers
// posted after it, and the process lives. In a process of its own: without
// that, the first throw ends it.
TEST(ThrowingHandlers, EveryWorkerAndIoThreadGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    Runtime& runtime = child_runtime();
    throw_on_every_thread({
        {"workers", posting_to([&runtime] { return runtime.executor(); }), runtime.workers()},
        {"io", posting_to([] { return io_executor(); }), io_thread_count(runtime.workers())},
    });
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "workers=12 io=3 all=1");
}

// The same for the threads for blocking calls: those for file reads that
// start with the runtime (max(4, workers) of them), and as many started for
// calls that may never end (kept a moment once idle, so the later handlers
// find the same ones).
TEST(ThrowingHandlers, EveryThreadForBlockingCallsGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    Runtime& runtime = child_runtime();
    throw_on_every_thread({
        {"file_reads", running_as(BlockingWork::ends), std::max<std::size_t>(4, runtime.workers())},
        {"may_never_end", running_as(BlockingWork::may_never_end), 4},
    });
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "file_reads=12 may_never_end=4 all=1");
}

}  // namespace
}  // namespace velto::rt
