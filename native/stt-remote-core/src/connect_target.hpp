#pragma once
// The route of an HTTP request: the proxy it goes through (or none), chosen
// once from the client's own proxy and the proxy variables as libcurl would
// choose it, and the host libcurl then connects to first. The client sets
// the chosen proxy on the transfer itself, so libcurl never chooses another,
// and looks up only the host that route connects to.
#include <optional>
#include <string>
#include <string_view>

#include "velto/stt-core/call_env.hpp"

namespace velto::stt::detail {

// A host the request connects to, looked up before libcurl starts.
struct ConnectTarget {
  std::string host;  // lower case, no brackets: the name looked up
  std::string port;  // a number
  bool proxy = false;  // the host of an HTTP or HTTPS proxy
  // libcurl's own words when the name has no address: "Could not resolve
  // proxy: X" for an HTTP(S) proxy, "Could not resolve host: X" for the
  // URL's host and a SOCKS proxy's, X as written.
  std::string not_found;
};

struct Route {
  // For CURLOPT_PROXY: the chosen proxy as written, or "" for none (which
  // keeps libcurl from reading the proxy variables itself).
  std::string proxy;
  // The name to look up first: nothing when that host is an address literal,
  // or a name not in ASCII (libcurl converts those itself), or the URL or
  // proxy is one libcurl refuses (it then fails the request on its own).
  std::optional<ConnectTarget> lookup;
};

// The route of a request to `url`. `explicit_proxy` (or nullptr): a proxy the
// client names itself, taken before the variables. Otherwise the variables,
// as `env` holds them (what the call read where it started):
// `<scheme>_proxy`, then its upper-case form (not HTTP_PROXY), then
// all_proxy, ALL_PROXY; a variable set to "" counts as unset. A host that
// no_proxy (else NO_PROXY) exempts goes direct, whichever proxy was named.
Route choose_route(const std::string& url, const char* explicit_proxy, const CallEnv& env);

// The non-empty value of the variable `name` in `env`, or nullptr.
const char* proxy_variable(const CallEnv& env, const char* name);

// Whether `host` (a name or an address, without brackets) is one that the
// no_proxy list exempts from every proxy. The list: "*" alone exempts every
// host; otherwise entries separated by commas, blanks or tabs. A name matches
// an entry equal to it or to a suffix after a "." (a leading and a trailing
// dot of the entry, and a trailing dot of the name, ignored; any case); an
// IPv4 address matches an address or network (a/bits) entry holding it.
// Other addresses (IPv6) match as names do, written as the URL gives them.
bool no_proxy_matches(std::string_view host, std::string_view list);

}  // namespace velto::stt::detail
