#include "velto/runtime/fair_mutex.hpp"

namespace velto::rt {

void FairMutex::Guard::unlock() {
  if (!state_) return;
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

std::size_t FairMutex::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace velto::rt
