// The route of an HTTP request: which proxy (or none) the proxy variables
// choose, which host is then looked up first, and, through the client
// against a loopback server, that the request goes that way and reaches its
// host through the addresses looked up (names only the test's lookup knows).
#include "../src/connect_target.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "velto/runtime/resolve.hpp"
#include "velto/runtime/runtime.hpp"
#include "velto/stt-remote-core/http.hpp"

namespace {

using velto::stt::detail::choose_route;
using velto::stt::detail::no_proxy_matches;

// Every variable that set_env clears before setting a case's own, so nothing from the process
// environment or an earlier case reaches choose_route or the client. REQUEST_METHOD is on the list
// because the client case upper_case_http_proxy_in_cgi shows that, with it set, HTTP_PROXY is no
// longer followed.
constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY",  "no_proxy",   "NO_PROXY",    "REQUEST_METHOD"};

using Env = std::vector<std::pair<const char*, const char*>>;

// Clears all the listed variables first, then sets the case's pairs in order with overwrite on. A
// name given twice ends with its later value, and a variable a case leaves out is unset rather
// than inherited.
void set_env(const Env& env) {
  for (const char* v : kProxyVariables) unsetenv(v);
  for (const auto& [k, v] : env) setenv(k, v, 1);
}

// Runs from TearDown in both fixtures so that one case's proxy variables never reach the next
// test.
void clear_env() {
  for (const char* v : kProxyVariables) unsetenv(v);
}

// One expected routing decision: the proxy string choose_route keeps, and the host, port and
// failure text of the first lookup, if any.
struct RouteCase {
  const char* name;
  Env env;
  const char* url;
  // nullptr for none. As explicit_proxy_no_proxy shows, a no_proxy match still sends the request
  // direct even with an explicit proxy.
  const char* explicit_proxy;
  std::string proxy;                // "" for none
  std::optional<std::string> host;  // looked up first; nothing: no lookup
  std::string port;
  // The error text the request fails with when the looked-up host has no address. It says "host"
  // for the service or a SOCKS proxy and "proxy" for an HTTP proxy, and keeps the name's case as
  // written.
  std::string not_found;
};

// gtest prints parameters with this in failure output and test listings; the name alone identifies
// the row.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class Route : public ::testing::TestWithParam<RouteCase> {
 protected:
  // The environment is set before the test body, where CallEnv::capture reads it.
  void SetUp() override { set_env(GetParam().env); }
  void TearDown() override { clear_env(); }
};

// choose_route gets the URL, the explicit proxy and a snapshot of the environment. When the row
// expects no lookup, the streamed message dereferences route.lookup only on failure, that is only
// when a lookup is present.
TEST_P(Route, IsChosenAsLibcurlChoosesIt) {
  const RouteCase& c = GetParam();
  const auto route = choose_route(c.url, c.explicit_proxy, velto::stt::CallEnv::capture());
  EXPECT_EQ(route.proxy, c.proxy);
  if (!c.host) {
    EXPECT_FALSE(route.lookup) << route.lookup->host;
    return;
  }
  // ASSERT ends the case here, so the lines below never dereference an empty lookup.
  ASSERT_TRUE(route.lookup);
  EXPECT_EQ(route.lookup->host, *c.host);
  EXPECT_EQ(route.lookup->port, c.port);
  EXPECT_EQ(route.lookup->not_found, c.not_found);
}

// The host is written in mixed case so the rows can show the lookup lowering it
// ("api.example.com") while the failure text keeps "API.example.com".
constexpr const char* kApi = "https://API.example.com/v1/x";
// A proxy with scheme and port; rows using it expect a lookup of p.example.com at 3128.
const char* const kP = "http://p.example.com:3128";
const std::string kDirect = "Could not resolve host: API.example.com";
const std::string kViaP = "Could not resolve proxy: p.example.com";

// Worked rows: upper_case_https_proxy has no scheme and no port, so the lookup is p.example.com at
// 1080. In lower_case_first, https_proxy wins over HTTPS_PROXY. An empty variable counts as unset
// and the next one is read. Address literals and literal proxies need no lookup.
INSTANTIATE_TEST_SUITE_P(
    Cases, Route,
    ::testing::Values(
        RouteCase{"https_default_port", {}, kApi, nullptr, "", "api.example.com", "443", kDirect},
        RouteCase{"http_own_port", {}, "http://svc.example.com:8080/", nullptr, "", "svc.example.com", "8080",
                  "Could not resolve host: svc.example.com"},
        RouteCase{"address_literal", {}, "https://127.0.0.1:9/", nullptr, "", std::nullopt, "", ""},
        RouteCase{"ipv6_literal", {}, "https://[::1]:9/", nullptr, "", std::nullopt, "", ""},
        RouteCase{"not_ascii", {}, "https://b\xc3\xbc" "cher.example/", nullptr, "", std::nullopt, "", ""},
        RouteCase{"bad_url", {{"https_proxy", kP}}, "https://", nullptr, "", std::nullopt, "", ""},
        RouteCase{"https_proxy", {{"https_proxy", kP}}, kApi, nullptr, kP, "p.example.com", "3128", kViaP},
        RouteCase{"upper_case_https_proxy", {{"HTTPS_PROXY", "P.example.com"}}, kApi, nullptr, "P.example.com",
                  "p.example.com", "1080", "Could not resolve proxy: P.example.com"},
        RouteCase{"lower_case_first", {{"https_proxy", kP}, {"HTTPS_PROXY", "http://q.example.com:1"}}, kApi,
                  nullptr, kP, "p.example.com", "3128", kViaP},
        RouteCase{"https_proxy_default_port", {{"https_proxy", "https://p.example.com"}}, kApi, nullptr,
                  "https://p.example.com", "p.example.com", "443", kViaP},
        RouteCase{"empty_https_proxy_then_upper_case", {{"https_proxy", ""}, {"HTTPS_PROXY", kP}}, kApi, nullptr, kP,
                  "p.example.com", "3128", kViaP},
        RouteCase{"empty_https_proxy_then_all_proxy", {{"https_proxy", ""}, {"all_proxy", kP}}, kApi, nullptr, kP,
                  "p.example.com", "3128", kViaP},
        RouteCase{"empty_upper_case_then_all_proxy", {{"HTTPS_PROXY", ""}, {"all_proxy", kP}}, kApi, nullptr, kP,
                  "p.example.com", "3128", kViaP},
        RouteCase{"empty_all_proxy_then_upper_case", {{"all_proxy", ""}, {"ALL_PROXY", kP}}, kApi, nullptr, kP,
                  "p.example.com", "3128", kViaP},
        RouteCase{"all_empty", {{"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"all_proxy", ""}, {"ALL_PROXY", ""}},
                  kApi, nullptr, "", "api.example.com", "443", kDirect},
        RouteCase{"http_proxy_not_for_https", {{"http_proxy", kP}}, kApi, nullptr, "", "api.example.com", "443",
                  kDirect},
        RouteCase{"upper_case_http_proxy_is_not_read", {{"HTTP_PROXY", kP}}, "http://api.example.com/", nullptr, "",
                  "api.example.com", "80", "Could not resolve host: api.example.com"},
        RouteCase{"explicit_proxy", {{"all_proxy", "http://q.example.com:1"}}, "http://api.example.com/",
                  "http://up.example.com:8", "http://up.example.com:8", "up.example.com", "8",
                  "Could not resolve proxy: up.example.com"},
        RouteCase{"explicit_proxy_no_proxy", {{"no_proxy", "*"}}, "http://api.example.com/", "http://up.example.com:8",
                  "", "api.example.com", "80", "Could not resolve host: api.example.com"},
        RouteCase{"no_proxy_suffix", {{"https_proxy", kP}, {"no_proxy", "foo, .example.com"}}, kApi, nullptr, "",
                  "api.example.com", "443", kDirect},
        RouteCase{"no_proxy_blanks", {{"https_proxy", kP}, {"no_proxy", "foo bar example.com"}}, kApi, nullptr, "",
                  "api.example.com", "443", kDirect},
        RouteCase{"no_proxy_tab", {{"https_proxy", kP}, {"no_proxy", "foo\texample.com"}}, kApi, nullptr, "",
                  "api.example.com", "443", kDirect},
        RouteCase{"no_proxy_other", {{"https_proxy", kP}, {"NO_PROXY", "example.org"}}, kApi, nullptr, kP,
                  "p.example.com", "3128", kViaP},
        RouteCase{"empty_no_proxy_then_upper_case",
                  {{"https_proxy", kP}, {"no_proxy", ""}, {"NO_PROXY", "example.com"}}, kApi, nullptr, "",
                  "api.example.com", "443", kDirect},
        RouteCase{"no_proxy_before_upper_case",
                  {{"https_proxy", kP}, {"no_proxy", "x.org"}, {"NO_PROXY", "example.com"}}, kApi, nullptr, kP,
                  "p.example.com", "3128", kViaP},
        RouteCase{"no_proxy_with_port_is_no_match", {{"https_proxy", kP}, {"no_proxy", "api.example.com:443"}}, kApi,
                  nullptr, kP, "p.example.com", "3128", kViaP},
        RouteCase{"no_proxy_cidr", {{"https_proxy", kP}, {"no_proxy", "10.0.0.0/8"}}, "https://10.1.2.3/", nullptr,
                  "", std::nullopt, "", ""},
        RouteCase{"no_proxy_ipv6", {{"https_proxy", kP}, {"no_proxy", "x, ::1"}}, "https://[::1]:9/", nullptr, "",
                  std::nullopt, "", ""},
        RouteCase{"proxy_literal", {{"https_proxy", "http://127.0.0.1:3128"}}, kApi, nullptr, "http://127.0.0.1:3128",
                  std::nullopt, "", ""},
        RouteCase{"proxy_ipv6_literal", {{"https_proxy", "[::1]:3128"}}, kApi, nullptr, "[::1]:3128", std::nullopt,
                  "", ""},
        RouteCase{"proxy_credentials", {{"https_proxy", "http://u:pw@p.example.com:1"}}, kApi, nullptr,
                  "http://u:pw@p.example.com:1", "p.example.com", "1", kViaP},
        RouteCase{"proxy_encoded_host", {{"https_proxy", "http://p%2Eexample.com:1"}}, kApi, nullptr,
                  "http://p%2Eexample.com:1", "p.example.com", "1", kViaP},
        // libcurl connects to a SOCKS proxy by name and calls it a host when
        // that fails; it looks the URL's host up itself (socks5) or leaves it
        // to the proxy (socks5h).
        RouteCase{"socks5", {{"all_proxy", "socks5://S.example.com"}}, kApi, nullptr, "socks5://S.example.com",
                  "s.example.com", "1080", "Could not resolve host: S.example.com"},
        RouteCase{"socks5h", {{"all_proxy", "SOCKS5H://s.example.com:9"}}, kApi, nullptr, "SOCKS5H://s.example.com:9",
                  "s.example.com", "9", "Could not resolve host: s.example.com"},
        // Schemes libcurl refuses for a proxy (a name starting "ftp." is
        // taken for an ftp:// URL): it fails the request itself.
        RouteCase{"unsupported_scheme", {{"all_proxy", "gopher://p.example.com"}}, kApi, nullptr,
                  "gopher://p.example.com", std::nullopt, "", ""},
        RouteCase{"guessed_unsupported_scheme", {{"all_proxy", "ftp.example.com:3128"}}, kApi, nullptr,
                  "ftp.example.com:3128", std::nullopt, "", ""},
        RouteCase{"bad_proxy", {{"all_proxy", " "}}, kApi, nullptr, " ", std::nullopt, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Expected matching rules. A lone "*" matches everything, but not with blanks or other entries.
// Leading and trailing dots are ignored, and matching is by whole labels from the right
// (nonexample.com fails). Comma, blank and tab separate entries, but newline does not. An entry
// with a port never matches. IPv4 takes CIDR (/0 and /33 fail), IPv6 only bare. An empty host
// never matches.
TEST(NoProxy, MatchesAsLibcurlDoes) {
  struct Case {
    const char* host;
    const char* list;
    bool match;
  } cases[] = {
      {"api.example.com", "*", true},
      {"api.example.com", " *", false},
      {"api.example.com", "*,foo", false},
      {"api.example.com", "*.example.com", false},
      {"api.example.com", "example.com", true},
      {"api.example.com", ".example.com", true},
      {"api.example.com", "example.com.", true},
      {"API.Example.com", "api.example.COM", true},
      {"api.example.com.", "api.example.com", true},
      {"nonexample.com", "example.com", false},
      {"example.com", "api.example.com", false},
      {"api.example.com", "pi.example.com", false},
      {"api.example.com", "a, b ,c", false},
      {"api.example.com", "a,, example.com", true},
      {"api.example.com", "a b example.com", true},
      {"api.example.com", "a\texample.com", true},
      {"api.example.com", "a ,\t example.com ,", true},
      {"api.example.com", "a\nexample.com", false},
      {"api.example.com", "example.com:443", false},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"10.1.2.3", "x 10.0.0.0/8", true},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.3/32", true},
      {"10.1.2.3", "10.1.2.4/0", false},
      {"10.1.2.3", "10.1.2.3/33", false},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.1.2", false},
      {"10.1.2.3", "10.1.2.3:80", false},
      {"::1", "::1", true},
      {"::1", "a, ::1", true},
      {"::1", "[::1]", false},
      {"::1", "::1/128", false},
      {"api.example.com", "", false},
      {"", "*", false},
  };
  // The message names both the host and the list, so a failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(no_proxy_matches(c.host, c.list), c.match) << c.host << " / " << c.list;
}

// --- Through the client.

namespace rt = velto::rt;
namespace asio = boost::asio;

// Names under kZone are known to this test's lookup only (no name server
// knows them): those starting "nx" have no address, the others are
// 127.0.0.1. Every lookup is counted by name.
constexpr std::string_view kZone = ".route-test.invalid";

// Lookup counts by name. test_lookup fills the map, and the test clears and reads it, all under
// the mutex.
struct Lookups {
  std::mutex mutex;
  std::map<std::string, int> asked;
};
// A global because test_lookup is handed over as a bare function pointer and so cannot carry state
// of its own.
Lookups g_lookups;

rt::Resolved test_lookup(const std::string& host, const std::string& port) {
  {
    std::lock_guard lock(g_lookups.mutex);
    ++g_lookups.asked[host];
  }
  if (!host.ends_with(kZone) || host.starts_with("nx"))
    return std::unexpected(boost::system::error_code(asio::error::host_not_found));
  // Service and proxy names all lead to the one LineServer, so which role the client took is read
  // from the request line it sends.
  return rt::Endpoints{{asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))}};
}

// Answers every request with its request line as the body and closes the
// connection: a request sent through an HTTP proxy names its whole URL
// there, one sent to the service only its path.
class LineServer {
 public:
  // Binds to port 0 on loopback so the kernel picks a free port, which getsockname then reads
  // back.
  LineServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
      throw std::runtime_error("line server: bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // shutdown wakes a blocked accept4 so serve sees stopping_ and returns. The listener is closed
  // only after the join, so its descriptor cannot be reused while the thread still uses it.
  ~LineServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string port() const { return std::to_string(port_); }

 private:
  // Serves one connection at a time on a single thread. It reads until the head ends or the peer
  // stops sending, replies, and closes, so every request the client makes opens a new connection.
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::string head;
      char chunk[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        head.append(chunk, static_cast<std::size_t>(n));
      }
      // If the head has no CRLF, find gives npos and the whole received text becomes the line.
      const std::string line = head.substr(0, head.find("\r\n"));
      const std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(line.size()) + "\r\n\r\n" + line;
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// One client-level case, with its environment written in placeholders that each run fills with
// fresh names and the server's port.
struct ClientCase {
  const char* name;
  // "{svc}", "{proxy}" and "{nxproxy}" stand for the service's, a proxy's
  // and an unknown proxy's name, "{port}" for the server's port.
  Env env;
  // "GET /x": straight to the service; "GET http://...": through the
  // proxy; otherwise the error the call fails with.
  std::string outcome;
  // Compared as a map with count 1 each: every listed name is looked up exactly once and no other
  // name at all.
  std::vector<std::string> looked_up;  // by name: "svc", "proxy", "nxproxy"
};

// Gives failure output the case's name only.
void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class ClientRoute : public ::testing::TestWithParam<ClientCase> {
 protected:
  // The lookup is swapped in once for the whole suite and taken out after it, so other suites use
  // the normal lookup.
  static void SetUpTestSuite() { rt::detail::set_lookup_for_tests(&test_lookup); }
  static void TearDownTestSuite() { rt::detail::set_lookup_for_tests(nullptr); }
  // Environment only; the lookup counts are cleared by the next case itself.
  void TearDown() override { clear_env(); }
};

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. For example, "{port}" becomes "40000" once per occurrence.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Each case's names are its own (the client keeps names it looked up).
TEST_P(ClientRoute, GoesTheChosenWayThroughTheAddressesLookedUp) {
  // Static so the tag grows across cases ("svc-0...", "svc-1..."), giving each case names that no
  // earlier case looked up.
  static std::atomic<int> counter{0};
  const ClientCase& c = GetParam();
  LineServer server;
  const std::string tag = std::to_string(counter.fetch_add(1));
  const std::map<std::string, std::string> names = {
      {"svc", "svc-" + tag + std::string(kZone)},
      {"proxy", "proxy-" + tag + std::string(kZone)},
      {"nxproxy", "nxproxy-" + tag + std::string(kZone)},
  };
  auto fill = [&](std::string s) {
    for (const auto& [k, v] : names) s = replace_all(std::move(s), "{" + k + "}", v);
    return replace_all(std::move(s), "{port}", server.port());
  };
  // All the strings are filled first and the pointers taken in a second loop, because growing
  // values could move the strings and invalidate c_str pointers taken earlier.
  std::vector<std::string> values;
  for (const auto& [k, v] : c.env) values.push_back(fill(v));
  Env env;
  for (std::size_t i = 0; i < c.env.size(); ++i) env.emplace_back(c.env[i].first, values[i].c_str());
  set_env(env);
  {
    // Cleared after the environment is set and before the client exists, so only this request's
    // lookups are counted.
    std::lock_guard lock(g_lookups.mutex);
    g_lookups.asked.clear();
  }

  auto client = velto::stt::build_http_client({.request_timeout_secs = 30, .connect_timeout_secs = 10});
  ASSERT_TRUE(client);
  velto::stt::HttpRequest request;
  request.url = fill("http://{svc}:{port}/x");
  // The environment is captured now, after set_env, so the request routes by this case's
  // variables.
  request.env = velto::stt::CallEnv::capture();
  const auto result = rt::block_on(client->send(std::move(request)));
  // Either the request line the server echoed or the client's error text, matched against the
  // filled expectation.
  const std::string outcome = result ? result->body : result.error();
  EXPECT_EQ(outcome, fill(c.outcome));

  // Built from the case's role names through names, giving the full generated name for each.
  std::map<std::string, int> expected;
  for (const auto& n : c.looked_up) expected[names.at(n)] = 1;
  // Held while comparing, since the map is only touched under this mutex.
  std::lock_guard lock(g_lookups.mutex);
  EXPECT_EQ(g_lookups.asked, expected);
}

// Worked cases: with REQUEST_METHOD set, HTTP_PROXY is skipped and the request goes direct,
// looking up only svc. With an unknown proxy the call fails naming nxproxy and svc is never looked
// up. "*.route-test.invalid" is no match, so the proxy is used.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientRoute,
    ::testing::Values(
        ClientCase{"direct", {}, "GET /x HTTP/1.1", {"svc"}},
        ClientCase{"http_proxy", {{"http_proxy", "http://{proxy}:{port}"}}, "GET http://{svc}:{port}/x HTTP/1.1",
                   {"proxy"}},
        ClientCase{"upper_case_http_proxy", {{"HTTP_PROXY", "{proxy}:{port}"}}, "GET http://{svc}:{port}/x HTTP/1.1",
                   {"proxy"}},
        ClientCase{"empty_http_proxy_then_upper_case",
                   {{"http_proxy", ""}, {"HTTP_PROXY", "{proxy}:{port}"}, {"all_proxy", "{nxproxy}"}},
                   "GET http://{svc}:{port}/x HTTP/1.1", {"proxy"}},
        ClientCase{"upper_case_http_proxy_in_cgi",
                   {{"HTTP_PROXY", "{nxproxy}:{port}"}, {"REQUEST_METHOD", "GET"}}, "GET /x HTTP/1.1", {"svc"}},
        ClientCase{"empty_http_proxy_then_all_proxy", {{"http_proxy", ""}, {"all_proxy", "{proxy}:{port}"}},
                   "GET http://{svc}:{port}/x HTTP/1.1", {"proxy"}},
        ClientCase{"empty_all_proxy_then_upper_case", {{"all_proxy", ""}, {"ALL_PROXY", "{proxy}:{port}"}},
                   "GET http://{svc}:{port}/x HTTP/1.1", {"proxy"}},
        ClientCase{"unknown_proxy", {{"http_proxy", "http://{nxproxy}:{port}"}},
                   "Could not resolve proxy: {nxproxy}", {"nxproxy"}},
        ClientCase{"no_proxy_blanks", {{"http_proxy", "{nxproxy}"}, {"no_proxy", "a.invalid {svc}"}},
                   "GET /x HTTP/1.1", {"svc"}},
        ClientCase{"no_proxy_tab", {{"all_proxy", "{nxproxy}"}, {"NO_PROXY", "a.invalid\t.route-test.invalid"}},
                   "GET /x HTTP/1.1", {"svc"}},
        ClientCase{"empty_no_proxy_then_upper_case",
                   {{"all_proxy", "{nxproxy}"}, {"no_proxy", ""}, {"NO_PROXY", "route-test.invalid"}},
                   "GET /x HTTP/1.1", {"svc"}},
        ClientCase{"no_proxy_star_with_upper_case_http_proxy", {{"HTTP_PROXY", "{nxproxy}"}, {"no_proxy", "*"}},
                   "GET /x HTTP/1.1", {"svc"}},
        ClientCase{"no_proxy_no_match", {{"all_proxy", "{proxy}:{port}"}, {"no_proxy", "*.route-test.invalid"}},
                   "GET http://{svc}:{port}/x HTTP/1.1", {"proxy"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
