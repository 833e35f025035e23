#pragma once
// The library's one entry for tests: process-wide switches and counters of the
// WebSocket connector and the HTTP client that only the test-only extension
// module and the native unit tests reach. Nothing in the shipped Python module calls it, so a
// user's process keeps the built-in roots and the suggested timeouts.
#include <chrono>
#include <cstddef>
#include <string_view>

namespace velto::stt::testing {

struct Hooks {
  // Trusts the PEM certificates `pem` beside the built-in roots for every
  // later wss connection of the process.
  void (*add_trusted_roots)(std::string_view pem);
  // Sets the opening and closing handshake timeout of later connections;
  // zero restores the library's suggested value.
  void (*set_handshake_timeout)(std::chrono::milliseconds timeout);
  // Connections whose impl is still alive (sockets not yet released).
  std::size_t (*live_connections)();
  // Live-session tasks (connection tasks and writers) still running.
  std::size_t (*live_tasks)();
  // Runs `fn(arg)` while holding the lock of the names the HTTP clients of
  // the process keep (a fork from inside `fn` makes a child whose parent
  // held that lock).
  void (*hold_known_names)(void (*fn)(void*), void* arg);
};

const Hooks& hooks();

}  // namespace velto::stt::testing
