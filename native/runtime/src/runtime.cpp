#include "velto/runtime/runtime.hpp"

#include "small_thread.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <list>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::rt {

namespace asio = boost::asio;

namespace {

// The task whose start the start job is running on this thread, if any.
thread_local const void* t_starting_task = nullptr;
// True on the I/O threads.
thread_local bool t_io_thread = false;

// The executor beneath a task's strand. It forwards everything to the pool's
// executor, with one exception: while the start job runs the task's own start
// on this thread, the strand's rescheduling of itself (the work a body leaves
// behind when it finishes without suspending) is queued as a continuation of
// the job, to run on this thread once the job ends, instead of waking another
// worker for it. Work for every other strand, and everything later in the
// task's life, is scheduled as usual.
template <class Inner>
class TaskExecutor {
 public:
  TaskExecutor(Inner inner, const void* task) noexcept : inner_(std::move(inner)), task_(task) {}

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> TaskExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), task_};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> TaskExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), task_};
  }

  template <class F>
  void execute(F&& f) const {
    if (task_ != nullptr && t_starting_task == task_)
      asio::require(inner_, asio::execution::relationship.continuation).execute(std::forward<F>(f));
    else
      inner_.execute(std::forward<F>(f));
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.task_ == b.task_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class TaskExecutor;
  Inner inner_;
  const void* task_;
};

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Runs `context` on the calling thread until it is stopped. A handler that
// throws (out of memory, say) has lost only what it was doing: the thread
// goes on with the next one rather than ending the process.
template <class Step>
void run_handlers(asio::io_context& context, Step step) {
  while (!context.stopped()) {
    try {
      step();
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended
    } catch (...) {
    }
  }
}

// The threads of a runtime being built. When one cannot be started, every
// context they run is stopped and the threads already started are joined
// before the failure goes on, so that no thread is left running (or waiting
// for ever to be told to stop) on a runtime that is never finished.
class Starting {
 public:
  Starting() = default;
  Starting(const Starting&) = delete;
  Starting& operator=(const Starting&) = delete;
  ~Starting() {
    if (done_) return;
    for (auto& stop : stops_) stop();
    for (auto& thread : threads_) thread.join();
  }

  // Starts a thread running `run` for `context`. Throws std::system_error
  // when the thread cannot be started.
  template <class F>
  void start(asio::io_context& context, F run) {
    start([&context] { context.stop(); }, std::move(run));
  }

  // Starts a thread running `run`, which returns once `stop` has been called.
  template <class Stop, class F>
  void start(Stop stop, F run) {
    stops_.emplace_back(std::move(stop));
    threads_.emplace_back(std::move(run));
  }

  // Every thread started: they run on their own from here, never joined.
  void finish() {
    for (auto& thread : threads_) thread.detach();
    done_ = true;
  }

 private:
  std::vector<std::function<void()>> stops_;
  std::vector<std::thread> threads_;
  bool done_ = false;
};

// The I/O threads: one context and one thread each. A thread that runs out of
// work polls its context (its sockets included) for `kSpin` more before it
// goes to sleep in the context: handing a message to a thread that is awake
// costs a few microseconds, waking a sleeping one a system call and its CPU's
// wake-up latency, often tens of microseconds, so messages that follow each
// other closely never wait for a wake-up. A polling thread yields its CPU on
// every round, so a thread it has just woken (a peer process, the event
// loop) is not kept waiting, and an idle process sleeps.
class IoThreads {
 public:
  explicit IoThreads(std::size_t count) : contexts_(count) {
    for (auto& c : contexts_) {
      c.context.emplace(1);
      c.guard.emplace(asio::make_work_guard(*c.context));
    }
  }

  void start(Starting& starting) {
    for (auto& c : contexts_) starting.start(*c.context, [&context = *c.context] { run(context); });
  }

  std::size_t size() const { return contexts_.size(); }

  Executor next() {
    auto& c = contexts_[turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
    return c.context->get_executor();
  }

  // Posts `fn` once to each I/O thread.
  template <class F>
  void post_each(const F& fn) {
    for (auto& c : contexts_) asio::post(*c.context, fn);
  }

  bool owns(const asio::execution_context& context) const {
    for (const auto& c : contexts_)
      if (&*c.context == &context) return true;
    return false;
  }

 private:
  static constexpr std::chrono::microseconds kSpin{500};

  struct Slot {
    std::optional<asio::io_context> context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  };

  static void run(asio::io_context& context) {
    t_io_thread = true;
    auto last_work = std::chrono::steady_clock::now();
    // The work guard keeps the context from running out of work: run_one
    // returns nothing only once the context is stopped.
    run_handlers(context, [&] {
      if (context.poll() != 0) {
        last_work = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_work < kSpin) {
        sched_yield();
      } else if (context.run_one() != 0) {
        last_work = std::chrono::steady_clock::now();
      }
    });
  }

  std::vector<Slot> contexts_;  // never resized: the threads hold references
  std::atomic<std::size_t> turn_{0};
};

// A pool of threads that run one context, as many as it was started with.
class Pool {
 public:
  explicit Pool(std::size_t threads)
      : threads_(threads), context_(threads == 1 ? 1 : 0), guard_(asio::make_work_guard(context_)) {}

  void start(Starting& starting) {
    for (std::size_t i = 0; i < threads_; ++i)
      starting.start(context_, [this] { run_handlers(context_, [this] { context_.run(); }); });
  }

  asio::io_context& context() { return context_; }
  const asio::io_context& context() const { return context_; }
  asio::io_context::executor_type get_executor() const noexcept {
    return const_cast<asio::io_context&>(context_).get_executor();
  }
  std::size_t size() const { return threads_; }

 private:
  const std::size_t threads_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

class PoolRuntime;
void watch_for_exit(PoolRuntime& runtime) noexcept;

// True on the threads of BlockingThreads and FileReads.
thread_local bool t_blocking_thread = false;

std::system_error no_thread(int error) {
  return std::system_error(error, std::generic_category(), "cannot start a thread for blocking work");
}

// The threads for blocking calls that may never end (a read of a FIFO that
// nobody writes): a job that finds no idle thread starts one of its own, so
// that however many are stuck, each holds only its own thread and caller;
// once such calls end, their threads go away with nothing left behind. A
// thread left without work for kIdle ends; idle threads wait that moment so
// that a flow of such calls reuses them instead of starting a thread each.
class BlockingThreads {
 public:
  // Throws std::system_error when no thread is idle and none can be started.
  void run(detail::BlockingJobPtr job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_) {
      lock.unlock();
      wake_.notify_one();
      return;
    }
    if (const int error = detail::start_small_thread([this] { serve(); }, detail::kNeededThreadRoom); error != 0) {
      auto unserved = std::move(jobs_.back());
      jobs_.pop_back();
      lock.unlock();
      throw no_thread(error);
    }
  }

 private:
  static constexpr std::chrono::seconds kIdle{1};

  void serve() {
    t_blocking_thread = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
          while (!job->step()) {
          }
        } catch (abi::__forced_unwind&) {
          throw;  // the thread is being ended
        } catch (...) {
          // A step that throws (out of memory, say) ends its job only.
        }
        job.reset();  // what the job held goes before the lock is taken
        lock.lock();
        continue;
      }
      ++idle_;
      const bool woken = wake_.wait_for(lock, kIdle, [this] { return !jobs_.empty(); });
      --idle_;
      if (!woken) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<detail::BlockingJobPtr> jobs_;
  std::size_t idle_ = 0;  // threads waiting for a job
};

// The threads for jobs that end soon as a rule but may not: reads of the
// files that callers name (key files, audio files, a file's size). Nearly
// every such read ends within moments; one on a slow mount or a busy machine
// ends late; one of a regular file on a hung network or FUSE mount never
// does; nothing tells them apart beforehand.
//
// Threads: `base` of them start with the runtime and never end. A job that
// comes when no thread is free to take it starts one at once (with the room
// check of room_for_thread), up to `limit` threads in all: a burst or a
// steady flow of slow reads is served by as many threads as it needs, and
// reads that never end hold only their own threads and callers until `limit`
// are stuck; later reads then wait in line (cancellable) for a thread to come
// free. Threads beyond the base end after kIdle without work. When a thread
// cannot be started (the address space or the process's tasks run short),
// the work waits for the threads there are, and a timer on the workers' pool
// tries again a little later: a job fails only when no thread at all exists
// to serve it.
//
// Order: jobs run in steps (a file's look-up, then a chunk at a time). Jobs
// not known to be large go first, newest first, and once begun run their
// steps one after the other: a short read (a key file, a size lookup) waits
// for about one step of the reads under way, however long the line before
// it. Large jobs (a file of many chunks, or a job that has
// had kShortSteps steps) come next: those under way first, the one stepped
// last first, so that about one per thread holds its data at a time and each
// soon ends and lets go of it; those that have not begun reading wait behind
// them, in their order, holding nothing; one begins while fewer than `base`
// are under way, or while their sizes stay within kLargeBudget in all.
// No job waits for ever while newer ones are served: while a job has waited
// longer than kOverdue, every other take is of the job that has waited
// longest, whichever its kind.
class FileReads {
 public:
  FileReads(std::size_t base, std::size_t limit, const Executor& watch_home)
      : base_(base), limit_(std::max(base, limit)), timer_(watch_home) {}

  // Starts the base threads.
  void start(Starting& starting) {
    for (std::size_t i = 0; i < base_; ++i) {
      ThreadRef self = add_thread();
      starting.start([this] { shut(); }, [this, self] { serve(self); });
    }
  }

  // Throws std::system_error when no thread exists to take the job (the
  // runtime's own threads could not be started), std::bad_alloc when out
  // of memory. A job that cannot have a new thread waits for one that
  // comes free.
  void run(detail::BlockingJobPtr job) {
    std::unique_lock lock(mutex_);
    if (threads_.empty()) throw no_thread(EAGAIN);
    const auto now = Clock::now();
    short_.push_front(Entry{std::move(job), 0, now});
    if (idle_ > 0) wake_.notify_one();
    grow(lock, now);
  }

  // The threads started and not yet ended.
  std::size_t threads() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

  // For the process's exit: no thread takes another step.
  void park() {
    {
      std::lock_guard lock(mutex_);
      parked_ = true;
    }
    wake_.notify_all();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kIdle = std::chrono::seconds(1);
  // How long a thread that could not be started waits before another try.
  static constexpr auto kRetry = std::chrono::milliseconds(100);
  // How long a job may wait in line before it is taken out of turn.
  static constexpr auto kOverdue = std::chrono::seconds(1);
  static constexpr unsigned kShortSteps = 4;
  // The bytes that large files under way may hold in all, once more than
  // the base's number are.
  static constexpr std::uint64_t kLargeBudget = std::uint64_t{256} << 20;
  static constexpr std::uint64_t kLeastLarge = std::uint64_t{1} << 20;

  struct Entry {
    detail::BlockingJobPtr job;
    unsigned steps;
    Clock::time_point since;  // when it was put in line
    std::uint64_t held = 0;   // a large job under way: the bytes counted for it
  };
  struct Thread {
    bool base;
    bool starting = true;  // started, not yet serving
  };
  using ThreadRef = std::list<Thread>::iterator;

  ThreadRef add_thread() {
    std::lock_guard lock(mutex_);
    return threads_.insert(threads_.end(), Thread{true});
  }

  // The runtime's build failed: the base threads return.
  void shut() {
    {
      std::lock_guard lock(mutex_);
      shut_ = true;
    }
    wake_.notify_all();
  }

  // Whether a large job that has not begun may begin now.
  bool may_begin_locked() const {
    if (not_begun_.empty()) return false;
    if (large_ < base_) return true;
    const std::uint64_t bytes = std::max(not_begun_.front().job->size(), kLeastLarge);
    return large_held_ + bytes <= kLargeBudget;
  }

  // Jobs a thread may take now.
  std::size_t ready_locked() const {
    return short_.size() + under_way_.size() + (under_way_.empty() && may_begin_locked() ? 1 : 0);
  }

  // Threads that will take ready work as it is.
  std::size_t coming_locked() const {
    std::size_t n = idle_;
    for (const auto& t : threads_) n += t.starting;
    return n;
  }

  // Whether a job is ready that no thread will take, and a thread may be
  // added for it (up to limit_ in all, one at a time).
  bool wants_thread_locked() const {
    return ready_locked() > coming_locked() && threads_.size() < limit_ && !starting_locked() && !checking_;
  }

  // Starts a thread when a job is ready that no thread will take (up to
  // limit_ in all); when one cannot be started, arms the timer to try again.
  // One at a time: a thread started looks again once it serves, when its
  // first allocations (its thread-local data, its allocator's arena) are
  // made, so that each room check sees what the threads before took.
  //
  // `lock` holds mutex_, and holds it again on return; it is let go of while
  // the room is checked: the check reads files (the cgroup's, /proc's), which
  // may be slow, and the pool's threads and callers go on meanwhile. Other
  // calls find a check under way and leave the growth to it; what it found
  // is weighed against the pool as it is once the lock is taken again.
  void grow(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
    if (!wants_thread_locked()) return;
    if (now < retry_at_) {
      arm_timer_locked(retry_at_);
      return;
    }
    checking_ = true;
    lock.unlock();
    const bool room = detail::room_for_thread(detail::kSpareThreadRoom);
    lock.lock();
    checking_ = false;
    if (!wants_thread_locked()) return;
    if (!room || start_extra_locked() != 0) {
      retry_at_ = Clock::now() + kRetry;
      arm_timer_locked(retry_at_);
    }
  }

  bool starting_locked() const {
    return std::any_of(threads_.begin(), threads_.end(), [](const Thread& t) { return t.starting; });
  }

  // Starts a thread beyond the base, once its room has been checked.
  int start_extra_locked() noexcept {
    try {
      ThreadRef self = threads_.insert(threads_.end(), Thread{false});
      const int error = detail::start_small_thread([this, self] { serve(self); });
      if (error != 0) threads_.erase(self);
      return error;
    } catch (...) {
      return ENOMEM;
    }
  }

  // Arms the timer for `when`, unless it is armed already.
  void arm_timer_locked(Clock::time_point when) {
    if (timer_armed_) return;
    try {
      timer_.expires_at(when);
      timer_.async_wait([this](boost::system::error_code) { on_timer(); });
      timer_armed_ = true;
    } catch (...) {
      // Out of memory: the next job to come, or the next step to end, tries again.
    }
  }

  void on_timer() {
    std::unique_lock lock(mutex_);
    timer_armed_ = false;
    grow(lock, Clock::now());
  }

  // The lane whose next job is the one that has waited longest, when that
  // job is overdue; null otherwise.
  std::deque<Entry>* overdue_locked(Clock::time_point now) {
    std::deque<Entry>* oldest = nullptr;
    Clock::time_point since = now - kOverdue;
    const auto consider = [&](std::deque<Entry>& lane, const Entry& e) {
      if (e.since < since) {
        since = e.since;
        oldest = &lane;
      }
    };
    if (!short_.empty()) consider(short_, short_.back());
    if (!under_way_.empty())
      consider(under_way_, under_way_.back());
    else if (may_begin_locked())
      consider(not_begun_, not_begun_.front());
    return oldest;
  }

  std::optional<Entry> take_locked(Clock::time_point now) {
    std::optional<Entry> e;
    std::deque<Entry>* overdue = overdue_locked(now);
    if (overdue != nullptr && (oldest_turn_ = !oldest_turn_)) {
      if (overdue == &not_begun_) {
        e.emplace(std::move(not_begun_.front()));
        not_begun_.pop_front();
      } else {
        e.emplace(std::move(overdue->back()));
        overdue->pop_back();
      }
    } else if (!short_.empty() || !under_way_.empty()) {
      auto& lane = short_.empty() ? under_way_ : short_;
      e.emplace(std::move(lane.front()));
      lane.pop_front();
    } else if (may_begin_locked()) {
      e.emplace(std::move(not_begun_.front()));
      not_begun_.pop_front();
    } else {
      return e;
    }
    if (e->job->large() && e->held == 0) {
      // A large job begins reading: it holds its data until it ends.
      e->held = std::max(e->job->size(), kLeastLarge);
      ++large_;
      large_held_ += e->held;
    }
    return e;
  }

  // A large job that held its data has ended.
  void release_locked(Entry& e) {
    if (e.held == 0) return;
    large_held_ -= e.held;
    --large_;
    e.held = 0;
    if (!not_begun_.empty()) wake_.notify_one();
  }

  // Puts back a large job that has more steps to run; false when out of
  // memory. One whose only step so far was its file's look-up holds nothing
  // yet: it waits behind those under way.
  bool requeue_locked(Entry& e, Clock::time_point now) noexcept {
    try {
      e.since = now;
      if (e.job->large() && e.held == 0)
        not_begun_.push_back(std::move(e));
      else
        under_way_.push_front(std::move(e));
      return true;
    } catch (...) {
      return false;
    }
  }

  void serve(ThreadRef self) {
    t_blocking_thread = true;
    std::unique_lock lock(mutex_);
    self->starting = false;
    bool first = true;
    std::optional<Entry> held;  // a job that could not be put back
    for (;;) {
      if (shut_) return;
      if (parked_) wake_.wait(lock, [] { return false; });
      std::optional<Entry> e = held ? std::exchange(held, std::nullopt) : take_locked(Clock::now());
      // Serving, with a job of its own: a thread for the work still waiting
      // may start now. The lock is let go of meanwhile: should the pool
      // have been stopped then, the job waits as the others do.
      if (std::exchange(first, false)) {
        grow(lock, Clock::now());
        if (e && (shut_ || parked_)) {
          held = std::move(e);
          continue;
        }
      }
      if (e) {
        lock.unlock();
        bool done = true;
        try {
          done = e->job->step();
        } catch (abi::__forced_unwind&) {
          throw;  // the thread is being ended
        } catch (...) {
          // A step that throws (out of memory, say) ends its job only.
        }
        if (done) e->job.reset();  // what the job held goes before the lock is taken
        lock.lock();
        // A short job's next step follows at once on this thread: once
        // begun, it waits in line no more. A large one goes back in line,
        // so that short jobs go between its steps.
        if (done)
          release_locked(*e);
        else if ((++e->steps < kShortSteps && !e->job->large()) || !requeue_locked(*e, Clock::now()))
          held = std::move(e);
        continue;
      }
      ++idle_;
      const auto ready = [this] { return ready_locked() > 0 || shut_ || parked_; };
      bool woken = true;
      if (self->base)
        wake_.wait(lock, ready);
      else
        woken = wake_.wait_for(lock, kIdle, ready);
      --idle_;
      if (!woken) {
        threads_.erase(self);
        return;
      }
    }
  }

  const std::size_t base_;
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Entry> short_;      // jobs not known to be large, the newest first
  std::deque<Entry> under_way_;  // large jobs that have begun reading, the one stepped last first
  std::deque<Entry> not_begun_;  // large jobs yet to begin, the oldest first
  std::list<Thread> threads_;
  std::size_t idle_ = 0;                 // threads waiting for work
  std::size_t large_ = 0;                // large jobs begun and not ended
  std::uint64_t large_held_ = 0;         // the bytes counted for them
  bool oldest_turn_ = false;             // the last take was of an overdue job
  bool shut_ = false;
  bool parked_ = false;
  asio::steady_timer timer_;
  bool timer_armed_ = false;
  bool checking_ = false;                // a room check for a new thread is under way
  Clock::time_point retry_at_{};         // no thread is started before then
};

// The threads for file reads beyond the base, at most: as many reads that
// never end as that can be stuck before later reads wait in line.
constexpr std::size_t kExtraFileReadThreads = 64;

class PoolRuntime final : public Runtime {
 public:
  explicit PoolRuntime(std::size_t workers)
      : workers_(workers),
        pool_(workers),
        reads_(std::max<std::size_t>(4, workers), std::max<std::size_t>(4, workers) + kExtraFileReadThreads,
               pool_.get_executor()),
        io_(io_thread_count(workers)) {
    Starting starting;
    pool_.start(starting);
    reads_.start(starting);
    io_.start(starting);
    starting.finish();
    watch_for_exit(*this);
  }

  Executor executor() const override { return pool_.get_executor(); }
  // A strand over the pool's own executor type: small enough to sit inside an
  // any_io_executor without a shared, reference-counted wrapper.
  Executor strand() const { return asio::make_strand(pool_.get_executor()); }
  // The strand of a spawned task (see TaskExecutor).
  Executor task_strand(const void* task) const {
    return asio::make_strand(TaskExecutor(pool_.get_executor(), task));
  }
  std::size_t workers() const override { return workers_; }
  bool running_in_worker() const override {
    return t_io_thread || pool_.get_executor().running_in_this_thread();
  }
  Executor io_executor() { return io_.next(); }
  bool is_io(const Executor& ex) const { return io_.owns(asio::query(ex, asio::execution::context)); }
  bool running_in_blocking_pool() const override { return t_blocking_thread; }
  bool owns(const asio::execution_context& context) const {
    return &context == &pool_.context() || io_.owns(context);
  }
  // Posts `park` once for every worker and I/O thread, and stops the threads
  // for file reads from taking another step (see `stop_for_exit`); returns
  // how many threads it asked to park, the calling one left out.
  template <class F>
  std::size_t park_threads(const F& park) {
    reads_.park();
    std::size_t asked = workers_ + io_.size();
    io_.post_each(park);
    for (std::size_t i = 0; i < workers_; ++i) asio::post(pool_.context(), park);
    if (running_in_worker()) --asked;
    return asked;
  }
  // Posts `fn` once to each I/O thread; returns how many there are.
  template <class F>
  std::size_t post_to_io_threads(const F& fn) {
    io_.post_each(fn);
    return io_.size();
  }
  std::size_t file_read_threads() { return reads_.threads(); }
  void run_blocking_job(detail::BlockingJobPtr job, BlockingWork kind) {
    if (kind == BlockingWork::ends)
      reads_.run(std::move(job));
    else
      never_ending_.run(std::move(job));
  }

 private:
  std::size_t workers_;
  Pool pool_;
  FileReads reads_;                // blocking calls that end soon, as a rule
  BlockingThreads never_ending_;  // blocking calls that may never end
  IoThreads io_;
};

Runtime* build_runtime() {
  try {
    // Leaked on purpose: the runtime lives until the process ends and is never
    // joined, so exiting never waits for (or tears down under) running work.
    return new PoolRuntime(worker_count(std::getenv("VELTO_RUNTIME_WORKERS"), usable_cpus()));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("failed to build the shared runtime: ") + e.what());
  }
}

}  // namespace

std::size_t worker_count(const char* setting, std::size_t cpus) {
  if (setting != nullptr) {
    std::string_view text(setting);
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n > 0) return n;
  }
  return std::max<std::size_t>(1, cpus);
}

std::size_t io_thread_count(std::size_t workers) { return std::max<std::size_t>(1, workers / 4); }

namespace {

// Bumped in every child made by fork, before anything else runs there.
std::atomic<std::uint64_t> g_generation{0};
[[maybe_unused]] const int g_fork_hook =
    pthread_atfork(nullptr, nullptr, [] { g_generation.fetch_add(1, std::memory_order_relaxed); });

}  // namespace

// Every ForkLock of the process, the newest first. Constant-initialized, so
// it is there before any lock made during the library's load registers.
struct ForkLocks {
  static inline std::atomic<ForkLock*> head{nullptr};

  // The locks the forking thread took: a lock made meanwhile is left alone.
  static inline thread_local ForkLock* taken = nullptr;

  static void take_all() {
    taken = head.load(std::memory_order_acquire);
    for (ForkLock* l = taken; l != nullptr; l = l->next_) l->mutex_.lock();
  }
  static void release_all() {
    for (ForkLock* l = taken; l != nullptr; l = l->next_) l->mutex_.unlock();
    taken = nullptr;
  }
};

ForkLock::ForkLock() noexcept {
  next_ = ForkLocks::head.load(std::memory_order_relaxed);
  while (!ForkLocks::head.compare_exchange_weak(next_, this, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

namespace {

// The runtime of this process and the lock of its building: a child gets
// both afresh, so a build that a thread of the parent was inside at the fork
// holds nothing up there.
struct RuntimeSlot {
  std::mutex building;
  std::atomic<Runtime*> runtime{nullptr};
};
PerProcess<RuntimeSlot> g_runtime;

}  // namespace

std::uint64_t process_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

Runtime& shared_runtime() {
  RuntimeSlot& slot = g_runtime.get();
  if (Runtime* runtime = slot.runtime.load(std::memory_order_acquire)) [[likely]]
    return *runtime;
  std::lock_guard lock(slot.building);
  if (Runtime* runtime = slot.runtime.load(std::memory_order_relaxed)) return *runtime;
  Runtime* runtime = build_runtime();
  slot.runtime.store(runtime, std::memory_order_release);
  return *runtime;
}

bool runs_here(const Executor& ex) {
  return static_cast<PoolRuntime&>(shared_runtime()).owns(asio::query(ex, asio::execution::context));
}

Executor make_strand() { return static_cast<PoolRuntime&>(shared_runtime()).strand(); }

Executor io_executor() { return static_cast<PoolRuntime&>(shared_runtime()).io_executor(); }

bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return false;
  }
}

void Task::cancel() const {
  if (!state_) return;
  asio::post(state_->strand, [s = state_] {
    if (!s->started)
      s->cancel_pending = true;
    else if (!s->done)
      s->signal.emit(asio::cancellation_type::terminal);
  });
}

bool Task::finished() const { return state_ && state_->finished.load(); }

namespace {

using StartFn = std::move_only_function<void()>;

// Starts queued by threads outside the runtime, run by one job per burst.
//
// Waking a sleeping worker costs the spawning thread a system call and the
// task the worker's wake-up latency, both far more than a short task itself.
// So the job, once its batch is done, stays a moment on its worker watching
// for the next start before it gives the worker back: a caller that spawns
// again soon (an event loop awaiting one call after another) finds it
// waiting and wakes nobody. The watch is bounded, so an idle process sleeps.
class StartQueue {
 public:
  void push(StartFn start) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(start));
      pusher_cpu_.store(sched_getcpu(), std::memory_order_relaxed);
      queued_.store(true, std::memory_order_release);
      if (scheduled_ || watching_) return;
      scheduled_ = true;
    }
    asio::post(shared_runtime().executor(), [this] { run(); });
  }

 private:
  void run() {
    const auto slice_end = std::chrono::steady_clock::now() + kSlice;
    std::vector<StartFn> batch;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        queued_.store(false, std::memory_order_relaxed);
        scheduled_ = false;
        // While the batch runs (a start runs its body up to its first
        // suspension, which may take long) later starts go to another job.
        watching_ = false;
        if (batch.empty()) return;
      }
      for (auto& start : batch) start();
      batch.clear();
      {
        std::unique_lock lock(mutex_);
        if (scheduled_) return;  // a new job took over
        if (std::chrono::steady_clock::now() >= slice_end) {
          // The worker goes back to the pool, which then runs what the
          // started tasks left queued behind this job.
          if (queue_.empty()) return;
          scheduled_ = true;
          lock.unlock();
          asio::post(shared_runtime().executor(), [this] { run(); });
          return;
        }
        watching_ = true;
      }
      watch();
    }
  }

  // Waits a short while for a start to be queued, without sleeping. Watching
  // from the CPU that the spawning thread last ran on would only keep that
  // thread from running: then the worker goes back to sleep at once.
  void watch() {
    const auto until = std::chrono::steady_clock::now() + kWatch;
    for (unsigned spins = 0;; ++spins) {
      if (queued_.load(std::memory_order_acquire)) return;
      if ((spins & 63) == 0) {
        if (sched_getcpu() == pusher_cpu_.load(std::memory_order_relaxed)) return;
        if (std::chrono::steady_clock::now() >= until) return;
      }
      pause();
    }
  }

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  static constexpr std::chrono::microseconds kWatch{200};
  // How long one job may keep its worker.
  static constexpr std::chrono::microseconds kSlice{2000};

  std::mutex mutex_;
  std::vector<StartFn> queue_;
  std::atomic<bool> queued_{false};
  std::atomic<int> pusher_cpu_{-1};  // the CPU of the last spawning thread
  bool scheduled_ = false;  // a job is posted and will run the queue
  bool watching_ = false;   // the job is watching for starts
};

// Never destroyed, like the runtime; a child starts with an empty one (a job
// of the parent's may have been scheduled on a worker that is gone).
PerProcess<StartQueue> g_start_queue;

StartQueue& start_queue() { return g_start_queue.get(); }

}  // namespace

namespace detail {
std::size_t file_read_threads() { return static_cast<PoolRuntime&>(shared_runtime()).file_read_threads(); }
std::size_t file_read_thread_limit() {
  return std::max<std::size_t>(4, shared_runtime().workers()) + kExtraFileReadThreads;
}
bool on_worker() { return shared_runtime().running_in_worker(); }
void run_from_outside(std::move_only_function<void()> fn) { start_queue().push(std::move(fn)); }
bool is_io_executor(const Executor& ex) { return static_cast<PoolRuntime&>(shared_runtime()).is_io(ex); }
void run_on_blocking_thread(BlockingJobPtr job, BlockingWork kind) {
  static_cast<PoolRuntime&>(shared_runtime()).run_blocking_job(std::move(job), kind);
}

void retry_until_posted(const std::function<void()>& post) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    try {
      post();
      return;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
  }
}
}  // namespace detail

namespace {
// The start of a task: runs on the task's strand, so that a cancel (also run
// there) sees either a task not yet spawned or one whose cancellation slot is
// connected.
auto task_start(std::shared_ptr<detail::TaskState> state, asio::awaitable<void> body, TaskHook on_done) {
  return [state = std::move(state), body = std::move(body), hook = std::move(on_done)]() mutable {
    asio::co_spawn(
        state->strand, std::move(body),
        asio::bind_cancellation_slot(
            state->signal.slot(),
            asio::bind_executor(state->strand,
                                [state, hook = std::move(hook)](std::exception_ptr e) mutable {
                                  state->done = true;
                                  state->finished.store(true);
                                  if (hook) hook(std::move(e));
                                })));
    state->started = true;
    if (state->cancel_pending && !state->done) state->signal.emit(asio::cancellation_type::terminal);
  };
}
}  // namespace

Task spawn(asio::awaitable<void> body, TaskHook on_done) {
  auto state = std::make_shared<detail::TaskState>(Executor());
  state->strand = static_cast<PoolRuntime&>(shared_runtime()).task_strand(state.get());
  auto start = task_start(state, std::move(body), std::move(on_done));
  if (shared_runtime().running_in_worker()) {
    asio::dispatch(state->strand, std::move(start));
  } else {
    start_queue().push([state, start = std::move(start)]() mutable {
      struct Starting {
        explicit Starting(const void* task) { t_starting_task = task; }
        ~Starting() { t_starting_task = nullptr; }
      } starting(state.get());
      asio::dispatch(state->strand, std::move(start));
    });
  }
  return Task(std::move(state));
}

Task spawn_on(const Executor& home, asio::awaitable<void> body, TaskHook on_done) {
  if (!home) return spawn(std::move(body), std::move(on_done));
  auto state = std::make_shared<detail::TaskState>(asio::make_strand(home));
  // Posted straight to the I/O thread: it is awake when messages come close
  // together, and otherwise this wakes it once.
  asio::post(state->strand, task_start(state, std::move(body), std::move(on_done)));
  return Task(std::move(state));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {
// Set while this thread runs the work of a block_on.
thread_local bool t_in_block_on = false;

// The contexts of the blocking wait of threads that have ended, for the next
// threads to use. Never destroyed: a thread of the runtime that has handed
// the work's last resumption to a context may still be inside that post
// (waking the context's thread) when the work, and then the thread that ran
// it, have ended. A child made by fork starts with none.
struct SpareContexts {
  std::mutex mutex;
  std::vector<asio::io_context*> contexts;
};
PerProcess<SpareContexts> g_spare_contexts;
}  // namespace

namespace detail {
namespace {
void check_not_worker() {
  const Runtime& runtime = shared_runtime();
  if (runtime.running_in_worker() || runtime.running_in_blocking_pool())
    throw std::logic_error("block_on called on a runtime thread");
  if (t_in_block_on) throw std::logic_error("block_on called inside the work of another block_on");
}

// The context that runs the work of block_on on this thread: one per thread,
// kept so that a call sets nothing up again and, once the thread has ended,
// handed to a later thread (see SpareContexts); a child made by fork starts
// with new ones, the parent's (their epoll sets shared with the parent)
// abandoned, never destroyed.
asio::io_context& blocking_wait_context() {
  struct PerThread {
    PerThread() = default;
    PerThread(const PerThread&) = delete;
    PerThread& operator=(const PerThread&) = delete;
    ~PerThread() {
      if (context == nullptr || generation != process_generation()) return;
      try {
        SpareContexts& spares = g_spare_contexts.get();
        std::lock_guard lock(spares.mutex);
        spares.contexts.push_back(context);
      } catch (...) {
        // Out of memory: the context is left as it is.
      }
    }
    asio::io_context* context = nullptr;
    std::uint64_t generation = 0;
  };
  thread_local PerThread t;
  if (t.context == nullptr || t.generation != process_generation()) {
    t.context = nullptr;
    t.generation = process_generation();
    SpareContexts& spares = g_spare_contexts.get();
    {
      std::lock_guard lock(spares.mutex);
      if (!spares.contexts.empty()) {
        t.context = spares.contexts.back();
        spares.contexts.pop_back();
      }
    }
    if (t.context == nullptr) t.context = new asio::io_context(1);
  }
  return *t.context;
}
}  // namespace

void run_here(asio::awaitable<void> work) {
  check_not_worker();
  asio::io_context& context = blocking_wait_context();
  struct Inside {
    Inside() { t_in_block_on = true; }
    ~Inside() { t_in_block_on = false; }
  } inside;
  context.restart();
  auto guard = asio::make_work_guard(context);
  bool finished = false;
  asio::co_spawn(context, std::move(work), [&guard, &finished](std::exception_ptr) {
    finished = true;
    guard.reset();
  });
  // Until the work has ended: it refers to the caller's frame. (A handler
  // that throws ends only its own part; nothing here throws as a rule.)
  while (!finished) {
    try {
      context.run();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      context.restart();
    }
  }
}
}  // namespace detail

// ---- exit -------------------------------------------------------------------
//
// The runtime is never torn down, yet its threads must not run while the C
// library's exit handlers do: OpenSSL's cleanup (registered with atexit by
// whoever initialised OpenSSL first, Python's ssl module among them) and the
// static destructors of this library, Asio and libcurl would pull TLS state
// and tables from under a connect, a handshake or a transfer in progress. So
// at exit every runtime thread is brought to a stop between two handlers,
// where it is inside no library call and holds no lock, and stays there until
// the process ends.

namespace {

// The runtime to stop at exit and the process that built it: a child made by
// fork has none of its threads.
std::atomic<PoolRuntime*> g_exit_runtime{nullptr};
std::atomic<pid_t> g_exit_pid{0};

void watch_for_exit(PoolRuntime& runtime) noexcept {
  g_exit_pid.store(getpid());
  g_exit_runtime.store(&runtime);
}

// How long the exit waits for the workers and I/O threads to stop. They run
// only handlers that never block, so they stop within microseconds; the
// bound is there for one that is wedged. The threads for blocking calls are
// not waited for: they run no TLS code, and may be stuck in a read that never
// ends; those for file reads take no step after the stop.
constexpr std::chrono::milliseconds kHandlerPatience{1000};

struct Parked {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t count = 0;
};

Parked& parked() {
  static auto* p = new Parked();  // never destroyed: parked threads outlive the statics
  return *p;
}

[[noreturn]] void park() noexcept {
  // Signals go to the threads that still run.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  Parked& p = parked();
  {
    std::lock_guard lock(p.mutex);
    ++p.count;
  }
  p.changed.notify_all();
  for (;;) pause();
}

}  // namespace

void stop_for_exit() noexcept {
  static std::atomic<pid_t> stopped{0};
  const pid_t self = getpid();
  PoolRuntime* runtime = g_exit_runtime.load();
  if (runtime == nullptr || g_exit_pid.load() != self || stopped.exchange(self) == self) return;
  Parked& p = parked();
  std::size_t asked = 0;
  try {
    asked = runtime->park_threads(&park);
  } catch (const std::exception&) {
    return;  // out of memory: nothing to wait for
  }
  std::unique_lock lock(p.mutex);
  p.changed.wait_for(lock, kHandlerPatience, [&] { return p.count == asked; });
}

// ---- fork -------------------------------------------------------------------
//
// TLS work (handshakes, reads and writes, libcurl's transfers) runs on the
// I/O threads, inside the TLS library, which takes locks of its own (its
// tables of algorithms, its random generator). A fork that lands while an I/O
// thread holds one leaves it held for good in the child, whose first TLS call
// then waits forever. So before a fork every I/O thread is brought to a stop
// between two handlers, and goes on once the parent has forked; then the
// ForkLocks are taken (see fork_lock.hpp).

namespace {

// How long a fork waits for the I/O threads to stop. They run only handlers
// that never block, so they stop within microseconds; one that has not
// stopped by then (waiting for the interpreter lock, which the forking
// thread holds) is left to run. Tests may set it (see set_fork_patience).
std::atomic<std::int64_t> g_fork_patience_ms{100};

struct ForkPause {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t round = 0;  // the fork being prepared
  std::size_t stopped = 0;  // I/O threads stopped for it
  bool holding = false;     // they wait until the fork is done
};
// Never destroyed; a child gets a new one (the parent's threads may have held
// the old one's lock at the fork).
ForkPause* g_fork_pause = new ForkPause();

void pause_io_threads() noexcept {
  PoolRuntime* runtime = g_exit_runtime.load();
  if (runtime == nullptr || g_exit_pid.load() != getpid() || t_io_thread) return;
  ForkPause& p = *g_fork_pause;
  std::unique_lock lock(p.mutex);
  const std::uint64_t round = ++p.round;
  p.stopped = 0;
  p.holding = true;
  std::size_t threads = 0;
  try {
    threads = runtime->post_to_io_threads([&p, round] {
      std::unique_lock lock(p.mutex);
      if (p.round != round || !p.holding) return;  // late: that fork is done
      ++p.stopped;
      p.changed.notify_all();
      p.changed.wait(lock, [&] { return p.round != round || !p.holding; });
    });
  } catch (...) {
    // Out of memory: some threads were asked, and are let go of with the
    // others; the fork does not wait.
    return;
  }
  p.changed.wait_for(lock, std::chrono::milliseconds(g_fork_patience_ms.load(std::memory_order_relaxed)),
                     [&] { return p.stopped == threads; });
}

void resume_io_threads() noexcept {
  ForkPause& p = *g_fork_pause;
  {
    std::lock_guard lock(p.mutex);
    p.holding = false;
  }
  p.changed.notify_all();
}

[[maybe_unused]] const int g_fork_prepare_hook = pthread_atfork(
    [] {
      pause_io_threads();
      ForkLocks::take_all();
    },
    [] {
      ForkLocks::release_all();
      resume_io_threads();
    },
    [] {
      ForkLocks::release_all();
      g_fork_pause = new ForkPause();
    });

}  // namespace

namespace detail {
void set_fork_patience(std::chrono::milliseconds patience) noexcept {
  g_fork_patience_ms.store(patience.count(), std::memory_order_relaxed);
}
}  // namespace detail

}  // namespace velto::rt

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer builds only. Two reports it makes about the runtime are not
// races: Asio's shared executor wrapper counts references with a release
// decrement and an acquire fence (GCC's ThreadSanitizer does not model fences),
// and std::exception_ptr counts references inside libstdc++, which is not
// instrumented, so the final free looks unordered with the last use.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor\n"
         "race:std::__exception_ptr::exception_ptr::_M_release\n";
}
#endif
