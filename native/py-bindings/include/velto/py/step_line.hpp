// The line of iterator steps over one source of items, shared by every
// asynchronous iterator of the module (the speech iterators, the voice
// events and the observability event stream).
//
// Steps (the bodies of `__anext__` calls) take their place in line, in call
// order, when the call is made, and only the step at the head of the line
// reads the source. A step that got an item keeps the head of the line, and
// a copy of the item, until the bridge tells it whether its outcome reached
// the future (see DeliveryNotice): delivered, the line moves on; not
// delivered (the future was cancelled, its loop is closed or refused the
// delivery, the outcome was dropped on the way), the item goes back to the
// front first, so the next step gets it. Nothing here waits for a future's
// done-callback, which a closed loop never runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "velto/py/bridge.hpp"
#include "velto/runtime/fair_mutex.hpp"

namespace velto::py {

// A step body's place in a line: taken by the wrapper, under the interpreter
// lock, with its ticket for the line's lock, and counted in the line's count
// of steps until that lock is let go (by the body, or by the notice the body
// handed it to) or the body is dropped unrun. A step on the calling thread
// that finds the count at zero, and holds the interpreter lock, is the only
// step there is. `owner` keeps the lock and the count alive.
class StepPlace {
 public:
  StepPlace(std::shared_ptr<const void> owner, const rt::FairMutex& lock,
            std::atomic<std::size_t>& in_line)
      : owner_(std::move(owner)), in_line_(&in_line), ticket_(lock.reserve()) {
    in_line_->fetch_add(1, std::memory_order_relaxed);
  }
  StepPlace() = default;  // holds no place
  StepPlace(StepPlace&& other) noexcept
      : owner_(std::move(other.owner_)),
        in_line_(std::exchange(other.in_line_, nullptr)),
        ticket_(std::move(other.ticket_)) {}
  StepPlace& operator=(StepPlace&& other) noexcept {
    if (this != &other) {
      leave();
      owner_ = std::move(other.owner_);
      in_line_ = std::exchange(other.in_line_, nullptr);
      ticket_ = std::move(other.ticket_);
    }
    return *this;
  }
  ~StepPlace() { leave(); }

  // Gives the place up, once the line's lock has been let go.
  void leave() {
    if (!in_line_) return;
    ticket_ = {};  // an unused place goes back first
    // Release: a step that then finds no one in line sees all this body did.
    std::exchange(in_line_, nullptr)->fetch_sub(1, std::memory_order_release);
  }

  rt::FairMutex::Ticket take_ticket() { return std::move(ticket_); }

 private:
  std::shared_ptr<const void> owner_;
  std::atomic<std::size_t>* in_line_ = nullptr;
  rt::FairMutex::Ticket ticket_;
};

// The line of steps over one source, and the items given back to it.
template <class Item>
struct StepLine {
  // Steps, one at a time, in the order they began.
  rt::FairMutex lock;
  // Steps that hold a place (see StepPlace).
  std::atomic<std::size_t> in_line{0};

  // Items whose outcome never reached its future, given back: they go out
  // before the source's next ones. A plain mutex: notices run on any thread.
  std::mutex returned_mutex;
  std::deque<Item> returned;
  std::atomic<std::size_t> returned_count{0};  // readable without the mutex

  StepPlace place(std::shared_ptr<const void> owner) { return StepPlace(std::move(owner), lock, in_line); }
  // Whether no step holds a place. Places are only taken under the
  // interpreter lock, so a caller that holds it and finds none is the only
  // step there is: it may read the source without the line's lock while it
  // keeps the interpreter lock.
  bool idle() const { return in_line.load(std::memory_order_acquire) == 0; }

  void give_back(Item item) {
    std::lock_guard guard(returned_mutex);
    returned.push_front(std::move(item));
    returned_count.store(returned.size());
  }
  // An item newer than every item given back so far.
  void give_back_last(Item item) {
    std::lock_guard guard(returned_mutex);
    returned.push_back(std::move(item));
    returned_count.store(returned.size());
  }
  bool has_returned() const { return returned_count.load() != 0; }
  std::optional<Item> take_returned() {
    if (!has_returned()) return std::nullopt;
    std::lock_guard guard(returned_mutex);
    if (returned.empty()) return std::nullopt;
    auto item = std::move(returned.front());
    returned.pop_front();
    returned_count.store(returned.size());
    return item;
  }
};

template <class Item>
using StepLinePtr = std::shared_ptr<StepLine<Item>>;

// Throws the cancellation that ends a body whose future was cancelled.
[[noreturn]] inline void abort_step() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// Ends the body when its future was cancelled: a turn granted without a
// wait (or a cancellation that came before the body first ran) would
// otherwise let the body go on to the source.
inline boost::asio::awaitable<void> stop_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) abort_step();
}

// At the head of the line: an item given back, else the next one of the
// source (`next()`, an awaitable of an optional item; nullopt: the source
// has ended). An item that reaches a step cancelled meanwhile goes back to
// the front, and the step ends.
template <class Item, class Next>
boost::asio::awaitable<std::optional<Item>> next_in_line(StepLine<Item>& line, Next next) {
  if (auto back = line.take_returned()) co_return back;
  std::optional<Item> got = co_await next();
  if (got) {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      line.give_back(std::move(*got));
      abort_step();
    }
  }
  // An item given back while this step waited is older: it goes first (the
  // end comes after it).
  if (auto older = line.take_returned()) {
    if (got) line.give_back_last(std::move(*got));
    co_return older;
  }
  co_return got;
}

// Hands a step's hold on the line to its outcome: the bridge tells the
// outcome's notice whether the future got it; until then the step keeps the
// head of the line (`turn`) and its place, and `copy` of the item it took.
// Not delivered, the copy goes back to the front before the line moves on.
template <class Item>
void hold_until_delivered(Outcome& outcome, StepLinePtr<Item> line, Item copy,
                          rt::FairMutex::Guard turn, StepPlace place) {
  outcome.notice = DeliveryNotice(
      [line = std::move(line), copy = std::optional<Item>(std::move(copy)),
       turn = std::move(turn), place = std::move(place)](bool delivered) mutable {
        if (!delivered && copy) line->give_back(std::move(*copy));
        copy.reset();
        turn.unlock();  // the line moves on after the give-back,
        place.leave();  // and the place goes after the line
      });
}

}  // namespace velto::py
