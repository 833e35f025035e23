#pragma once
#include <string_view>

namespace velto::stt::detail {

// The built-in PEM bundle of public root certificates.
std::string_view builtin_roots() noexcept;

}  // namespace velto::stt::detail
