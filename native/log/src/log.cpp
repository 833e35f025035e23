#include "velto/log/log.hpp"

#include "velto/runtime/fork_lock.hpp"

#include <mutex>
#include <utility>

namespace velto::log {

namespace detail {
std::atomic<bool> g_has_sink{false};
}  // namespace detail

namespace {
// A ForkLock: a fork waits for a thread that holds it (only ever briefly), so
// a child never inherits it held.
rt::ForkLock g_mutex;
std::shared_ptr<const Sink> g_sink;  // guarded by g_mutex
}  // namespace

std::string_view to_string(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "INFO";
}

Sink set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::shared_ptr<const Sink> previous;
  {
    std::lock_guard lock(g_mutex);
    previous = std::exchange(g_sink, next);
    detail::g_has_sink.store(next != nullptr, std::memory_order_relaxed);
  }
  return previous ? *previous : Sink{};
}

void detail::dispatch(const Event& event) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  // Called outside the lock, so a sink may itself log or replace the sink.
  if (sink) (*sink)(event);
}

}  // namespace velto::log
