#pragma once
// How a service's close frame ends a read of the WebSocket connector.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::stt::detail {

// The longest reason a close frame can carry (its payload is at most 125
// bytes, two of them the code).
inline constexpr std::size_t kMaxCloseReason = 123;

// The read-failure text of a service's close frame with `code` and `reason`,
// or nullopt for an ordinary end: code 1000 (normal), 1001 (going away) or
// none (a frame without a code, given as 0). Any other code is a failure
// the user must see: "closed by service: {code} {reason}" ("closed by
// service: {code}" without a reason). The reason is kept as it came, cut to
// `kMaxCloseReason` bytes at a character's start; control characters and
// Unicode line separators are written as escapes ("\n", "\r", "\t",
// "\u{1b}"), so the text stays one line, and bytes that are not UTF-8 as
// U+FFFD. Every close-failure text of the connector is made here.
std::optional<std::string> service_close_failure(std::uint16_t code, std::string_view reason);

}  // namespace velto::stt::detail
