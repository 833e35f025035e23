#include "redact.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace velto::stt::detail {
namespace {

constexpr std::string_view kHidden = "***";

// Where a URL ends in running text: at a blank or control character, or a
// quote or angle bracket around it.
bool ends_url(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c <= 0x20 || c == 0x7F || ch == '"' || ch == '\'' || ch == '`' || ch == '<' || ch == '>';
}

// The user info of a proxy as the transfer was given it: from after its
// "scheme://" (or its start, without a scheme) to its last '@'.
std::optional<std::pair<std::size_t, std::size_t>> proxy_user_info(std::string_view proxy) {
  const std::size_t sep = proxy.find("://");
  const std::size_t begin = sep == std::string_view::npos ? 0 : sep + 3;
  const std::size_t at = proxy.rfind('@');
  if (at == std::string_view::npos || at <= begin) return std::nullopt;
  return std::pair{begin, at};
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  for (std::size_t hit; (hit = text.find(from, i)) != std::string_view::npos; i = hit + from.size()) {
    out.append(text, i, hit - i);
    out.append(to);
  }
  out.append(text.substr(i));
  return out;
}

// The general rule: after each "://", the authority runs to the first '/',
// '?' or '#' (or the URL's end); what comes before its last '@' is user info.
std::string hide_url_user_info(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;  // text[..i) is in `out`
  for (std::size_t sep; (sep = text.find("://", i)) != std::string_view::npos;) {
    const std::size_t begin = sep + 3;
    std::size_t end = begin;
    while (end < text.size() && !ends_url(text[end]) && text[end] != '/' && text[end] != '?' && text[end] != '#')
      ++end;
    const std::size_t at = text.substr(begin, end - begin).rfind('@');
    out.append(text, i, begin - i);
    if (at != std::string_view::npos && at > 0) {
      out.append(kHidden);
      i = begin + at;  // from the '@' on
    } else {
      i = begin;
    }
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace

std::string without_user_info(std::string_view text, std::string_view proxy) {
  if (auto info = proxy_user_info(proxy)) {
    std::string hidden(proxy.substr(0, info->first));
    hidden.append(kHidden);
    hidden.append(proxy.substr(info->second));
    return hide_url_user_info(replace_all(text, proxy, hidden));
  }
  return hide_url_user_info(text);
}

std::string without_secrets(std::string_view text, std::span<const std::string_view> secrets) {
  constexpr std::size_t kShortest = 8;
  // Longest first: a secret that holds another ("Bearer <key>" and the key)
  // goes whole.
  std::vector<std::string_view> order(secrets.begin(), secrets.end());
  std::ranges::sort(order, [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string out(text);
  for (std::string_view secret : order) {
    if (secret.size() >= kShortest && out.find(secret) != std::string::npos) out = replace_all(out, secret, kHidden);
  }
  return out;
}

}  // namespace velto::stt::detail
