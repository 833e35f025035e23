#pragma once
// Suspension machinery shared by the queues and the fair mutex.
//
// A waiter is one suspended coroutine. Its owner (a queue or mutex state with a
// `std::mutex mutex` member) keeps waiters in lists and completes them under that
// mutex. Completion is always scheduled on the waiter's executor (see Resume),
// never run by the completing code itself; the value becomes
// the coroutine's only when the posted step runs there. Cancellation is emitted on
// that same executor (tasks run on strands), so a cancellation that arrives after
// a value was assigned but before it was delivered can still hand the value back
// to its owner (`Owner::cancel` sees the phase `ready`).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velto::rt {

// Where the coroutine of a waiter that an operation completes resumes.
//  - `posted`: its resumption is scheduled like any other work, so an idle
//    worker may be woken to run it at once, beside the completing code.
//  - `after_this`: for completing code that is about to wait or end anyway
//    (a reader going back to its socket, a body about to end, a caller
//    returning to its event loop). On a runtime worker the resumption is
//    queued behind the work that worker is running and runs on the same
//    thread once that work returns to the pool, so no other thread is woken
//    (unless the waiter's strand is busy on another thread at that moment:
//    the resumption then runs there, after what that strand is doing).
//    On any other thread it goes through the runtime's start queue (see
//    `spawn`), whose job, when it is already watching for work, runs it at
//    once without a wake-up; a waiter on an I/O thread (see `io_executor`)
//    is handed its resumption directly.
enum class Resume { posted, after_this };

}  // namespace velto::rt

namespace velto::rt::detail {

// True on a worker thread of the shared runtime.
bool on_worker();
// Runs `fn` on a worker through the start queue of `spawn`.
void run_from_outside(std::move_only_function<void()> fn);
// True for an executor that runs on one of the runtime's I/O threads.
bool is_io_executor(const boost::asio::any_io_executor& ex);

// Schedules `fn` on `ex` as `how` says; never runs it on the calling thread.
template <class F>
void schedule(const boost::asio::any_io_executor& ex, F&& fn, Resume how) {
  if (how == Resume::posted) {
    boost::asio::post(ex, std::forward<F>(fn));
  } else if (on_worker()) {
    namespace execution = boost::asio::execution;
    boost::asio::prefer(boost::asio::require(ex, execution::blocking.never), execution::relationship.continuation)
        .execute(std::forward<F>(fn));
  } else if (is_io_executor(ex)) {
    boost::asio::post(ex, std::forward<F>(fn));  // the I/O thread takes it directly
  } else {
    // On the worker, an executor that is free runs `fn` there and then.
    run_from_outside([ex, fn = std::forward<F>(fn)]() mutable { boost::asio::dispatch(ex, std::move(fn)); });
  }
}

enum class Phase { waiting, ready, cancelled, delivered };

template <class R>
struct Waiter {
  std::move_only_function<void(boost::system::error_code, std::optional<R>)> handler;
  boost::asio::any_io_executor executor;
  boost::asio::cancellation_slot slot;
  Phase phase = Phase::waiting;
  std::optional<R> result;
};

template <class R>
using WaiterPtr = std::shared_ptr<Waiter<R>>;

// Runs on the waiter's executor: hands the value (or the cancellation) to the coroutine.
template <class Owner, class R>
void deliver(const std::shared_ptr<Owner>& owner, const WaiterPtr<R>& w) {
  std::optional<R> value;
  bool aborted;
  {
    std::lock_guard lock(owner->mutex);
    aborted = w->phase == Phase::cancelled;
    if (!aborted) value = std::move(w->result);
    w->phase = Phase::delivered;
  }
  w->slot.clear();
  auto handler = std::move(w->handler);
  handler(aborted ? boost::system::error_code(boost::asio::error::operation_aborted)
                  : boost::system::error_code(),
          std::move(value));
}

// Called under owner->mutex: assigns the value and schedules its delivery.
template <class Owner, class R>
void complete(const std::shared_ptr<Owner>& owner, const WaiterPtr<R>& w, R value,
              Resume how = Resume::posted) {
  w->result.emplace(std::move(value));
  w->phase = Phase::ready;
  schedule(w->executor, [owner, w] { deliver(owner, w); }, how);
}

// Called under owner->mutex for a waiter still in a wait list.
template <class Owner, class R>
void abort_waiting(const std::shared_ptr<Owner>& owner, const WaiterPtr<R>& w) {
  w->phase = Phase::cancelled;
  boost::asio::post(w->executor, [owner, w] { deliver(owner, w); });
}

template <class Owner, class R>
struct CancelHandler {
  std::shared_ptr<Owner> owner;
  WaiterPtr<R> waiter;

  void operator()(boost::asio::cancellation_type type) {
    using boost::asio::cancellation_type;
    if ((type & (cancellation_type::terminal | cancellation_type::partial |
                 cancellation_type::total)) == cancellation_type::none)
      return;
    std::lock_guard lock(owner->mutex);
    if (waiter->phase == Phase::waiting || waiter->phase == Phase::ready)
      owner->cancel(waiter);
  }
};

// Suspends the calling coroutine. `enqueue(waiter)` runs under owner->mutex and
// either completes the waiter at once or keeps it in one of the owner's lists.
// Resumes with the value, or throws operation_aborted when cancelled.
template <class R, class Owner, class Enqueue>
boost::asio::awaitable<R> suspend(std::shared_ptr<Owner> owner, Enqueue enqueue) {
  auto value = co_await boost::asio::async_initiate<
      const boost::asio::use_awaitable_t<>&,
      void(boost::system::error_code, std::optional<R>)>(
      [&owner, &enqueue](auto handler) {
        auto w = std::make_shared<Waiter<R>>();
        w->slot = boost::asio::get_associated_cancellation_slot(handler);
        w->executor = boost::asio::get_associated_executor(handler);
        w->handler = std::move(handler);
        {
          std::lock_guard lock(owner->mutex);
          enqueue(w);
        }
        // Still on the coroutine's executor: a delivery posted meanwhile runs
        // after this and clears the slot again.
        if (w->slot.is_connected())
          w->slot.template emplace<CancelHandler<Owner, R>>(owner, w);
      },
      boost::asio::use_awaitable);
  co_return std::move(*value);
}

}  // namespace velto::rt::detail
