#pragma once

// Character escaping shared by the quoted text form and the semantic-version
// messages (which quote single characters).

#include <cstddef>
#include <string>
#include <string_view>

namespace agents_core::detail {

// Decodes the UTF-8 character starting at s[i] and advances i past it. The
// input is expected to be valid; a malformed byte decodes as U+FFFD and
// advances by one.
char32_t decode_utf8(std::string_view s, std::size_t& i) noexcept;

// Appends `c` as the quoted forms write it. `quote` is the delimiter in use
// ('"' for texts, '\'' for single characters): that one is escaped with a
// backslash, the other is written as itself.
void append_escaped(std::string& out, char32_t c, char quote);

}  // namespace agents_core::detail
