// The host an HTTP request looks up before libcurl connects: the URL's, or
// the proxy's when the proxy variables send the request through one.
#include "../src/connect_target.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using velto::stt::detail::connect_target;
using velto::stt::detail::no_proxy_matches;

constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

struct TargetCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  const char* url;
  const char* explicit_proxy;
  std::optional<std::string> host;  // nothing: no lookup
  std::string port;
  bool proxy;
};

class ConnectTarget : public ::testing::TestWithParam<TargetCase> {
 protected:
  void SetUp() override {
    for (const char* v : kProxyVariables) unsetenv(v);
    for (const auto& [k, v] : GetParam().env) setenv(k, v, 1);
  }
  void TearDown() override {
    for (const char* v : kProxyVariables) unsetenv(v);
  }
};

TEST_P(ConnectTarget, IsTheHostLibcurlConnectsToFirst) {
  const TargetCase& c = GetParam();
  auto target = connect_target(c.url, c.explicit_proxy);
  if (!c.host) {
    EXPECT_FALSE(target) << target->host;
    return;
  }
  ASSERT_TRUE(target);
  EXPECT_EQ(target->host, *c.host);
  EXPECT_EQ(target->port, c.port);
  EXPECT_EQ(target->proxy, c.proxy);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectTarget,
    ::testing::Values(
        TargetCase{"https_default_port", {}, "https://API.example.com/v1/x", nullptr, "api.example.com", "443", false},
        TargetCase{"http_own_port", {}, "http://svc.example.com:8080/", nullptr, "svc.example.com", "8080", false},
        TargetCase{"address_literal", {}, "https://127.0.0.1:9/", nullptr, std::nullopt, "", false},
        TargetCase{"ipv6_literal", {}, "https://[::1]:9/", nullptr, std::nullopt, "", false},
        TargetCase{"https_proxy", {{"https_proxy", "http://proxy.example.com:3128"}}, "https://api.example.com/",
                   nullptr, "proxy.example.com", "3128", true},
        TargetCase{"upper_case_https_proxy", {{"HTTPS_PROXY", "proxy.example.com"}}, "https://api.example.com/",
                   nullptr, "proxy.example.com", "1080", true},
        TargetCase{"https_proxy_scheme_port", {{"https_proxy", "https://proxy.example.com"}},
                   "https://api.example.com/", nullptr, "proxy.example.com", "443", true},
        TargetCase{"all_proxy", {{"ALL_PROXY", "http://p.example.com:1"}}, "http://api.example.com/", nullptr,
                   "p.example.com", "1", true},
        TargetCase{"no_proxy_suffix", {{"https_proxy", "http://p.example.com:1"}, {"no_proxy", "foo, .example.com"}},
                   "https://api.example.com/", nullptr, "api.example.com", "443", false},
        TargetCase{"no_proxy_other", {{"https_proxy", "http://p.example.com:1"}, {"NO_PROXY", "example.org"}},
                   "https://api.example.com/", nullptr, "p.example.com", "1", true},
        TargetCase{"explicit_proxy", {}, "http://api.example.com/", "http://up.example.com:8", "up.example.com",
                   "8", true},
        TargetCase{"explicit_proxy_no_proxy", {{"no_proxy", "*"}}, "http://api.example.com/",
                   "http://up.example.com:8", "api.example.com", "80", false},
        TargetCase{"proxy_literal", {{"https_proxy", "http://127.0.0.1:3128"}}, "https://api.example.com/", nullptr,
                   std::nullopt, "", false},
        TargetCase{"empty_proxy", {{"https_proxy", ""}}, "https://api.example.com/", nullptr, "api.example.com",
                   "443", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NoProxy, MatchesAsLibcurlDoes) {
  struct Case {
    const char* host;
    const char* list;
    bool match;
  } cases[] = {
      {"api.example.com", "*", true},
      {"api.example.com", "example.com", true},
      {"api.example.com", ".example.com", true},
      {"api.example.com", "example.com.", true},
      {"API.Example.com", "api.example.COM", true},
      {"api.example.com.", "api.example.com", true},
      {"nonexample.com", "example.com", false},
      {"example.com", "api.example.com", false},
      {"api.example.com", "a, b ,c", false},
      {"api.example.com", "a,, example.com", true},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"10.1.2.3", "10.1.2.3", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"api.example.com", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(no_proxy_matches(c.host, c.list), c.match) << c.host << " / " << c.list;
}

}  // namespace
