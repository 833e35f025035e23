#pragma once
// An asynchronous first-come-first-served mutex for coroutines.
//
// `co_await m.lock()` resumes holding the lock, in the order the waiters asked
// for it. Unlocking hands the lock straight to the first waiter, so a later
// `lock()` cannot overtake. A waiter cancelled while it waits leaves the queue;
// one cancelled after the lock was handed to it but before it resumed passes the
// lock on, so cancellation never leaves the mutex locked or a waiter stranded.
//
// A place in the line can also be taken without waiting (`reserve()`, callable
// from any thread, coroutine or not) and waited for later (`lock(ticket)`):
// callers that must reach the lock in the order of their calls, while the
// waiting itself happens elsewhere, take their tickets in that order.
#include "velto/runtime/detail/waiter.hpp"

#include <deque>
#include <memory>
#include <optional>

namespace velto::rt {

namespace detail {

struct Granted {};

struct MutexState : std::enable_shared_from_this<MutexState> {
  std::mutex mutex;
  bool locked = false;
  std::deque<WaiterPtr<Granted>> waiters;

  // Under mutex: pass the lock to the next waiter or release it. A reserved
  // place nobody waits on yet is granted in place; its holder claims it when
  // it comes to wait (or passes it on when it gives the place up).
  void hand_over() {
    if (waiters.empty()) {
      locked = false;
      return;
    }
    auto w = std::move(waiters.front());
    waiters.pop_front();
    if (!w->handler) {
      w->result.emplace(Granted{});
      w->phase = Phase::ready;
      return;
    }
    complete(shared_from_this(), w, Granted{});
  }

  void cancel(const WaiterPtr<Granted>& w) {
    if (w->phase == Phase::waiting) {
      std::erase(waiters, w);
      abort_waiting(shared_from_this(), w);
    } else {  // the lock was already handed to it
      w->phase = Phase::cancelled;
      w->result.reset();
      hand_over();
    }
  }
};

}  // namespace detail

class FairMutex {
 public:
  // Holds the lock until destroyed or `unlock()`ed. Movable; an empty guard holds nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    void unlock();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class FairMutex;
    explicit Guard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::MutexState> state_;
  };

  // A place in the line taken by `reserve()`. Dropping it unused gives the
  // place back: the waiters behind it move up, and a turn that had already
  // come passes on.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept
        : state_(std::move(other.state_)), waiter_(std::move(other.waiter_)) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
        waiter_ = std::move(other.waiter_);
      }
      return *this;
    }
    ~Ticket() { release(); }

    // Gives the place back now.
    void release();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class FairMutex;
    Ticket(std::shared_ptr<detail::MutexState> state, detail::WaiterPtr<detail::Granted> waiter)
        : state_(std::move(state)), waiter_(std::move(waiter)) {}
    std::shared_ptr<detail::MutexState> state_;
    detail::WaiterPtr<detail::Granted> waiter_;
  };

  FairMutex();
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  // Waits for the lock, behind every earlier waiter.
  boost::asio::awaitable<Guard> lock() const;
  // Takes the last place in the line at once, never waiting (a free lock is
  // granted to the ticket there and then).
  Ticket reserve() const;
  // Waits for the turn of a ticket taken by `reserve()` (of any mutex: the
  // ticket knows its own). Cancelled while it waits, the place is given up.
  // An empty ticket throws std::invalid_argument.
  static boost::asio::awaitable<Guard> lock(Ticket ticket);
  // The lock if it is free and nobody waits for it.
  std::optional<Guard> try_lock() const;
  // Coroutines waiting for the lock now.
  std::size_t waiters() const;

 private:
  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace velto::rt
