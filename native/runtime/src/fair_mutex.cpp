/*
 * A mutex for coroutines whose state sits in a shared MutexState, so guards, tickets and suspended
 * lockers each keep it alive. lock() takes it at once when free and otherwise suspends as a waiter
 * in the state's line. reserve() takes a place in that line synchronously, and lock(Ticket) later
 * waits on it. Guard::unlock, and a Ticket released after its grant, pass the lock on through
 * hand_over under the state's mutex.
 */
#include "velto/runtime/fair_mutex.hpp"

#include <stdexcept>

namespace velto::rt {

void FairMutex::Guard::unlock() {
  if (!state_) return;
  // Moving state_ out first makes a second unlock, or a destruction after one, do nothing.
  auto state = std::move(state_);
  std::lock_guard lock(state->mutex);
  state->hand_over();
}

FairMutex::FairMutex() : state_(std::make_shared<detail::MutexState>()) {}

boost::asio::awaitable<FairMutex::Guard> FairMutex::lock() const {
  auto state = state_;
  if (auto guard = try_lock()) co_return std::move(*guard);
  co_await detail::suspend<detail::Granted>(
      state, [&](const detail::WaiterPtr<detail::Granted>& w) {
        // Checked again: an unlock after try_lock failed would otherwise leave this waiter queued
        // behind a free mutex.
        if (!state->locked) {
          state->locked = true;
          detail::complete(state, w, detail::Granted{});
        } else {
          state->waiters.push_back(w);
        }
      });
  co_return Guard(state);
}

std::optional<FairMutex::Guard> FairMutex::try_lock() const {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

void FairMutex::Ticket::release() {
  if (!state_) return;
  auto state = std::move(state_);
  auto w = std::move(waiter_);
  std::lock_guard lock(state->mutex);
  // A waiter still waiting just leaves the line; a delivered or cancelled one needs nothing.
  if (w->phase == detail::Phase::waiting) {
    std::erase(state->waiters, w);
  } else if (w->phase == detail::Phase::ready) {  // its turn had come: pass it on
    w->phase = detail::Phase::cancelled;
    w->result.reset();
    state->hand_over();
  }
}

// The place in line is fixed here, at reserve time, not when the ticket is awaited.
FairMutex::Ticket FairMutex::reserve() const {
  auto w = std::make_shared<detail::Waiter<detail::Granted>>();
  std::lock_guard lock(state_->mutex);
  if (!state_->locked) {
    state_->locked = true;
    w->result.emplace(detail::Granted{});
    w->phase = detail::Phase::ready;
  } else {
    state_->waiters.push_back(w);
  }
  return Ticket(state_, std::move(w));
}

boost::asio::awaitable<FairMutex::Guard> FairMutex::lock(Ticket ticket) {
  // A ticket emptied by release or by an earlier lock cannot be awaited.
  if (!ticket) throw std::invalid_argument("FairMutex::lock: empty ticket");
  auto state = std::move(ticket.state_);
  auto w = std::move(ticket.waiter_);
  {
    std::lock_guard lock(state->mutex);
    if (w->phase == detail::Phase::ready) {  // granted already: claim it
      w->phase = detail::Phase::delivered;
      w->result.reset();
      co_return Guard(state);
    }
  }
  // Attach this coroutine to the waiter: from now on a grant is delivered to
  // it, and a cancellation takes the waiter out of the line.
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code,
                                            std::optional<detail::Granted>)>(
      [&state, &w](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        {
          std::lock_guard lock(state->mutex);
          w->slot = slot;
          w->executor = boost::asio::get_associated_executor(handler);
          w->handler = std::move(handler);
          // Granted between the check above and now: deliver it ourselves.
          if (w->phase == detail::Phase::ready)
            boost::asio::post(w->executor, [state, w] { detail::deliver(state, w); });
        }
        // Cancellation works only through a connected slot; without one the coroutine waits until
        // it is granted.
        if (slot.is_connected())
          slot.template emplace<detail::CancelHandler<detail::MutexState, detail::Granted>>(state,
                                                                                          w);
      },
      boost::asio::use_awaitable);
  co_return Guard(state);
}

std::size_t FairMutex::waiters() const {
  // Counts those in line, not the current holder.
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace velto::rt
