#pragma once

#include <string>
#include <string_view>

namespace agents_core {

// The quoted text form used by reprs and messages: the text between double
// quotes; backslash, double quote, tab, carriage return, line feed and NUL
// as \\ \" \t \r \n \0; characters that are not printable (general
// categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs other than the space) and
// characters with the Grapheme_Extend property as \u{hex} (lowercase, no
// leading zeros); everything else as itself. `utf8` must be valid UTF-8.
void append_quoted(std::string& out, std::string_view utf8);
// Call it qualified: for a std::string argument, argument-dependent lookup
// would otherwise prefer std::quoted.
std::string quoted(std::string_view utf8);

}  // namespace agents_core
