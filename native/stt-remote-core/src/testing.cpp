/*
 * Hands tests one constant table of pointers to the hidden WebSocket and HTTP test hooks, built at
 * compile time and returned by reference.
 */
#include "velto/stt-remote-core/testing.hpp"

#include "testing_internal.hpp"

namespace velto::stt::testing {

const Hooks& hooks() {
  static constexpr Hooks table{
      .add_trusted_roots = &ws::test_hooks::add_trusted_roots,
      .set_handshake_timeout = &ws::test_hooks::set_handshake_timeout,
      .live_connections = &ws::test_hooks::live_connections,
      .live_tasks = &ws::test_hooks::live_tasks,
      .hold_known_names = &http_test_hooks::hold_known_names,
  };
  return table;
}

}  // namespace velto::stt::testing
