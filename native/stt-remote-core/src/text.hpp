#pragma once
// Text helpers of the remote transport.
#include <string_view>

namespace velto::stt::detail {

// `s` (valid UTF-8) without the Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view s) noexcept;

// The text of a system error thrown while setting something up (its step and
// the system's text), without Boost's " [system:24]"-style tag at the end.
std::string_view without_error_tag(std::string_view what) noexcept;

}  // namespace velto::stt::detail
