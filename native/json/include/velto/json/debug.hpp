#pragma once
// Texts in their debug form, as error messages and log fields show them.
#include <string>
#include <string_view>

namespace velto::json {

// Appends `s` quoted, with quote, backslash, \n, \r, \t and \0 escaped and
// the other control characters written as \u{..}.
void append_debug_quoted(std::string& out, std::string_view s);

}  // namespace velto::json
