#pragma once
// The host an HTTP request connects to first, as libcurl picks it: the URL's
// host, or the proxy's when the proxy variables send the request through one.
#include <optional>
#include <string>
#include <string_view>

namespace velto::stt::detail {

struct ConnectTarget {
  std::string host;  // lower case, no brackets
  std::string port;  // a number
  bool proxy = false;
};

// The name libcurl would look up to connect for `url`, given the proxy the
// client sets itself (`explicit_proxy`, or nullptr) and the proxy variables
// of the environment (`<scheme>_proxy`, all_proxy, no_proxy, each also in
// upper case except http_proxy): nothing when that host is an address
// literal, or a name not in ASCII (libcurl converts those itself), or the
// URL or proxy does not parse (libcurl then fails the request on its own).
std::optional<ConnectTarget> connect_target(const std::string& url, const char* explicit_proxy);

// Whether `host` (a name or an address, without brackets) is one that the
// no_proxy list exempts from every proxy: "*", a name matching an entry or
// ending in "." and an entry (leading and trailing dots of the entry
// ignored, in any case), an IPv4 address within an entry's address or
// network (a/bits).
bool no_proxy_matches(std::string_view host, std::string_view list);

}  // namespace velto::stt::detail
