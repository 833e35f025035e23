// Credentials kept out of error texts: the user info of URLs and of the
// transfer's proxy, and credential header values; then, through the client,
// the texts of proxies libcurl rejects.
#include "../src/redact.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "velto/runtime/runtime.hpp"
#include "velto/stt-remote-core/http.hpp"

namespace {

using velto::stt::detail::request_prints;
using velto::stt::detail::SecretPrints;
using velto::stt::detail::without_secrets;
using velto::stt::detail::without_user_info;

// A password of 230 characters, no 8 of them in a row repeated elsewhere.
std::string long_password() {
  std::string out = "s3cr";
  std::uint32_t x = 12345;
  while (out.size() < 230) {
    x = x * 1103515245u + 12345u;
    out.push_back("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[(x >> 16) % 62]);
  }
  return out;
}
const std::string kLongPassword = long_password();
const std::string kLongProxy = "http://alice7q:" + kLongPassword + "@proxy.test:99999";
// libcurl's text for it, cut at 255 bytes.
const std::string kLongCut = ("Unsupported proxy syntax in '" + kLongProxy).substr(0, 255);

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
                     "x ***@p.test:1 y ***@p.test:1"},
        // Copies of the proxy cut short inside the user info.
        UserInfoCase{"cut_at_256_bytes", kLongCut, kLongProxy, "Unsupported proxy syntax in 'http://***"},
        UserInfoCase{"cut_in_the_user", "Unsupported proxy syntax in 'http://ali", kLongProxy,
                     "Unsupported proxy syntax in 'http://***"},
        UserInfoCase{"cut_without_scheme", "bad proxy 'erin:pass w", "erin:pass word@p.test:1", "bad proxy '***"},
        UserInfoCase{"cut_in_the_host", "bad 'http://hal:x y@proxy.te", "http://hal:x y@proxy.test:3128",
                     "bad 'http://***@proxy.te"},
        UserInfoCase{"parts_after_eight", "x 'http://alice7q:s3crXYZ@other.test:1' y", kLongProxy,
                     "x 'http://***@other.test:1' y"},
        // Another URL that shares a letter or two with the proxy's user info.
        UserInfoCase{"other_url_kept", "fetching http://alpha.test/ failed", kLongProxy,
                     "fetching http://alpha.test/ failed"},
        UserInfoCase{"other_url_at_the_end", "to http://al", "http://bob:pw@p.test:1", "to http://al"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Secrets, AreHiddenLongestFirst) {
  const std::vector<std::string_view> secrets = {"sk-test-0123456789", "Bearer sk-test-0123456789", "short"};
  EXPECT_EQ(without_secrets("sent Authorization: Bearer sk-test-0123456789; key sk-test-0123456789.", secrets),
            "sent Authorization: ***; key ***.");
  // Too short to tell from any other word: left alone.
  EXPECT_EQ(without_secrets("a short text", secrets), "a short text");
  EXPECT_EQ(without_secrets("nothing here", secrets), "nothing here");
}

// A key with characters that read differently percent- or form-encoded.
constexpr std::string_view kKey = "sk-Ab/cd+ef gh=ij/KL";

struct FormCase {
  const char* name;
  std::string text;
  std::string expected;
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class KeyForms : public ::testing::TestWithParam<FormCase> {};

// The prints of an Authorization header "Token <key>" and of a URL that
// carries the key form-encoded in its "key" parameter; the key itself is
// gone before any text is masked.
TEST_P(KeyForms, AreHidden) {
  const FormCase& c = GetParam();
  std::shared_ptr<const SecretPrints> prints;
  {
    std::vector<velto::stt::HttpHeader> headers;
    headers.push_back({"Content-Type", velto::stt::SecretText(std::string("application/json"))});
    headers.push_back({"Authorization", velto::stt::SecretText::concat("Token ", kKey)});
    prints = request_prints(headers, "wss://h.test/x?alt=sse&key=sk-Ab%2Fcd%2Bef+gh%3Dij%2FKL#frag");
  }
  EXPECT_EQ(prints->mask(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyForms,
    ::testing::Values(
        FormCase{"raw", "400 bad key 'sk-Ab/cd+ef gh=ij/KL' given", "400 bad key '***' given"},
        FormCase{"header_whole", "echo: Authorization: Token sk-Ab/cd+ef gh=ij/KL\r\n", "echo: Authorization: ***\r\n"},
        FormCase{"percent_upper", "GET /x?key=sk-Ab%2Fcd%2Bef%20gh%3Dij%2FKL HTTP/1.1", "GET /x?key=*** HTTP/1.1"},
        FormCase{"percent_lower", "GET /x?key=sk-Ab%2fcd%2bef%20gh%3dij%2fKL&a=b", "GET /x?key=***&a=b"},
        FormCase{"form", "url /x?alt=sse&key=sk-Ab%2Fcd%2Bef+gh%3Dij%2FKL.", "url /x?alt=sse&key=***."},
        FormCase{"mixed", "key=sk-Ab/cd%2Bef+gh=ij%2fKL;", "key=***;"},
        FormCase{"every_byte_escaped", "k=%73%6B%2D%41%62%2F%63%64%2B%65%66%20%67%68%3D%69%6A%2F%4B%4C!", "k=***!"},
        FormCase{"json", R"({"error":"key sk-Ab\/cd+ef\u0020gh\u003dij/KL refused"})", R"({"error":"key *** refused"})"},
        FormCase{"json_of_a_url", R"({"url":"\/x?key=sk-Ab%2Fcd%2Bef+gh%3Dij%2FKL"})", R"({"url":"\/x?key=***"})"},
        FormCase{"twice_touching", "sk-Ab/cd+ef gh=ij/KLsk-Ab/cd+ef gh=ij/KL and sk-Ab/cd+ef gh=ij/KL",
                 "*** and ***"},
        FormCase{"near_miss_kept", "sk-Ab/cd+ef gh=ij/KM and sk-Ab/cd+ef%20gh=ij/K", "sk-Ab/cd+ef gh=ij/KM and sk-Ab/cd+ef%20gh=ij/K"},
        FormCase{"other_words_kept", "Content-Type: application/json; 100% sure+", "Content-Type: application/json; 100% sure+"},
        FormCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Prints, ComeFromCredentialHeadersAndParametersOnly) {
  std::vector<velto::stt::HttpHeader> headers;
  headers.push_back({"xi-api-key", velto::stt::SecretText(std::string("xi-key-0123456789"))});
  headers.push_back({"X-Request-Id", velto::stt::SecretText(std::string("request-0123456789"))});
  const auto prints =
      request_prints(headers, "wss://h.test/v1?model=model-0123456789&access_token=tok%2B0123456789&short=k");
  EXPECT_EQ(prints->mask("xi-key-0123456789 request-0123456789 model-0123456789 tok+0123456789 tok%2b0123456789"),
            "*** request-0123456789 model-0123456789 *** ***");
  // Nothing to hide: the text as it is.
  const auto none = request_prints({}, "https://h.test/v1?a=b");
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(none->mask("sk-Ab/cd+ef gh=ij/KL"), "sk-Ab/cd+ef gh=ij/KL");
}

TEST(Prints, HoldNoCopyOfTheSecret) {
  std::string key(kKey);
  SecretPrints prints;
  prints.add(key);
  const std::string text = "refused: " + key;
  std::fill(key.begin(), key.end(), 'x');  // the key is gone; its prints find it all the same
  EXPECT_EQ(prints.mask(text), "refused: ***");
  // Two sets of prints of one key differ (each its own salt and base), yet
  // both find it.
  SecretPrints other;
  other.add(text.substr(9));
  EXPECT_EQ(other.mask(text), "refused: ***");
  // Too short to tell from any other word.
  SecretPrints short_one;
  short_one.add("abc1234");
  EXPECT_TRUE(short_one.empty());
  EXPECT_EQ(short_one.mask("abc1234 abc1234"), "abc1234 abc1234");
}

TEST(Prints, FindKeysInLongTexts) {
  // A key at the very start, in the middle and at the very end of a long text.
  std::string text(std::string(kKey) + std::string(100000, 'a'));
  text += "%73k-Ab%2Fcd%2Bef+gh%3Dij%2FKL";
  text += std::string(100000, 'b');
  text += kKey;
  SecretPrints prints;
  prints.add(kKey);
  EXPECT_EQ(prints.mask(text), "***" + std::string(100000, 'a') + "***" + std::string(100000, 'b') + "***");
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
    for (std::size_t i = 0; i + 8 <= kLongPassword.size(); ++i) {
      EXPECT_EQ(text.find(kLongPassword.substr(i, 8)), std::string::npos) << text;
    }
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
                                   "'http://***@proxy.test:3128'"},
                      // libcurl cuts its text at 256 bytes, inside the password.
                      RejectedCase{"long_password", kLongProxy.c_str(), "'http://***"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
