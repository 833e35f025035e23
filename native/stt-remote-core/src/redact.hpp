#pragma once
// Keeping credentials out of error texts. libcurl quotes a proxy it rejects
// as it was given, user and password included, and any text may name a URL
// with user info; an error text ends up in logs and tracebacks.
#include <span>
#include <string>
#include <string_view>

namespace velto::stt::detail {

// `text` with the user info of every URL in it (the `user[:password]`
// before the last '@' of its authority) replaced by "***", so that
// `http://user:pw@proxy:3128` reads `http://***@proxy:3128`. `proxy`, the
// proxy the transfer was given (with or without a scheme), is replaced
// wherever it appears by the same form: as written it may hold what a URL
// cannot (blanks, quotes, a raw '/' or '@'), which the general rule would
// not read as user info. The rest of the text is kept as it is.
std::string without_user_info(std::string_view text, std::string_view proxy = {});

// `text` with every occurrence of each of `secrets` (those of a useful
// length; shorter ones could be any word) replaced by "***".
std::string without_secrets(std::string_view text, std::span<const std::string_view> secrets);

}  // namespace velto::stt::detail
