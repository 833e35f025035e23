#pragma once
// Suspension machinery shared by the queues and the fair mutex.
//
// A waiter is one suspended coroutine. Its owner (a queue or mutex state with a
// `std::mutex mutex` member) keeps waiters in lists and completes them under that
// mutex. Completion is always posted to the waiter's executor; the value becomes
// the coroutine's only when the posted step runs there. Cancellation is emitted on
// that same executor (tasks run on strands), so a cancellation that arrives after
// a value was assigned but before it was delivered can still hand the value back
// to its owner (`Owner::cancel` sees the phase `ready`).
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velto::rt::detail {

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
void complete(const std::shared_ptr<Owner>& owner, const WaiterPtr<R>& w, R value) {
  w->result.emplace(std::move(value));
  w->phase = Phase::ready;
  boost::asio::post(w->executor, [owner, w] { deliver(owner, w); });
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
