// Credentials kept out of error texts: the user info of URLs and of the
// transfer's proxy, and credential header values; then, through the client,
// the texts of proxies libcurl rejects.
#include "../src/redact.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "velto/runtime/runtime.hpp"
#include "velto/stt-remote-core/http.hpp"

namespace {

using velto::stt::detail::without_secrets;
using velto::stt::detail::without_user_info;

struct UserInfoCase {
  const char* name;
  std::string text;
  std::string proxy;
  std::string expected;
};

void PrintTo(const UserInfoCase& c, std::ostream* os) { *os << c.name; }

class UserInfo : public ::testing::TestWithParam<UserInfoCase> {};

TEST_P(UserInfo, IsHidden) {
  const UserInfoCase& c = GetParam();
  EXPECT_EQ(without_user_info(c.text, c.proxy), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UserInfo,
    ::testing::Values(
        UserInfoCase{"raw_at_in_password", "Unsupported proxy syntax in 'http://user:p@ss@proxy.test:3128'", "",
                     "Unsupported proxy syntax in 'http://***@proxy.test:3128'"},
        UserInfoCase{"percent_encoded", "Unsupported proxy scheme for 'socks6://user:s3cr%40t%3Ax@proxy.test:1080'",
                     "", "Unsupported proxy scheme for 'socks6://***@proxy.test:1080'"},
        UserInfoCase{"user_without_password", "failed: http://alice@proxy.test:3128 refused", "",
                     "failed: http://***@proxy.test:3128 refused"},
        UserInfoCase{"several_urls", "from http://a:b@one.test to https://c:d@two.test/x?y=z@w and back", "",
                     "from http://***@one.test to https://***@two.test/x?y=z@w and back"},
        UserInfoCase{"url_at_the_end", "Could not reach http://u:pw@proxy.test", "",
                     "Could not reach http://***@proxy.test"},
        UserInfoCase{"double_quotes", "bad \"http://u:pw@proxy.test:1\".", "", "bad \"http://***@proxy.test:1\"."},
        UserInfoCase{"angle_brackets", "see <https://u:pw@h.test/>", "", "see <https://***@h.test/>"},
        UserInfoCase{"ipv6_host", "Unsupported proxy syntax in 'http://u:p@w@[::1]:99999'", "",
                     "Unsupported proxy syntax in 'http://***@[::1]:99999'"},
        UserInfoCase{"ipv6_unclosed", "Unsupported proxy syntax in 'http://u:pw@[::1'", "",
                     "Unsupported proxy syntax in 'http://***@[::1'"},
        UserInfoCase{"at_in_path_only", "GET https://api.test/v1/users/me@x.test failed", "",
                     "GET https://api.test/v1/users/me@x.test failed"},
        UserInfoCase{"empty_user_info", "http://@h.test", "", "http://@h.test"},
        UserInfoCase{"no_user_info", "Failed to connect to proxy.test port 3128: Connection refused",
                     "http://proxy.test:3128", "Failed to connect to proxy.test port 3128: Connection refused"},
        UserInfoCase{"no_url_at_all", "Could not resolve proxy: proxy.test", "", "Could not resolve proxy: proxy.test"},
        UserInfoCase{"ipv6_without_user_info", "Unsupported proxy syntax in 'http://[::1]:99999'", "",
                     "Unsupported proxy syntax in 'http://[::1]:99999'"},
        // The proxy as given: what the general rule cannot read as user info.
        UserInfoCase{"proxy_blank_in_password", "Unsupported proxy syntax in 'http://hal:x y@proxy.test:3128'",
                     "http://hal:x y@proxy.test:3128", "Unsupported proxy syntax in 'http://***@proxy.test:3128'"},
        UserInfoCase{"proxy_slash_in_password", "Unsupported proxy syntax in 'http://frank:pa/ss@proxy.test:3128'",
                     "http://frank:pa/ss@proxy.test:3128", "Unsupported proxy syntax in 'http://***@proxy.test:3128'"},
        UserInfoCase{"proxy_quote_in_password", "Unsupported proxy syntax in 'http://gina:it's@proxy.test:3128'",
                     "http://gina:it's@proxy.test:3128", "Unsupported proxy syntax in 'http://***@proxy.test:3128'"},
        UserInfoCase{"proxy_without_scheme", "Unsupported proxy syntax in 'erin:p@ss@proxy.test:3128'",
                     "erin:p@ss@proxy.test:3128", "Unsupported proxy syntax in '***@proxy.test:3128'"},
        UserInfoCase{"proxy_twice", "x erin:p w@p.test:1 y erin:p w@p.test:1", "erin:p w@p.test:1",
                     "x ***@p.test:1 y ***@p.test:1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Secrets, AreHiddenLongestFirst) {
  const std::vector<std::string_view> secrets = {"sk-test-0123456789", "Bearer sk-test-0123456789", "short"};
  EXPECT_EQ(without_secrets("sent Authorization: Bearer sk-test-0123456789; key sk-test-0123456789.", secrets),
            "sent Authorization: ***; key ***.");
  // Too short to tell from any other word: left alone.
  EXPECT_EQ(without_secrets("a short text", secrets), "a short text");
  EXPECT_EQ(without_secrets("nothing here", secrets), "nothing here");
}

// Through the client: a proxy that libcurl rejects (and quotes) fails the
// call with a text that names the proxy's host but neither its user nor its
// password, the body of a streamed call as well.
struct RejectedCase {
  const char* name;
  const char* proxy;
  const char* hidden;  // how the text names the proxy
};

void PrintTo(const RejectedCase& c, std::ostream* os) { *os << c.name; }

class RejectedProxy : public ::testing::TestWithParam<RejectedCase> {
 protected:
  void SetUp() override { ::setenv("https_proxy", GetParam().proxy, 1); }
  void TearDown() override { ::unsetenv("https_proxy"); }
};

TEST_P(RejectedProxy, TextHoldsNoCredential) {
  using namespace velto::stt;
  const RejectedCase& c = GetParam();
  auto client = build_http_client({.connect_timeout_secs = 10});
  ASSERT_TRUE(client);
  auto request = [] {
    HttpRequest r;
    r.url = "https://127.0.0.1:9/v1/audio/speech";
    r.env = CallEnv::capture();
    r.headers.push_back({"Authorization", SecretText(std::string("Bearer sk-test-0123456789"))});
    return r;
  };
  HttpResult one = velto::rt::block_on(client->send(request()));
  ASSERT_FALSE(one);
  HttpStreamedResult streamed = velto::rt::block_on(client->send_streamed(request(), 1));
  ASSERT_FALSE(streamed);
  for (const std::string& text : {one.error(), streamed.error()}) {
    EXPECT_NE(text.find(c.hidden), std::string::npos) << text;
    for (const char* secret : {"s3cr", "alice7q", "sk-test"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedProxy,
    ::testing::Values(RejectedCase{"raw_at", "http://alice7q:s3cr@t@proxy.test:3128", "'http://***@proxy.test:3128'"},
                      RejectedCase{"unknown_scheme", "socks6://alice7q:s3cr%40t%3Ax@proxy.test:1080",
                                   "'socks6://***@proxy.test:1080'"},
                      RejectedCase{"port_out_of_range", "http://alice7q:s3crpw@proxy.test:99999",
                                   "'http://***@proxy.test:99999'"},
                      RejectedCase{"blank_in_password", "http://alice7q:s3cr t@proxy.test:3128",
                                   "'http://***@proxy.test:3128'"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
