#pragma once
// Multi-producer queues for coroutines on the shared runtime.
//
// `channel<T>(capacity)` is bounded: `send` waits while `capacity` items are
// buffered. `unbounded_channel<T>()` never makes a sender wait. Both keep buffered
// items when the sending side ends (every `Sender` dropped, or `close()`): the
// receiver reads them all before it sees the end. When the receiving side ends
// (the `Receiver` dropped or `Receiver::close()`), buffered items are dropped and
// every later send fails with `receiver_gone`, handing the item back in the error.
//
// All operations are thread-safe. Several coroutines may wait in `recv` on one
// receiver; they are served in the order they started waiting, like waiting
// senders. A cancelled `send` or `recv` leaves no trace: a waiting sender's item
// is not queued, and an item already assigned to a cancelled receiver that has
// not resumed yet goes back to the front of the queue.
#include "velto/runtime/detail/waiter.hpp"

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

namespace velto::rt {

enum class QueueError {
  receiver_gone,  // send: the receiving end is gone
  senders_gone,   // recv: every sender is gone and nothing is left
  closed,         // send: the queue was closed; recv: closed and drained
  full,           // try_send on a full bounded queue
  empty,          // try_recv on an empty, still open queue
};

std::string_view to_string(QueueError error);

template <class T>
struct SendError {
  QueueError reason;
  T item;  // the item that was not queued
};

namespace detail {

// The items buffered in a queue: a ring that keeps its storage. Once it has
// grown to the size a queue works at, sending and receiving allocate and free
// nothing (a deque frees a block every few items, often on another thread
// than the one that allocated it, which is costly). It grows by doubling;
// after a burst past kKeep slots it gives its storage back when emptied, so an
// unbounded queue does not hold on to a burst's memory.
template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    clear();
    release();
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& front() noexcept { return slots_[head_]; }

  // The item is left untouched if room cannot be made.
  void push_back(T&& item) {
    make_room();
    std::construct_at(slots_ + ((head_ + size_) & (cap_ - 1)), std::move(item));
    ++size_;
  }

  void push_front(T&& item) {
    make_room();
    const std::size_t at = (head_ + cap_ - 1) & (cap_ - 1);
    std::construct_at(slots_ + at, std::move(item));
    head_ = at;
    ++size_;
  }

  void pop_front() noexcept {
    std::destroy_at(slots_ + head_);
    head_ = (head_ + 1) & (cap_ - 1);
    if (--size_ == 0) {
      head_ = 0;
      if (cap_ > kKeep) release();
    }
  }

  void clear() noexcept {
    while (size_ != 0) pop_front();
  }

 private:
  static constexpr std::size_t kKeep = 256;

  void make_room() {
    if (size_ < cap_) return;
    const std::size_t cap = cap_ == 0 ? 8 : cap_ * 2;
    T* slots = std::allocator<T>().allocate(cap);
    std::size_t moved = 0;
    try {
      for (; moved < size_; ++moved)
        std::construct_at(slots + moved, std::move_if_noexcept(slots_[(head_ + moved) & (cap_ - 1)]));
    } catch (...) {
      std::destroy_n(slots, moved);
      std::allocator<T>().deallocate(slots, cap);
      throw;
    }
    for (std::size_t i = 0; i < size_; ++i) std::destroy_at(slots_ + ((head_ + i) & (cap_ - 1)));
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, cap_);
    slots_ = slots;
    cap_ = cap;
    head_ = 0;
  }

  void release() noexcept {
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, cap_);
    slots_ = nullptr;
    cap_ = 0;
    head_ = 0;
  }

  T* slots_ = nullptr;
  std::size_t cap_ = 0;  // zero or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <class T>
struct QueueState : std::enable_shared_from_this<QueueState<T>> {
  using RecvResult = std::expected<T, QueueError>;
  using SendResult = std::expected<void, SendError<T>>;
  struct SendWait {
    WaiterPtr<SendResult> waiter;
    T item;
  };

  explicit QueueState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  const std::size_t capacity;
  Ring<T> buffer;
  std::deque<WaiterPtr<RecvResult>> receivers;
  std::deque<SendWait> senders_waiting;
  std::size_t sender_count = 0;
  bool receiver_alive = true;
  bool closed = false;  // by a sender

  std::shared_ptr<QueueState> self() { return this->shared_from_this(); }

  // The end a receiver sees once the buffer is empty, if any.
  std::optional<QueueError> recv_end() const {
    if (!receiver_alive || closed) return QueueError::closed;
    if (sender_count == 0) return QueueError::senders_gone;
    return std::nullopt;
  }

  std::optional<QueueError> send_refusal() const {
    if (!receiver_alive) return QueueError::receiver_gone;
    if (closed) return QueueError::closed;
    return std::nullopt;
  }

  // Places an item: straight to the first waiting receiver (resumed as `how`
  // says), else the buffer.
  void place(T item, bool front = false, Resume how = Resume::posted) {
    if (!receivers.empty()) {
      auto w = std::move(receivers.front());
      receivers.pop_front();
      complete(self(), w, RecvResult(std::move(item)), how);
    } else if (front) {
      buffer.push_front(std::move(item));
    } else {
      buffer.push_back(std::move(item));
    }
  }

  // After an item left the buffer: move the first waiting sender's item in.
  void admit_waiting_sender() {
    if (senders_waiting.empty() || buffer.size() >= capacity) return;
    auto wait = std::move(senders_waiting.front());
    senders_waiting.pop_front();
    buffer.push_back(std::move(wait.item));
    complete(self(), wait.waiter, SendResult());
  }

  std::optional<RecvResult> take() {
    if (!buffer.empty()) {
      T item = std::move(buffer.front());
      buffer.pop_front();
      admit_waiting_sender();
      return RecvResult(std::move(item));
    }
    if (auto end = recv_end()) return RecvResult(std::unexpected(*end));
    return std::nullopt;
  }

  void wake_receivers_at_end() {
    auto end = recv_end();
    if (!end || !buffer.empty()) return;
    for (auto& w : receivers) complete(self(), w, RecvResult(std::unexpected(*end)));
    receivers.clear();
  }

  void refuse_waiting_senders(QueueError reason) {
    for (auto& wait : senders_waiting)
      complete(self(), wait.waiter,
               SendResult(std::unexpected(SendError<T>{reason, std::move(wait.item)})));
    senders_waiting.clear();
  }

  void end_receiving() {
    receiver_alive = false;
    buffer.clear();
    refuse_waiting_senders(QueueError::receiver_gone);
    wake_receivers_at_end();
  }

  void close_sending() {
    closed = true;
    refuse_waiting_senders(QueueError::closed);
    wake_receivers_at_end();
  }

  // CancelHandler hooks (under mutex).
  void cancel(const WaiterPtr<RecvResult>& w) {
    if (w->phase == Phase::waiting) {
      std::erase(receivers, w);
      abort_waiting(self(), w);
      return;
    }
    // Assigned but not yet delivered: the item goes back to the front.
    auto result = std::move(*w->result);
    w->result.reset();
    w->phase = Phase::cancelled;
    if (result && receiver_alive) place(std::move(*result), true);
  }

  void cancel(const WaiterPtr<SendResult>& w) {
    if (w->phase != Phase::waiting) return;  // already queued: the send happened
    std::erase_if(senders_waiting, [&](const SendWait& s) { return s.waiter == w; });
    abort_waiting(self(), w);
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  using SendResult = std::expected<void, SendError<T>>;

  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->sender_count == 0) state_->wake_receivers_at_end();
  }

  // Queues the item, waiting while a bounded queue is full. A receiver waiting
  // for the item resumes as `how` says (see Resume).
  boost::asio::awaitable<SendResult> send(T item, Resume how = Resume::posted) const {
    auto state = state_;
    {
      std::lock_guard lock(state->mutex);
      if (auto refusal = state->send_refusal())
        co_return std::unexpected(SendError<T>{*refusal, std::move(item)});
      if (state->buffer.size() < state->capacity) {
        state->place(std::move(item), false, how);
        co_return SendResult();
      }
    }
    co_return co_await detail::suspend<SendResult>(
        state, [&](const detail::WaiterPtr<SendResult>& w) {
          if (auto refusal = state->send_refusal()) {
            detail::complete(state, w,
                             SendResult(std::unexpected(SendError<T>{*refusal, std::move(item)})));
          } else if (state->buffer.size() < state->capacity) {
            state->place(std::move(item), false, how);
            detail::complete(state, w, SendResult());
          } else {
            state->senders_waiting.push_back({w, std::move(item)});
          }
        });
  }

  // Queues the item without waiting; fails with `full` when there is no room.
  SendResult try_send(T item, Resume how = Resume::posted) const {
    std::lock_guard lock(state_->mutex);
    if (auto refusal = state_->send_refusal())
      return std::unexpected(SendError<T>{*refusal, std::move(item)});
    if (state_->buffer.size() >= state_->capacity)
      return std::unexpected(SendError<T>{QueueError::full, std::move(item)});
    state_->place(std::move(item), false, how);
    return {};
  }

  // Ends the queue for every sender; the receiver still reads what is buffered.
  void close() const {
    std::lock_guard lock(state_->mutex);
    state_->close_sending();
  }

  // Senders waiting for room now.
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders_waiting.size();
  }

  bool receiver_gone() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Items buffered now (a sender that is the only one knows that this many
  // at most are still there a moment later).
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->buffer.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();

  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
    attach();
  }
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->sender_count;
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
 public:
  using RecvResult = std::expected<T, QueueError>;

  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver old(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receiver() { close(); }

  // The next item; once the queue has ended and is drained, the reason it ended.
  boost::asio::awaitable<RecvResult> recv() const {
    auto state = state_;
    {
      std::lock_guard lock(state->mutex);
      if (auto r = state->take()) co_return std::move(*r);
    }
    co_return co_await detail::suspend<RecvResult>(
        state, [&](const detail::WaiterPtr<RecvResult>& w) {
          if (auto r = state->take())
            detail::complete(state, w, std::move(*r));
          else
            state->receivers.push_back(w);
        });
  }

  // The next item without waiting; `empty` when none is buffered yet.
  RecvResult try_recv() const {
    std::lock_guard lock(state_->mutex);
    if (auto r = state_->take()) return std::move(*r);
    return std::unexpected(QueueError::empty);
  }

  // Ends the receiving side: buffered items are dropped, senders are refused.
  void close() const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_alive) state_->end_receiving();
  }

  // Coroutines waiting in recv now.
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers.size();
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->buffer.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();

  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::QueueState<T>> state_;
};

// A bounded queue holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state =
      std::make_shared<detail::QueueState<T>>(std::numeric_limits<std::size_t>::max());
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velto::rt
