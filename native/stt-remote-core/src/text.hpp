#pragma once
// Unicode helpers of the remote transport.
#include <string_view>

namespace velto::stt::detail {

// `s` (valid UTF-8) without the Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view s) noexcept;

}  // namespace velto::stt::detail
