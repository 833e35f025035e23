#pragma once
// An asynchronous first-come-first-served mutex for coroutines.
//
// `co_await m.lock()` resumes holding the lock, in the order the waiters asked
// for it. Unlocking hands the lock straight to the first waiter, so a later
// `lock()` cannot overtake. A waiter cancelled while it waits leaves the queue;
// one cancelled after the lock was handed to it but before it resumed passes the
// lock on, so cancellation never leaves the mutex locked or a waiter stranded.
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

  // Under mutex: pass the lock to the next waiter or release it.
  void hand_over() {
    if (waiters.empty()) {
      locked = false;
      return;
    }
    auto w = std::move(waiters.front());
    waiters.pop_front();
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

  FairMutex();
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  // Waits for the lock, behind every earlier waiter.
  boost::asio::awaitable<Guard> lock() const;
  // The lock if it is free and nobody waits for it.
  std::optional<Guard> try_lock() const;
  // Coroutines waiting for the lock now.
  std::size_t waiters() const;

 private:
  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace velto::rt
