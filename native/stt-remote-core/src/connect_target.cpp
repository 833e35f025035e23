#include "connect_target.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace velto::stt::detail {

namespace {

struct UrlHandle {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Whether libcurl would need a lookup for `host`: not for an address
// literal, nor for a name it converts first (not ASCII).
bool needs_lookup(const std::string& host) {
  if (host.empty()) return false;
  for (unsigned char c : host)
    if (c >= 0x80) return false;
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) != 1 && inet_pton(AF_INET6, host.c_str(), buf) != 1;
}

// The host and port of a URL as libcurl reads them, brackets taken off.
struct HostPort {
  std::string scheme, host, port;
};

std::optional<HostPort> host_port(const char* url, bool proxy) {
  std::unique_ptr<CURLU, UrlHandle> u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST, proxy ? CURLU_URLDECODE : 0u);
  if (!scheme || !host) return std::nullopt;
  HostPort out{lower(*scheme), std::move(*host), {}};
  if (out.host.size() >= 2 && out.host.front() == '[') {
    const auto end = out.host.find(']');
    out.host = out.host.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  if (auto port = part(u.get(), CURLUPART_PORT)) {
    out.port = *port;
  } else if (proxy) {
    // A proxy's own defaults: 443 for an HTTPS proxy, 1080 for the rest.
    out.port = out.scheme == "https" ? "443" : "1080";
  } else if (auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    out.port = *port;
  } else {
    return std::nullopt;
  }
  return out;
}

// The proxy variable that applies to a URL of `scheme`: lower case first,
// then upper case (never HTTP_PROXY: see choose_route's caller), then
// all_proxy and ALL_PROXY.
const char* proxy_from_env(const CallEnv& env, const std::string& scheme) {
  std::string name = scheme + "_proxy";
  const char* value = proxy_variable(env, name.c_str());
  if (value == nullptr && name != "http_proxy") {
    for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    value = proxy_variable(env, name.c_str());
  }
  if (value == nullptr) value = proxy_variable(env, "all_proxy");
  if (value == nullptr) value = proxy_variable(env, "ALL_PROXY");
  return value;
}

bool ipv4_in(std::string_view host, std::string_view entry) {
  std::string network(entry);
  unsigned bits = 32;
  if (const auto slash = network.find('/'); slash != std::string::npos) {
    bits = static_cast<unsigned>(std::atoi(network.c_str() + slash + 1));
    network.resize(slash);
  }
  if (bits == 0) bits = 32;
  if (bits > 32) return false;
  in_addr a{}, n{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &a) != 1 || inet_pton(AF_INET, network.c_str(), &n) != 1)
    return false;
  const std::uint32_t mask = bits == 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
  return (ntohl(a.s_addr) & mask) == (ntohl(n.s_addr) & mask);
}

}  // namespace

bool no_proxy_matches(std::string_view host, std::string_view list) {
  if (host.empty() || list.empty()) return false;
  if (list == "*") return true;  // only alone: " *" or "*,a" is an entry "*" that matches no host
  in_addr probe{};
  const bool ipv4 = inet_pton(AF_INET, std::string(host).c_str(), &probe) == 1;
  if (!ipv4 && !host.empty() && host.back() == '.') host.remove_suffix(1);
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && is_blank(list[i])) ++i;
    const std::size_t start = i;
    while (i < list.size() && !is_blank(list[i]) && list[i] != ',') ++i;
    std::string_view token = list.substr(start, i - start);
    if (!token.empty()) {
      if (ipv4) {
        if (token.size() < 128 && ipv4_in(host, token)) return true;
      } else {
        if (token.back() == '.') token.remove_suffix(1);
        if (!token.empty() && token.front() == '.') token.remove_prefix(1);
        if (token.size() == host.size()) {
          if (strncasecmp(token.data(), host.data(), host.size()) == 0) return true;
        } else if (token.size() < host.size() && host[host.size() - token.size() - 1] == '.' &&
                   strncasecmp(token.data(), host.data() + host.size() - token.size(), token.size()) == 0) {
          return true;
        }
      }
    }
    // Entries end at a blank as at a comma: "a b", "a,b" and "a , b" are
    // two entries each.
    while (i < list.size() && list[i] == ',') ++i;
  }
  return false;
}

const char* proxy_variable(const CallEnv& env, const char* name) {
  const char* value = env.get(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

Route choose_route(const std::string& url, const char* explicit_proxy, const CallEnv& env) {
  Route route;
  auto target = host_port(url.c_str(), false);
  if (!target) return route;  // libcurl refuses the URL itself
  const char* no_proxy = proxy_variable(env, "no_proxy");
  if (no_proxy == nullptr) no_proxy = proxy_variable(env, "NO_PROXY");
  if (no_proxy == nullptr || !no_proxy_matches(target->host, no_proxy)) {
    const char* proxy = explicit_proxy != nullptr && *explicit_proxy != '\0' ? explicit_proxy
                                                                              : proxy_from_env(env, target->scheme);
    if (proxy != nullptr) route.proxy = proxy;
  }
  if (!route.proxy.empty()) {
    // libcurl connects to the proxy. A SOCKS proxy that takes names
    // (socks4a, socks5h) looks the URL's host up itself; with the others
    // libcurl looks it up too, on its own, after reaching the proxy.
    auto via = host_port(route.proxy.c_str(), true);
    if (!via || !needs_lookup(via->host)) return route;
    const bool http = via->scheme == "http" || via->scheme == "https";
    if (!http && via->scheme != "socks4" && via->scheme != "socks" && via->scheme != "socks4a" &&
        via->scheme != "socks5" && via->scheme != "socks5h")
      return route;  // a scheme libcurl refuses for a proxy
    route.lookup = ConnectTarget{lower(via->host), std::move(via->port), http,
                                 std::string(http ? "Could not resolve proxy: " : "Could not resolve host: ") +
                                     via->host};
    return route;
  }
  if (!needs_lookup(target->host)) return route;
  route.lookup = ConnectTarget{lower(target->host), std::move(target->port), false,
                               "Could not resolve host: " + target->host};
  return route;
}

}  // namespace velto::stt::detail
