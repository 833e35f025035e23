/*
 * Formats agent errors: to_string puts the kind's fixed prefix before the payload text that detail
 * extracts from whichever alternative is held.
 */
#include "velto/core/error.hpp"

#include <array>

namespace agents_core {
namespace {

// Indexed by the Kind value, so the entries must stay in the enum's order.
constexpr std::array<std::string_view, 10> kPrefixes = {
    "budget exceeded: ",    "strategy resolution failed: ", "tool invocation failed: ",
    "memory operation failed: ", "inference call failed: ", "policy denied: ",
    "workflow error: ",     "harness error: ",              "serialization error: ",
    "internal: ",
};

}  // namespace

std::string AgentError::detail() const {
  return std::visit(
      [](const auto& p) -> std::string {
        // JSON errors render through their own to_string; the string and string_view alternatives
        // convert directly.
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, velto::json::Error>) {
          return p.to_string();
        } else {
          return std::string(p);
        }
      },
      payload_);
}

std::string AgentError::to_string() const {
  std::string out(kPrefixes[static_cast<std::size_t>(kind_)]);
  out += detail();
  return out;
}

}  // namespace agents_core
