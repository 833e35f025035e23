#include "test_support.hpp"
#include "velto/runtime/detail/task_room.hpp"
#include "velto/runtime/queue.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velto::rt {
namespace {

using boost::asio::awaitable;
using testing::watch;

struct WorkerCase {
  const char* setting;
  std::size_t cpus;
  std::size_t expected;
};

class WorkerCountTest : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(WorkerCountTest, UsesAPositiveSettingElseTheCpus) {
  const auto& c = GetParam();
  EXPECT_EQ(worker_count(c.setting, c.cpus), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Settings, WorkerCountTest,
                         ::testing::Values(WorkerCase{nullptr, 8, 8}, WorkerCase{"3", 8, 3},
                                           WorkerCase{"0", 8, 8}, WorkerCase{"-2", 8, 8},
                                           WorkerCase{"", 8, 8}, WorkerCase{"4x", 8, 8},
                                           WorkerCase{" 4", 8, 8}, WorkerCase{"abc", 8, 8},
                                           WorkerCase{"99999999999999999999999", 8, 8},
                                           WorkerCase{nullptr, 0, 1}));

TEST(SharedRuntime, IsOneInstanceWithWorkers) {
  Runtime& a = shared_runtime();
  EXPECT_EQ(&a, &shared_runtime());
  EXPECT_GE(a.workers(), 1u);
  EXPECT_FALSE(a.running_in_worker());
}

struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

TEST(BlockOn, ReturnsTheValueComputedOffTheWorkers) {
  auto on_worker = block_on([]() -> awaitable<bool> { co_return shared_runtime().running_in_worker(); }());
  EXPECT_FALSE(on_worker);
  auto v = block_on([]() -> awaitable<NoDefault> {
    co_await sleep_for(std::chrono::milliseconds(0));
    co_return NoDefault(7);
  }());
  EXPECT_EQ(v.value, 7);
  int side = 0;
  block_on([&]() -> awaitable<void> {
    side = 1;
    co_return;
  }());
  EXPECT_EQ(side, 1);
}

// A handler of the wait's own that throws ends only itself: the wait goes on
// until its work has ended, and gives the work's value.
TEST(BlockOn, GoesOnAfterAHandlerThrows) {
  const int v = block_on([]() -> awaitable<int> {
    boost::asio::post(co_await boost::asio::this_coro::executor, [] { throw std::runtime_error("a handler's"); });
    co_await sleep_for(std::chrono::milliseconds(20));
    co_return 7;
  }());
  EXPECT_EQ(v, 7);
}

TEST(BlockOn, RethrowsTheException) {
  EXPECT_THROW(block_on([]() -> awaitable<int> {
                 throw std::runtime_error("boom");
                 co_return 1;
               }()),
               std::runtime_error);
}

// Every worker stuck (as a worker waiting for the interpreter lock would be
// while the Python thread sits in block_on): the blocked-on work, timers and
// all, still finishes.
TEST(BlockOn, FinishesWhileEveryWorkerIsStuck) {
  const std::size_t workers = shared_runtime().workers();
  std::atomic<std::size_t> stuck{0};
  std::atomic<bool> release{false};
  for (std::size_t i = 0; i < workers; ++i)
    boost::asio::post(shared_runtime().executor(), [&] {
      ++stuck;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --stuck;
    });
  while (stuck.load() < workers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int v = block_on([]() -> awaitable<int> {
    co_await sleep_for(std::chrono::milliseconds(5));
    co_return 42;
  }());
  release = true;
  while (stuck.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(v, 42);
}

// The work of block_on runs on the calling thread, timers, strands and all,
// and so finishes while every thread for file reads is stuck.
TEST(BlockOn, RunsOnTheCallingThreadWhileEveryFileReadIsStuck) {
  const std::size_t base = std::max<std::size_t>(4, shared_runtime().workers());
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<std::size_t> started = 0;
  std::vector<testing::Watched> watched;
  for (std::size_t i = 0; i < 2 * base; ++i)
    watched.push_back(watch([](std::shared_future<void> released, std::atomic<std::size_t>& started) -> awaitable<void> {
      auto job = [released, &started] {
        ++started;
        released.wait();
      };
      co_await run_blocking(std::move(job));
    }(released, started)));
  testing::until([&] { return started.load() >= base; });
  const auto caller = std::this_thread::get_id();
  auto [here, v] = block_on([](std::thread::id caller) -> awaitable<std::pair<bool, int>> {
    bool here = std::this_thread::get_id() == caller;
    co_await sleep_for(std::chrono::milliseconds(5));
    here = here && std::this_thread::get_id() == caller;
    co_await boost::asio::co_spawn(make_strand(), []() -> awaitable<void> { co_return; }(), boost::asio::use_awaitable);
    co_return std::pair(here && std::this_thread::get_id() == caller, 42);
  }(caller));
  release.set_value();
  for (auto& w : watched) EXPECT_FALSE(w.wait());
  EXPECT_TRUE(here);
  EXPECT_EQ(v, 42);
}

TEST(BlockOn, RefusesToBlockARuntimeThread) {
  auto tries_to_block = []() -> awaitable<bool> {
    try {
      block_on([]() -> awaitable<void> { co_return; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  };
  // On the strand block_on itself runs its work on, and on a worker.
  EXPECT_TRUE(block_on(tries_to_block()));
  EXPECT_TRUE(block_on([&]() -> awaitable<bool> {
    co_return co_await boost::asio::co_spawn(make_strand(), tries_to_block(), boost::asio::use_awaitable);
  }()));
}

TEST(RunBlocking, RunsOffTheWorkersAndReturns) {
  auto [off_worker, text] = block_on([]() -> awaitable<std::pair<bool, std::string>> {
    auto r = co_await run_blocking([] {
      return std::pair(!shared_runtime().running_in_worker(), std::string("read"));
    });
    co_return r;
  }());
  EXPECT_TRUE(off_worker);
  EXPECT_EQ(text, "read");
  EXPECT_THROW(block_on([]() -> awaitable<void> {
                 co_await run_blocking([] { throw std::runtime_error("disk"); });
               }()),
               std::runtime_error);
}

// Callers cancelled at every moment of a hand-over, from before the job
// starts to after it has ended: each ends cancelled or with the job's value,
// on its own strand, and the process lives. Where a cancel lands depends on
// how the threads are scheduled, so some calls are made sure to be cancelled:
// their jobs wait until those callers have ended, which only a cancel allows.
TEST(RunBlocking, CallersCancelledAtAnyMomentEndCancelledOrWithTheValue) {
  constexpr int calls = 2000;
  constexpr int held_every = 100;  // of the calls cancelled at once
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<testing::Watched> watched;
  std::vector<std::shared_ptr<std::atomic<int>>> got;
  for (int i = 0; i < calls; ++i) {
    auto value = std::make_shared<std::atomic<int>>(-1);
    got.push_back(value);
    const bool held = i % held_every == 0;
    watched.push_back(watch([](std::shared_ptr<std::atomic<int>> value, int i, bool held,
                               std::shared_future<void> released) -> awaitable<void> {
      auto job = [i, held, released] {
        if (held) released.wait();
        return i;
      };
      *value = co_await run_blocking(std::move(job));
      // Resumed on its own executor, not on the thread of the job.
      if (shared_runtime().running_in_blocking_pool()) throw std::logic_error("resumed on the job's thread");
    }(value, i, held, released)));
    if (i % 4 == 1) std::this_thread::yield();
    if (i % 4 == 2) std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
    if (i % 4 != 3) watched.back().task.cancel();
  }
  // A held job cannot end before its caller has: each held caller ends
  // cancelled, whether the cancel came before its job started or during it.
  for (int i = 0; i < calls; i += held_every) {
    ASSERT_EQ(watched[i].ended.wait_for(std::chrono::seconds(60)), std::future_status::ready) << i;
    EXPECT_TRUE(is_cancellation(watched[i].wait())) << i;
  }
  release.set_value();
  for (int i = 0; i < calls; ++i) {
    auto e = watched[i].wait();
    if (is_cancellation(e)) continue;
    EXPECT_EQ(e, nullptr) << i;
    EXPECT_EQ(got[i]->load(), i);
  }
}

// A job that is still running holds up nobody once its caller is cancelled:
// the caller ends at once, and the value the job makes later is dropped
// where the job ends.
TEST(RunBlocking, ACancelledCallerEndsAtOnceAndTheLateValueIsDropped) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> running = false;
  auto late = std::make_shared<int>(7);
  std::weak_ptr<int> late_seen = late;
  auto w = watch([](std::shared_future<void> released, std::atomic<bool>& running,
                    std::shared_ptr<int> late) -> awaitable<void> {
    auto job = [released, &running, late = std::move(late)]() mutable {
      running = true;
      released.wait();
      return std::move(late);
    };
    (void)co_await run_blocking(std::move(job));
  }(released, running, std::move(late)));
  testing::until([&] { return running.load(); });
  w.task.cancel();
  ASSERT_EQ(w.ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(is_cancellation(w.wait()));
  EXPECT_FALSE(late_seen.expired());  // still held by the running job
  release.set_value();
  testing::until([&] { return late_seen.expired(); });
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Jobs stuck for good, three times as many as the runtime has threads for
// jobs that end as a rule, hold only their own callers, whichever kind they
// were run as: other jobs and block_on still complete meanwhile; once the
// stuck jobs end, the threads they took go away.
class StuckJobs : public ::testing::TestWithParam<BlockingWork> {};

TEST_P(StuckJobs, HoldOnlyTheirOwnCallers) {
  (void)block_on(run_blocking([] { return 0; }));  // the runtime is up
  const std::size_t threads_before = thread_count();
  const std::size_t stuck = 3 * std::max<std::size_t>(4, shared_runtime().workers());
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<std::size_t> started = 0;
  std::vector<testing::Watched> watched;
  for (std::size_t i = 0; i < stuck; ++i)
    watched.push_back(watch([](std::shared_future<void> released, std::atomic<std::size_t>& started,
                               BlockingWork kind) -> awaitable<void> {
      auto job = [released, &started] {
        ++started;
        released.wait();
      };
      co_await run_blocking(std::move(job), kind);
    }(released, started, GetParam())));
  testing::until([&] { return started.load() == stuck; });
  auto other = std::async(std::launch::async, [] {
    return block_on([]() -> awaitable<int> { co_return co_await run_blocking([] { return 5; }); }());
  });
  const bool other_done = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  watched.front().task.cancel();  // cancelled while its job is stuck: ends at once
  const bool cancelled_ended = watched.front().ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  for (auto& w : watched) w.wait();
  ASSERT_TRUE(other_done);
  EXPECT_EQ(other.get(), 5);
  ASSERT_TRUE(cancelled_ended);
  EXPECT_TRUE(is_cancellation(watched.front().wait()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (thread_count() > threads_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(thread_count(), threads_before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StuckJobs, ::testing::Values(BlockingWork::ends, BlockingWork::may_never_end));

// The threads for file reads there are when none beyond the base is left
// (those that earlier tests' jobs started end after a second without work).
std::size_t base_file_read_threads() {
  const std::size_t base = std::max<std::size_t>(4, shared_runtime().workers());
  while (detail::file_read_threads() > base) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return base;
}

// Waits (up to 20 s) until the process has no more threads than `before`.
void until_threads_at_most(std::size_t before) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (thread_count() > before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A burst of short jobs, many times as many as the threads for them there
// may be: at most that many run at once, the rest wait in line, every job
// runs, and the threads started for the burst end once it is over.
TEST(RunBlocking, ABurstOfJobsThatEndSharesABoundedSetOfThreads) {
  (void)block_on(run_blocking([] { return 0; }));  // the runtime is up
  (void)base_file_read_threads();
  const std::size_t threads_before = thread_count();
  const std::size_t limit = detail::file_read_thread_limit();
  const std::size_t jobs = 10 * limit;
  std::atomic<std::size_t> started = 0;
  std::atomic<std::size_t> running = 0;
  std::atomic<std::size_t> most = 0;
  std::vector<testing::Watched> watched;
  for (std::size_t i = 0; i < jobs; ++i)
    watched.push_back(watch([](std::atomic<std::size_t>& started, std::atomic<std::size_t>& running,
                               std::atomic<std::size_t>& most) -> awaitable<void> {
      auto job = [&] {
        ++started;
        const std::size_t now = ++running;
        for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --running;
      };
      co_await run_blocking(std::move(job));
    }(started, running, most)));
  for (auto& w : watched) EXPECT_FALSE(w.wait());
  EXPECT_EQ(started.load(), jobs);
  EXPECT_LE(most.load(), limit);
  until_threads_at_most(threads_before);
  EXPECT_LE(thread_count(), threads_before);
}

// Jobs that each run for a while (a read of a slow mount: far shorter than
// any time after which a step could be taken for stuck), four times as many
// as the base threads: a thread is started for each that finds none free, so
// more of them run at once than there are base threads, and no more than
// the bound.
TEST(RunBlocking, JobsThatWaitInLineStartThreadsForThemselves) {
  (void)block_on(run_blocking([] { return 0; }));  // the runtime is up
  const std::size_t base = base_file_read_threads();
  const std::size_t threads_before = thread_count();
  std::atomic<std::size_t> running = 0;
  std::atomic<std::size_t> most = 0;
  std::vector<testing::Watched> watched;
  for (std::size_t i = 0; i < 4 * base; ++i)
    watched.push_back(watch([](std::atomic<std::size_t>& running, std::atomic<std::size_t>& most) -> awaitable<void> {
      co_await run_blocking([&] {
        const std::size_t now = ++running;
        for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        --running;
      });
    }(running, most)));
  for (auto& w : watched) EXPECT_FALSE(w.wait());
  EXPECT_GT(most.load(), base);
  EXPECT_LE(most.load(), detail::file_read_thread_limit());
  until_threads_at_most(threads_before);
  EXPECT_LE(thread_count(), threads_before);
}

// A job run in steps: each step sleeps `step` and counts itself; done after
// `steps` steps.
auto stepping(std::size_t steps, std::chrono::milliseconds step, std::atomic<std::size_t>& count) {
  return [steps, step, &count, done = std::size_t{0}]() mutable -> std::optional<std::size_t> {
    std::this_thread::sleep_for(step);
    ++count;
    if (++done < steps) return std::nullopt;
    return done;
  };
}

// Long jobs in many steps, twice as many as the threads for them: a short job
// that comes while they run waits for the steps under way, not for them.
constexpr std::size_t kSteps = 300;
constexpr auto kStep = std::chrono::milliseconds(2);

TEST(RunBlocking, AShortJobWaitsForNoLongOne) {
  (void)block_on(run_blocking([] { return 0; }));  // the runtime is up
  const std::size_t limit = std::max<std::size_t>(4, shared_runtime().workers());
  std::atomic<std::size_t> long_steps = 0;
  std::vector<testing::Watched> watched;
  for (std::size_t i = 0; i < 2 * limit; ++i)
    watched.push_back(watch([](std::atomic<std::size_t>& count) -> awaitable<void> {
      auto job = stepping(kSteps, kStep, count);
      EXPECT_EQ(co_await run_blocking_steps(std::move(job)), kSteps);
    }(long_steps)));
  testing::until([&] { return long_steps.load() >= 2 * limit * 8; });  // every long job is past its first steps
  std::atomic<std::size_t> short_steps = 0;
  const auto start = std::chrono::steady_clock::now();
  const std::size_t got = block_on([](std::atomic<std::size_t>& count) -> awaitable<std::size_t> {
    auto job = stepping(2, std::chrono::milliseconds(0), count);
    co_return co_await run_blocking_steps(std::move(job));
  }(short_steps));
  const auto waited = std::chrono::steady_clock::now() - start;
  const std::size_t long_steps_then = long_steps.load();
  for (auto& w : watched) EXPECT_FALSE(w.wait());
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(long_steps.load(), 2 * limit * kSteps);
  // The long jobs had most of their steps still to run: waiting for them
  // would have taken about 2 * kSteps * kStep.
  EXPECT_LT(long_steps_then, limit * kSteps);
  EXPECT_LT(waited, kSteps * kStep / 2);
}

// A job that finds it is large after its first step (a file's look-up) and
// then holds data from its second step to its end, counting those under way
// in `held` and the most at once in `most`.
class LargeJob {
 public:
  LargeJob(std::size_t steps, std::atomic<std::size_t>& held, std::atomic<std::size_t>& most)
      : steps_(steps), held_(&held), most_(&most) {}

  std::optional<std::size_t> operator()() {
    if (done_ == 1) {
      const std::size_t now = ++*held_;
      for (std::size_t seen = most_->load(); now > seen && !most_->compare_exchange_weak(seen, now);) {
      }
    }
    if (done_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (++done_ < steps_) return std::nullopt;
    --*held_;
    return done_;
  }
  bool large() const noexcept { return done_ > 0; }

 private:
  std::size_t steps_;
  std::size_t done_ = 0;
  std::atomic<std::size_t>* held_;
  std::atomic<std::size_t>* most_;
};

// A burst of large jobs, ten times as many as the threads for them: those
// under way are taken up again before another begins, so at most one per
// thread holds its data at a time (with one line for all, or the oldest taken
// up first, every job of the burst would hold its data at once).
TEST(RunBlocking, LargeJobsUnderWayGoOnBeforeOthersBegin) {
  (void)block_on(run_blocking([] { return 0; }));  // the runtime is up
  (void)base_file_read_threads();
  const std::size_t threads = detail::file_read_thread_limit();
  std::atomic<std::size_t> held = 0;
  std::atomic<std::size_t> most = 0;
  std::vector<testing::Watched> watched;
  for (std::size_t i = 0; i < 10 * threads; ++i)
    watched.push_back(watch([](std::atomic<std::size_t>& held, std::atomic<std::size_t>& most) -> awaitable<void> {
      LargeJob job(6, held, most);
      EXPECT_EQ(co_await run_blocking_steps(std::move(job)), 6u);
    }(held, most)));
  for (auto& w : watched) EXPECT_FALSE(w.wait());
  EXPECT_EQ(held.load(), 0u);
  EXPECT_GE(most.load(), 1u);
  EXPECT_LE(most.load(), threads);
}

// A job of one step for the threads for file reads, handed over straight
// from the test's thread: it runs `step` and then counts down `ended`.
class OneStep final : public detail::BlockingJob {
 public:
  OneStep(std::function<void()> step, std::latch& ended) : step_(std::move(step)), ended_(&ended) {}
  bool step() override {
    step_();
    ended_->count_down();
    return true;
  }
  void fail(std::exception_ptr) noexcept override { ended_->count_down(); }

 private:
  std::function<void()> step_;
  std::latch* ended_;
};

// A job that comes while a long line of jobs waits is taken up next, by the
// first thread that is free: it waits only for the steps under way. Each job
// of the line waits for that job to have run (or a while): a thread that
// took one cannot take another before it, so at most one per thread began
// before it.
TEST(RunBlocking, AJobThatComesIsTakenUpBeforeTheLineWaiting) {
  (void)block_on(run_blocking([] { return 0; }));  // the runtime is up
  (void)base_file_read_threads();
  const std::size_t threads = detail::file_read_thread_limit();
  const std::size_t line = 20 * threads;
  std::atomic<std::size_t> began = 0;
  std::atomic<bool> came_ran = false;
  std::latch ended(static_cast<std::ptrdiff_t>(line + 1));
  for (std::size_t i = 0; i < line; ++i)
    detail::run_on_blocking_thread(std::make_unique<OneStep>(
                                       [&] {
                                         ++began;
                                         const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                                         while (!came_ran.load() && std::chrono::steady_clock::now() < until)
                                           std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                       },
                                       ended),
                                   BlockingWork::ends);
  std::size_t began_before = 0;
  detail::run_on_blocking_thread(std::make_unique<OneStep>(
                                     [&] {
                                       began_before = began.load();
                                       came_ran = true;
                                     },
                                     ended),
                                 BlockingWork::ends);
  ended.wait();
  EXPECT_LE(began_before, 2 * threads);
}

// A job of one step, handed over straight from the test's thread, that
// sleeps a moment and counts itself out of `pending`.
class FloodStep final : public detail::BlockingJob {
 public:
  explicit FloodStep(std::atomic<std::size_t>& pending) : pending_(&pending) {}
  bool step() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --*pending_;
    return true;
  }
  void fail(std::exception_ptr) noexcept override { --*pending_; }

 private:
  std::atomic<std::size_t>* pending_;
};

// A job that waits while every thread there may be is busy and newer jobs
// keep coming, more than the threads serve, is not left behind them for
// good: it runs while they still come.
TEST(RunBlocking, AJobIsNotLeftWaitingWhileNewerOnesAreServed) {
  (void)block_on(run_blocking([] { return 0; }));  // the runtime is up
  (void)base_file_read_threads();
  const std::size_t limit = detail::file_read_thread_limit();
  // Static: a job run late by its thread never refers to a test's frame.
  static std::atomic<std::size_t> pending = 0;
  static std::atomic<bool> first_ran = false;
  static std::latch first_ended(1);
  first_ran = false;
  auto submit = [] {
    ++pending;
    detail::run_on_blocking_thread(std::make_unique<FloodStep>(pending), BlockingWork::ends);
  };
  // Every thread there may be is busy, and jobs wait in line.
  for (std::size_t i = 0; i < 3 * limit; ++i) submit();
  detail::run_on_blocking_thread(std::make_unique<OneStep>([] { first_ran = true; }, first_ended),
                                 BlockingWork::ends);
  // Newer jobs keep coming, so that many always wait, for up to 20 s.
  std::size_t came_after = 0;
  for (; came_after < 3 * limit; ++came_after) submit();
  bool ran_while_flooding = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (first_ran.load()) {
      ran_while_flooding = true;
      break;
    }
    for (; pending.load() < 6 * limit; ++came_after) submit();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  first_ended.wait();
  while (pending.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ran_while_flooding) << "the first job ran only once newer ones stopped coming (" << came_after
                                  << " came after it)";
}

// Before a thread is added for file reads, the room for it is checked, and
// the check reads files (the cgroup's, /proc's) that may be slow to read: it
// holds no lock of the pool meanwhile, so another caller hands its job over
// and the pool's threads go on. Here the check (in place of the reading)
// waits for a job handed over after it began, up to a long while: a check
// that held the pool's lock would keep that caller out until it gave up.
TEST(RunBlocking, TheRoomCheckForANewThreadHoldsNoLockOfThePool) {
  (void)block_on(run_blocking([] { return 0; }));  // the runtime is up
  const std::size_t base = base_file_read_threads();
  // Static: a job run late by its thread never refers to a test's frame.
  static std::atomic<std::size_t> busy = 0;
  static std::promise<void> opening;
  static const std::shared_future<void> gate = opening.get_future().share();
  static std::promise<void> handing;
  static const std::shared_future<void> handed = handing.get_future().share();
  static std::atomic<bool> checking = false;
  static std::atomic<bool> handed_while_checking = false;
  std::latch ended(static_cast<std::ptrdiff_t>(base + 2));
  // Every base thread is busy.
  for (std::size_t i = 0; i < base; ++i)
    detail::run_on_blocking_thread(std::make_unique<OneStep>(
                                       [] {
                                         ++busy;
                                         gate.wait();
                                       },
                                       ended),
                                   BlockingWork::ends);
  testing::until([base] { return busy.load() == base; });
  detail::set_task_room_check(+[](std::size_t) {
    if (!checking.exchange(true))
      handed_while_checking = handed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    return false;  // no room: the job waits for the threads there are
  });
  // A job that no thread takes: the pool checks the room for a new one.
  std::thread first([&] { detail::run_on_blocking_thread(std::make_unique<OneStep>([] {}, ended), BlockingWork::ends); });
  testing::until([] { return checking.load(); });
  detail::run_on_blocking_thread(std::make_unique<OneStep>([] {}, ended), BlockingWork::ends);
  handing.set_value();
  first.join();
  detail::set_task_room_check(nullptr);
  opening.set_value();
  ended.wait();
  EXPECT_TRUE(handed_while_checking.load()) << "a caller waited for the room check to end";
}

// Jobs that are stuck hold threads of their own up to a fixed bound; later
// jobs then wait in line, and a caller that gives up on one ends at once.
TEST(RunBlocking, StuckJobsTakeThreadsUpToABoundThenWaitInLine) {
  (void)block_on(run_blocking([] { return 0; }));  // the runtime is up
  (void)base_file_read_threads();
  const std::size_t threads_before = thread_count();
  constexpr std::size_t kJobs = 400;
  // Static: a job dropped late by its thread never refers to a test's frame.
  static std::mutex gate;
  static std::condition_variable opened;
  static bool open = false;
  static std::atomic<std::size_t> started = 0;
  open = false;
  started = 0;
  std::vector<testing::Watched> watched;
  for (std::size_t i = 0; i < kJobs; ++i)
    watched.push_back(watch([]() -> awaitable<void> {
      co_await run_blocking([] {
        ++started;
        std::unique_lock lock(gate);
        opened.wait(lock, [] { return open; });
      });
    }()));
  // Wait until no more jobs have begun for a while.
  for (std::size_t seen = 0; seen != started.load() || seen == 0;) {
    seen = started.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const std::size_t running = started.load();
  const std::size_t threads_then = thread_count();
  EXPECT_LT(running, kJobs / 2);
  EXPECT_LE(threads_then - threads_before, running);
  for (auto& w : watched) w.task.cancel();
  for (auto& w : watched) EXPECT_TRUE(is_cancellation(w.wait()));
  {
    std::lock_guard lock(gate);
    open = true;
  }
  opened.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (thread_count() > threads_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(thread_count(), threads_before);
}

// A cancelled caller's job takes no further step: once the caller has
// ended, only the step under way then may still count itself, however late
// its thread gets to finish it.
TEST(RunBlocking, ACancelledCallersJobStopsAtItsNextStep) {
  std::atomic<std::size_t> steps = 0;
  auto w = watch([](std::atomic<std::size_t>& count) -> awaitable<void> {
    auto job = stepping(100000, std::chrono::milliseconds(1), count);
    (void)co_await run_blocking_steps(std::move(job));
  }(steps));
  testing::until([&] { return steps.load() >= 3; });
  w.task.cancel();
  EXPECT_TRUE(is_cancellation(w.wait()));
  const std::size_t then = steps.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // room for steps that should not come
  EXPECT_LE(steps.load(), then + 1);
}

// The exit status of `child`, or -1 when it has not ended within 10 s (it is
// then killed).
int child_status(pid_t child) {
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

// A fork waits for a thread that holds a ForkLock to let go of it, so the
// child finds the lock free and what it guarded complete.
TEST(Fork, WaitsForAForkLocksHolderAndTheChildTakesItFree) {
  static ForkLock lock;
  static std::atomic<bool> finished = false;
  std::atomic<bool> held = false;
  std::thread holder([&] {
    std::lock_guard guard(lock);
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  testing::until([&] { return held.load(); });
  const pid_t child = fork();
  if (child == 0) {
    std::lock_guard guard(lock);
    _exit(finished.load() ? 0 : 1);
  }
  holder.join();
  ASSERT_GT(child, 0);
  EXPECT_EQ(child_status(child), 0) << "-1: the child hung on the lock";
}

// A fork waits for the I/O threads to finish the handlers they run: a lock
// that one takes and lets go of within a handler (as the TLS library does
// inside a handshake) is free in the child. The fork's patience is long here,
// so that a busy machine that keeps the handler from running on does not
// make the fork give up on it.
TEST(Fork, WaitsForTheHandlersOfTheIoThreads) {
  struct ForkPatience {
    ForkPatience() { detail::set_fork_patience(std::chrono::seconds(30)); }
    ~ForkPatience() { detail::set_fork_patience(std::chrono::milliseconds(100)); }
  } patience;
  static std::mutex inside;  // a lock of another library's, held by a handler
  static std::atomic<bool> finished = false;
  std::atomic<bool> held = false;
  boost::asio::post(io_executor(), [&] {
    std::lock_guard guard(inside);
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  testing::until([&] { return held.load(); });
  const pid_t child = fork();
  if (child == 0) {
    std::lock_guard guard(inside);
    _exit(finished.load() ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(child_status(child), 0) << "-1: the child hung on the lock";
  // The I/O thread goes on after the fork.
  std::promise<void> ran;
  boost::asio::post(io_executor(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Spawn, ReportsANormalEnd) {
  std::atomic<int> ran = 0;
  auto w = watch([](std::atomic<int>& ran) -> awaitable<void> {
    co_await sleep_for(std::chrono::milliseconds(1));
    ran = 1;
  }(ran));
  EXPECT_EQ(w.wait(), nullptr);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(w.task.finished());
  w.task.cancel();  // after the end: nothing happens
}

TEST(Spawn, ReportsAFailure) {
  auto w = watch([]() -> awaitable<void> {
    co_await sleep_for(std::chrono::milliseconds(0));
    throw std::runtime_error("fault");
  }());
  auto e = w.wait();
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(is_cancellation(e));
  EXPECT_THROW(std::rethrow_exception(e), std::runtime_error);
}

// The frame's locals are released when a cancelled task is dropped.
TEST(Spawn, CancelDropsTheBodyAtItsWait) {
  for (auto wait_kind : {0, 1}) {
    auto held = std::make_shared<int>(1);
    auto [tx, rx] = unbounded_channel<int>();
    std::atomic<bool> waiting = false, after = false;
    auto w = watch([](std::shared_ptr<int> h, Receiver<int>& rx, int kind, std::atomic<bool>& waiting,
                      std::atomic<bool>& after) -> awaitable<void> {
      waiting = true;
      if (kind == 0)
        co_await sleep_for(std::chrono::hours(1));
      else
        co_await rx.recv();
      after = true;
    }(held, rx, wait_kind, waiting, after));
    testing::until([&] { return waiting.load(); });
    w.task.cancel();
    EXPECT_TRUE(is_cancellation(w.wait()));
    EXPECT_FALSE(after);
    EXPECT_EQ(held.use_count(), 1);
  }
}

TEST(Spawn, CancelBeforeTheFirstWaitStopsThere) {
  // However early the cancel lands, the body ends at a wait and never passes it.
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> passed = false;
    auto w = watch([](std::atomic<bool>& passed) -> awaitable<void> {
      co_await sleep_for(std::chrono::hours(1));
      passed = true;
    }(passed));
    w.task.cancel();
    EXPECT_TRUE(is_cancellation(w.wait()));
    EXPECT_FALSE(passed);
  }
}

TEST(Spawn, ManyTasksAtOnce) {
  constexpr int tasks = 500;
  auto [tx, rx] = channel<int>(8);
  std::vector<testing::Watched> watched;
  for (int i = 0; i < tasks; ++i)
    watched.push_back(watch([](Sender<int> tx, int i) -> awaitable<void> {
      co_await sleep_for(std::chrono::milliseconds(0));
      auto sent = co_await tx.send(i);
      if (!sent) throw std::runtime_error("send failed");
    }(tx, i)));
  { auto drop = std::move(tx); }
  long long sum = 0;
  int count = block_on([&]() -> awaitable<int> {
    int n = 0;
    while (auto item = co_await rx.recv()) {
      sum += *item;
      ++n;
    }
    co_return n;
  }());
  EXPECT_EQ(count, tasks);
  EXPECT_EQ(sum, 1LL * tasks * (tasks - 1) / 2);
  for (auto& w : watched) EXPECT_EQ(w.wait(), nullptr);
}

// Bodies that end without suspending, spawned from outside the runtime in a
// stream: every end is reported, failures included, and the ends of early
// tasks are reported while later ones are still being spawned.
TEST(Spawn, ImmediateEndsAreReportedWhileStartsKeepComing) {
  std::atomic<int> ended = 0, failed = 0;
  std::atomic<bool> first_ended = false;
  auto body = [](bool fail) -> awaitable<void> {
    if (fail) throw std::runtime_error("fault");
    co_return;
  };
  int spawned = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!first_ended.load() || spawned < 2000) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no end reported while spawning";
    const bool first = spawned == 0;
    const bool fail = spawned % 7 == 3;
    spawn(body(fail), [&, first](std::exception_ptr e) {
      if (e) ++failed;
      ++ended;
      if (first) first_ended = true;
    });
    ++spawned;
  }
  testing::until([&] { return ended.load() == spawned; });
  int expected_failures = 0;
  for (int i = 0; i < spawned; ++i) expected_failures += i % 7 == 3;
  EXPECT_EQ(failed.load(), expected_failures);
}

// Tasks spawned on one I/O home run on its one thread, and a queue hand-over
// between them, or from a thread outside the runtime, resumes the waiter there.
TEST(IoThreads, TasksOfOneHomeAndTheirHandOversStayOnItsThread) {
  Executor home = io_executor();
  auto [tx, rx] = channel<int>(4);
  struct Seen {
    std::atomic<std::thread::id> before{}, after{}, sender{};
    std::atomic<bool> worker{false}, refused_block{false}, sent{false};
    std::promise<void> done;
  };
  auto seen = std::make_shared<Seen>();
  auto finished = seen->done.get_future();
  spawn_on(home, [](Receiver<int> rx, std::shared_ptr<Seen> seen) -> awaitable<void> {
    seen->before = std::this_thread::get_id();
    seen->worker = shared_runtime().running_in_worker();
    try {
      block_on([]() -> awaitable<void> { co_return; }());
    } catch (const std::logic_error&) {
      seen->refused_block = true;
    }
    auto first = co_await rx.recv();   // sent by a task of the same home
    auto second = co_await rx.recv();  // sent from the test thread
    if (first && second && *first == 1 && *second == 2) seen->after = std::this_thread::get_id();
    seen->done.set_value();
  }(std::move(rx), seen));
  spawn_on(home, [](Sender<int> tx, std::shared_ptr<Seen> seen) -> awaitable<void> {
    seen->sender = std::this_thread::get_id();
    (void)co_await tx.send(1, Resume::after_this);
    seen->sent = true;
  }(tx, seen));
  testing::until([&] { return seen->sent.load(); });
  ASSERT_TRUE(tx.try_send(2, Resume::after_this));
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(seen->before.load(), std::this_thread::get_id());
  EXPECT_EQ(seen->before.load(), seen->sender.load());
  EXPECT_EQ(seen->before.load(), seen->after.load());
  EXPECT_TRUE(seen->worker);
  EXPECT_TRUE(seen->refused_block);
}

TEST(IoThreads, HomesAreHandedOutInTurnAndTasksOnThemCancel) {
  const std::size_t n = io_thread_count(shared_runtime().workers());
  std::set<const void*> contexts;
  for (std::size_t i = 0; i < 2 * n; ++i)
    contexts.insert(&boost::asio::query(io_executor(), boost::asio::execution::context));
  EXPECT_EQ(contexts.size(), n);

  auto [tx, rx] = channel<int>(1);
  auto ended = std::make_shared<std::promise<std::exception_ptr>>();
  auto result = ended->get_future();
  Task task = spawn_on(io_executor(), [](Receiver<int> rx) -> awaitable<void> { (void)co_await rx.recv(); }(std::move(rx)),
                       [ended](std::exception_ptr e) { ended->set_value(e); });
  task.cancel();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(is_cancellation(result.get()));
  EXPECT_TRUE(task.finished());
}

// A job for the threads for file reads that counts its one step, after
// waiting for `gate` when it has one.
class CountingJob final : public detail::BlockingJob {
 public:
  CountingJob(std::atomic<int>& count, std::shared_future<void> gate = {}) : count_(count), gate_(std::move(gate)) {}
  bool step() override {
    if (gate_.valid()) gate_.wait();
    ++count_;
    return true;
  }
  void fail(std::exception_ptr) noexcept override {}

 private:
  std::atomic<int>& count_;
  std::shared_future<void> gate_;
};

// The body of the test below, in a process of its own: stop_for_exit stops
// the runtime for the rest of the process.
[[noreturn]] void stop_with_a_handler_under_way() {
  namespace asio = boost::asio;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<int> later{0};
  std::atomic<int> stuck_steps{0};
  std::promise<void> never;
  detail::run_on_blocking_thread(std::make_unique<CountingJob>(stuck_steps, never.get_future().share()),
                                 BlockingWork::ends);
  asio::post(io_executor(), [&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished = true;
  });
  testing::until([&] { return started.load(); });
  const auto start = std::chrono::steady_clock::now();
  stop_for_exit();
  const auto waited = std::chrono::steady_clock::now() - start;
  const bool handler_done = finished.load();
  for (std::size_t i = 0; i < 2 * shared_runtime().workers(); ++i) {
    asio::post(io_executor(), [&] { ++later; });
    asio::post(shared_runtime().executor(), [&] { ++later; });
    detail::run_on_blocking_thread(std::make_unique<CountingJob>(later), BlockingWork::ends);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  std::fprintf(stderr, "handler_done=%d later=%d waited_ms=%lld\n", handler_done, later.load(),
               static_cast<long long>(waited_ms));
  std::_Exit(handler_done && later.load() == 0 && waited_ms < 900 ? 0 : 1);
}

// stop_for_exit lets a handler under way finish, then nothing more runs on
// any runtime thread; a thread for file reads stuck for good does not hold
// the stop up. A fresh process, not a forked one: a forked
// child has none of the runtime's threads.
TEST(StopForExit, HandlersUnderWayFinishThenNothingRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_with_a_handler_under_way(), ::testing::ExitedWithCode(0), "handler_done=1 later=0");
}

}  // namespace
}  // namespace velto::rt
