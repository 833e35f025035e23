#pragma once
// What the testing entry (src/testing.cpp) hands out, kept out of the
// library's exports: tests reach these only through `testing::hooks()`.
#include <chrono>
#include <cstddef>
#include <string_view>

namespace velto::stt::ws::test_hooks {

#define VELTO_LOCAL __attribute__((visibility("hidden")))
VELTO_LOCAL void add_trusted_roots(std::string_view pem);
VELTO_LOCAL void set_handshake_timeout(std::chrono::milliseconds timeout);
VELTO_LOCAL std::size_t live_connections();
VELTO_LOCAL std::size_t live_tasks();
#undef VELTO_LOCAL

}  // namespace velto::stt::ws::test_hooks

namespace velto::stt::http_test_hooks {

#define VELTO_LOCAL __attribute__((visibility("hidden")))
VELTO_LOCAL void hold_known_names(void (*fn)(void*), void* arg);
#undef VELTO_LOCAL

}  // namespace velto::stt::http_test_hooks
