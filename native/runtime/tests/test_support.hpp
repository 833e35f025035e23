#pragma once
#include "velto/runtime/runtime.hpp"

#include <exception>
#include <future>
#include <memory>
#include <thread>

namespace velto::rt::testing {

// A spawned task whose end can be awaited from the test thread.
struct Watched {
  Task task;
  std::shared_future<std::exception_ptr> ended;

  std::exception_ptr wait() const { return ended.get(); }
};

inline Watched watch(boost::asio::awaitable<void> body) {
  auto done = std::make_shared<std::promise<std::exception_ptr>>();
  std::shared_future<std::exception_ptr> ended = done->get_future().share();
  auto task = spawn(std::move(body), [done](std::exception_ptr e) { done->set_value(e); });
  return {task, ended};
}

// Spins (yielding) until `ready()` holds; the tests use it to know that a
// coroutine has reached its wait.
template <class F>
void until(F ready) {
  while (!ready()) std::this_thread::yield();
}

}  // namespace velto::rt::testing
