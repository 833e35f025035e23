#pragma once
// A small structured logging facade: events with a level, a target (the module
// path of the code that emits them), a message and named text fields.
//
// The process has one sink, empty by default: events are dropped and emitting
// costs one relaxed atomic load. Code that has to build field values first
// checks `enabled(level)`.
#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velto::log {

enum class Level { error, warn, info, debug, trace };

std::string_view to_string(Level level);

struct Field {
  std::string_view name;
  std::string value;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// Called on the thread that emits, possibly on several threads at once.
using Sink = std::function<void(const Event&)>;

// Installs `sink` for the whole process (an empty function removes it) and
// returns the previous one.
Sink set_sink(Sink sink);

namespace detail {
extern std::atomic<bool> g_has_sink;
void dispatch(const Event& event);
}  // namespace detail

inline bool enabled(Level) noexcept {
  return detail::g_has_sink.load(std::memory_order_relaxed);
}

inline void emit(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  if (!enabled(level)) return;
  detail::dispatch(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

}  // namespace velto::log
