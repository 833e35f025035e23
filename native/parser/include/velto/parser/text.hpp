#pragma once
// Text helpers shared by the output parsers: Unicode white-space trimming and
// cutting a text into lines.
#include <cstddef>
#include <string_view>
#include <vector>

namespace velto::parser {

// Length in bytes of the White_Space character (U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) that starts at s[pos], or 0 when none starts there.
std::size_t space_at(std::string_view s, std::size_t pos) noexcept;
// True when s[pos..] is a proper prefix of such a character, so that more
// bytes could still complete one.
bool space_prefix_at(std::string_view s, std::size_t pos) noexcept;
// Length in bytes of the White_Space character that ends right before
// s[end], or 0.
std::size_t space_before(std::string_view s, std::size_t end) noexcept;

// `s` without its leading and trailing White_Space characters.
std::string_view trim(std::string_view s) noexcept;

// The lines of `s`: each ends at a line feed, a carriage return right before
// the line feed is part of the break, and a final line feed opens no empty
// line after it.
std::vector<std::string_view> lines(std::string_view s);

}  // namespace velto::parser
