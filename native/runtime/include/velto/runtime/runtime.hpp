#pragma once
// The process-wide runtime: a pool of worker threads running Asio coroutines.
//
// `shared_runtime()` builds it on first use and never shuts it down (a child
// made by fork builds one of its own, see `process_generation`). Work is
// spawned as tasks, each on its own strand with its own cancellation signal.
#include "velto/runtime/fork_lock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace velto::rt {

using Executor = boost::asio::any_io_executor;

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual Executor executor() const = 0;
  virtual std::size_t workers() const = 0;
  // True on one of this runtime's worker threads.
  virtual bool running_in_worker() const = 0;
  // True on a thread running jobs of `run_blocking`.
  virtual bool running_in_blocking_pool() const = 0;
};

// The runtime of the process, built on the first call (in a child made by
// fork, on the first call there: the parent's threads do not exist in it, so
// the child builds a runtime of its own and abandons the parent's, never
// destroying it). Worker count: the CPUs this process may run on, or
// VELTO_RUNTIME_WORKERS when that is a positive integer; I/O threads (see
// `io_executor`): `io_thread_count` of that.
// Throws std::runtime_error("failed to build the shared runtime: ...") if the
// threads cannot be started (a later call tries again).
Runtime& shared_runtime();

// The process's generation: 0 in the process that loaded the library, one
// more in each child made by fork. Anything bound to the runtime of an
// earlier generation (an executor, a connection, a task) has no thread to run
// it here: what records the generation it was bound in can tell.
std::uint64_t process_generation() noexcept;

// True when `ex` runs on the runtime of this process (not on one that a
// parent built before a fork).
bool runs_here(const Executor& ex);

// One T per process, made at its first use, and afresh at the first use in a
// child made by fork: the parent's (whose locks may be held by threads that do
// not exist in the child) is abandoned there, never destroyed. Lock-free: a
// T made by a thread that loses the race to publish its own is dropped.
template <class T>
class PerProcess {
 public:
  T& get() {
    Node* node = node_.load(std::memory_order_acquire);
    const std::uint64_t generation = process_generation();
    if (node != nullptr && node->generation == generation) [[likely]]
      return node->value;
    auto fresh = std::make_unique<Node>(generation);
    while (!node_.compare_exchange_weak(node, fresh.get(), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      if (node != nullptr && node->generation == generation) return node->value;
    }
    return fresh.release()->value;
  }

 private:
  struct Node {
    explicit Node(std::uint64_t g) : generation(g) {}
    const std::uint64_t generation;
    T value;
  };
  std::atomic<Node*> node_{nullptr};
};

// The worker count the runtime would use given the value of VELTO_RUNTIME_WORKERS
// (nullptr when unset) and the number of usable CPUs.
std::size_t worker_count(const char* setting, std::size_t cpus);

// The number of I/O threads of a runtime with `workers` workers: one for
// every four workers, at least one. An I/O thread polls for a while after its
// last message, keeping its CPU busy, and a sleeping one costs whoever wakes
// it (a peer's send, often the service's own process) a system call. With a
// thread per CPU, the connections of a busy process are spread so thin that
// every thread polls, or has to be woken, for its own few messages, on the
// CPUs the event loop and the peers need; fewer threads that each carry many
// connections stay awake on their own traffic and leave those CPUs free.
std::size_t io_thread_count(std::size_t workers);

// A new strand on the shared runtime.
Executor make_strand();

// For the process's exit, once nothing needs the runtime any more: every
// thread of the runtime finishes the handler it is running and then stops,
// holding nothing, until the process ends, so that the C library's exit
// handlers (OpenSSL's cleanup, static destructors) never run beneath a
// connect, a handshake or a transfer. Waits for that at most a second; a
// thread still running then is left alone. The threads for blocking calls,
// which run no TLS code and may be stuck in a read that never ends, are not
// waited for: those for file reads end the step under way and take no other.
// Does nothing when this process never built the runtime, and on a second
// call. Nothing spawned afterwards runs.
void stop_for_exit() noexcept;

// The executor of one of the runtime's I/O threads, taken in turn, for a
// connection and the work that waits on it. Each I/O thread runs a context
// of its own, so a connection's reads and writes, the tasks spawned with
// `spawn_on` it and the queue hand-overs between them all stay on one
// thread: a message passes through without waking another thread. An I/O
// thread that runs out of work keeps polling for a moment before it sleeps,
// so messages that follow each other closely do not wait for it to wake. Code
// run there must not block: it holds up every connection of that thread.
// These threads count as runtime threads (`running_in_worker`).
Executor io_executor();

namespace detail {
struct TaskState {
  explicit TaskState(Executor ex) : strand(std::move(ex)) {}
  Executor strand;
  boost::asio::cancellation_signal signal;
  // Touched on the strand only.
  bool started = false;         // the body has been spawned
  bool cancel_pending = false;  // cancelled before it was spawned
  bool done = false;
  std::atomic<bool> finished{false};
};
}  // namespace detail

// How a task ended, given to its completion hook (on the task's strand):
// null when the body returned, else the exception that ended it.
using TaskHook = std::move_only_function<void(std::exception_ptr)>;

// True when a task's end was caused by `Task::cancel`.
bool is_cancellation(const std::exception_ptr& error);

// Handle of a spawned task. Copies refer to the same task; dropping every handle
// does not stop the task.
class Task {
 public:
  Task() = default;
  // Asks the task to stop: the body is dropped at its next suspension point.
  // Safe from any thread; does nothing once the task has ended.
  void cancel() const;
  bool finished() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend Task spawn(boost::asio::awaitable<void>, TaskHook);
  friend Task spawn_on(const Executor&, boost::asio::awaitable<void>, TaskHook);
  explicit Task(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `body` on a new strand of the shared runtime. Tasks spawned from
// threads outside the runtime are handed over in batches: the first spawn of a
// burst posts one job that starts every task queued by the time it runs, so a
// caller spawning many tasks wakes workers once, not once per task. The job
// then watches for further starts for up to 200 us (spinning, never on the
// spawning thread's CPU) and keeps its worker at most 2 ms; what a task that
// ended in its first step leaves behind (its completion hook among it) runs on
// that worker when the job ends.
Task spawn(boost::asio::awaitable<void> body, TaskHook on_done = {});

// Like `spawn`, but the task's strand runs on `home` (an executor from
// `io_executor`, or one derived from it), so the task shares that I/O
// thread with the connection it waits on. An empty `home` is `spawn`.
Task spawn_on(const Executor& home, boost::asio::awaitable<void> body, TaskHook on_done = {});

// Waits the given time; cancellable like any other wait.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

namespace detail {
template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> work, std::optional<T>& value, std::exception_ptr& error) {
  try {
    value.emplace(co_await std::move(work));
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended
  } catch (...) {
    error = std::current_exception();
  }
}

inline boost::asio::awaitable<void> fulfil(boost::asio::awaitable<void> work, std::optional<bool>& done,
                                           std::exception_ptr& error) {
  try {
    co_await std::move(work);
    done.emplace(true);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    error = std::current_exception();
  }
}

// Runs `work` to its end on the calling thread (see `block_on`).
void run_here(boost::asio::awaitable<void> work);
}  // namespace detail

// Runs `work` to its end from the calling thread and returns its value (or
// rethrows its exception): the thread runs the work itself, and the handlers
// the work's waits resume it with, so the work never waits in line behind
// anything queued on the runtime's threads (a burst of file reads, a stuck
// one), and needs no thread but the caller's. The work may await anything on
// the runtime (a session's lock, a connection's strand): it is resumed here
// when that is done. Must not be called on a runtime thread, nor inside the
// work of another `block_on` (std::logic_error): what the work waits for
// could need that very thread.
template <class T>
T block_on(boost::asio::awaitable<T> work) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
  detail::run_here(detail::fulfil(std::move(work), value, error));
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// What a job for `run_blocking` may do.
enum class BlockingWork {
  // It ends, as a rule (a read of a regular file, a look-up of a path),
  // soon or late (a slow mount), but may not: a regular file on a hung
  // network mount never answers. It runs on the runtime's pool for such
  // jobs: a fixed set of threads, and one more for each job that comes
  // while none is free, up to a fixed bound, so that slow jobs are served
  // side by side and stuck ones hold only their own callers until that many
  // are stuck. A job that cannot have a new thread waits for one to come
  // free. Jobs not known to be large go first, the newest first, yet none
  // waits for ever while newer ones are served.
  ends,
  // It may well wait for good (a read of a FIFO nobody writes, of a device):
  // it runs on a thread of its own, started when no idle one is left.
  may_never_end,
};

namespace detail {
// A job for a thread for blocking calls, run one step at a time (see
// `run_blocking_steps`).
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  // Runs the next step; true once the job has ended (its outcome handed
  // over, or its caller gone).
  virtual bool step() = 0;
  // Ends the job unrun, with this error: no thread can be had for it.
  virtual void fail(std::exception_ptr error) noexcept = 0;
  // True when the job has found that it has many steps to run (a large
  // file): it then waits behind the short jobs.
  virtual bool large() const noexcept { return false; }
  // For a large job: the bytes it will hold by its end (its file's size), 0
  // when not known.
  virtual std::uint64_t size() const noexcept { return 0; }
};

// How many threads for jobs that end there are now, and the most there may
// be: for tests.
std::size_t file_read_threads();
std::size_t file_read_thread_limit();
// How long a fork waits for the I/O threads to stop between two handlers
// (a tenth of a second unless set): for tests.
void set_fork_patience(std::chrono::milliseconds patience) noexcept;
using BlockingJobPtr = std::unique_ptr<BlockingJob>;

// Runs `job` on one of the runtime's threads for blocking calls of that kind
// (see BlockingWork). Throws std::system_error when a thread was needed and
// none could be started (the job is then dropped, not run), std::bad_alloc
// when out of memory.
void run_on_blocking_thread(BlockingJobPtr job, BlockingWork kind);

// Waits until `post` succeeds, for a job of `run_blocking` that must hand
// its outcome over and has nowhere to leave it when memory runs short: tries
// again, each time a little later.
void retry_until_posted(const std::function<void()>& post);

// A job handed to another thread and the coroutine waiting for it: whichever
// comes first, the job's end or the caller's cancellation, takes the
// resumption, which then resumes the caller on its own executor with that
// outcome. The handler stays here until the resumption runs, so a post that
// fails for want of memory loses nothing and can be made again.
template <class V>
class HandOver : public std::enable_shared_from_this<HandOver<V>> {
 public:
  using Resume = std::move_only_function<void(std::exception_ptr, std::optional<V>)>;
  HandOver(Executor executor, Resume resume) : executor_(std::move(executor)), resume_(std::move(resume)) {}

  // Takes the resumption with this outcome (`value` is moved from only then);
  // false when the other side took it first.
  bool take(std::exception_ptr error, std::optional<V>& value) {
    std::lock_guard lock(mutex_);
    if (taken_) return false;
    taken_ = true;
    error_ = std::move(error);
    value_ = std::move(value);
    return true;
  }

  // True once either side has taken the resumption: a job whose caller gave
  // up need not go on.
  bool taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

  // Posts the resumption to the caller's executor. Throws (std::bad_alloc)
  // when it cannot; it may then be posted again.
  void post() {
    boost::asio::post(executor_, [self = this->shared_from_this()] { self->resume(); });
  }

  // For a cancellation handler: posts the resumption. When out of memory the
  // caller, which gave up, is left suspended rather than resumed from inside
  // the handler.
  void post_from_cancellation() {
    try {
      post();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  }

  // For the caller's own initiation, still on its executor: posts the
  // resumption, or resumes the caller at once when it cannot be posted for
  // want of memory.
  void post_from_initiation() {
    try {
      post();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      resume();
    }
  }

  // Resumes the caller; on the caller's executor only.
  void resume() {
    auto resume = std::move(resume_);
    resume(std::move(error_), std::move(value_));
  }

 private:
  const Executor executor_;
  std::mutex mutex_;
  bool taken_ = false;  // guarded by mutex_
  std::exception_ptr error_;
  std::optional<V> value_;
  Resume resume_;
};

// The job of `run_blocking_steps`: runs `step` until it gives a value, or
// throws, or the caller gives up, then hands the outcome over.
template <class S, class V>
class StepJob final : public BlockingJob {
 public:
  StepJob(std::shared_ptr<HandOver<V>> pending, S step) : pending_(std::move(pending)), step_(std::move(step)) {}

  bool step() override {
    if (pending_->taken()) return true;  // the caller gave up: no more steps
    std::exception_ptr error;
    std::optional<V> value;
    try {
      value = step_();
      if (!value) return false;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      error = std::current_exception();
    }
    finish(std::move(error), value);
    return true;
  }

  void fail(std::exception_ptr error) noexcept override {
    std::optional<V> none;
    finish(std::move(error), none);
  }

  bool large() const noexcept override {
    if constexpr (requires(const S& s) { s.large(); })
      return step_.large();
    else
      return false;
  }

  std::uint64_t size() const noexcept override {
    if constexpr (requires(const S& s) { s.size(); })
      return step_.size();
    else
      return 0;
  }

 private:
  void finish(std::exception_ptr error, std::optional<V>& value) noexcept {
    if (pending_->take(std::move(error), value)) retry_until_posted([this] { pending_->post(); });
    // A caller that gave up leaves the value to be destroyed here.
  }

  std::shared_ptr<HandOver<V>> pending_;
  S step_;
};

template <class S>
using StepValue = typename std::invoke_result_t<S&>::value_type;
}  // namespace detail

// Runs `step` on a thread for blocking calls of the given kind (see
// BlockingWork), again and again until it gives a value (it returns a
// std::optional: empty for "not done yet"; a `bool large() const` member, if
// it has one, tells when it has found it has many steps to go, and a
// `std::uint64_t size() const` member how many bytes it will hold then), and resumes the caller on its own
// executor with that value (or the exception a step threw). Between two steps
// the thread may run other jobs' steps: a long job done in short steps (a
// large file, a chunk at a time) holds up no short one. A cancelled caller is
// resumed at once with operation_aborted, whatever the step under way is
// doing; no step follows it, and a value that comes is destroyed on the job's
// thread. Throws std::system_error when no thread could be started for it,
// std::bad_alloc when memory runs out.
template <class S>
boost::asio::awaitable<detail::StepValue<S>> run_blocking_steps(S step, BlockingWork kind = BlockingWork::ends) {
  namespace asio = boost::asio;
  using V = detail::StepValue<S>;
  auto initiate = [&step, kind](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    Executor executor = asio::get_associated_executor(handler);
    auto pending = std::make_shared<detail::HandOver<V>>(
        std::move(executor),
        [h = std::move(handler), slot](std::exception_ptr e, std::optional<V> v) mutable {
          if (slot.is_connected()) slot.clear();
          std::move(h)(e, std::move(v));
        });
    // Connected before the job starts: its end may resume the caller at once.
    if (slot.is_connected()) {
      slot.assign([pending](asio::cancellation_type) {
        std::optional<V> none;
        if (pending->take(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), none))
          pending->post_from_cancellation();
      });
    }
    try {
      detail::run_on_blocking_thread(std::make_unique<detail::StepJob<S, V>>(pending, std::move(step)), kind);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      std::optional<V> none;
      if (pending->take(std::current_exception(), none)) pending->post_from_initiation();
    }
  };
  std::optional<V> result =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<V>)>(
          std::move(initiate), asio::use_awaitable);
  co_return std::move(*result);
}

// Runs `fn` once on a thread for blocking calls of the given kind (see
// BlockingWork and `run_blocking_steps`) and resumes the caller on its own
// executor with fn's result (or exception).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn, BlockingWork kind = BlockingWork::ends) {
  using R = std::invoke_result_t<F>;
  using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  // A named function object: GCC 12 mishandles lambda temporaries inside a
  // co_await expression.
  auto once = [f = std::move(fn)]() mutable -> std::optional<V> {
    std::optional<V> out;
    if constexpr (std::is_void_v<R>) {
      f();
      out.emplace();
    } else {
      out.emplace(f());
    }
    return out;
  };
  V value = co_await run_blocking_steps(std::move(once), kind);
  if constexpr (!std::is_void_v<R>) co_return std::move(value);
}

}  // namespace velto::rt
