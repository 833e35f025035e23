#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "velto/runtime/runtime.hpp"
#include "velto/stt-remote-core/http.hpp"
#include "velto/stt-remote-core/url.hpp"
#include "velto/stt-remote-core/wire_util.hpp"

namespace velto::stt {
namespace {

TEST(MultipartName, FromPathOrFormat) {
  using P = std::filesystem::path;
  EXPECT_EQ(multipart_filename_for(P("/data/clip.flac"), AudioFormat::encoded(AudioKind::mp3)), "clip.flac");
  EXPECT_EQ(multipart_filename_for(P("dir/clip.flac/"), AudioFormat::encoded(AudioKind::mp3)), "clip.flac");
  EXPECT_EQ(multipart_filename_for(std::nullopt, AudioFormat::pcm(16000, 1, SampleFormat::f32)), "audio.wav");
  EXPECT_EQ(multipart_filename_for(std::nullopt, AudioFormat::mulaw(8000)), "audio.raw");
  EXPECT_EQ(multipart_filename_for(P("a/.."), AudioFormat::encoded(AudioKind::ogg)), "audio.ogg");
  EXPECT_EQ(multipart_filename_for(P("/"), AudioFormat::encoded(AudioKind::aac)), "audio.aac");
  EXPECT_EQ(multipart_filename_for(P("a/\xFF.wav"), AudioFormat::encoded(AudioKind::wav)), "audio.wav");
}

TEST(Extension, LowerCasedAfterLastDot) {
  using P = std::filesystem::path;
  EXPECT_EQ(lower_extension(P("talk.M4A")), "m4a");
  EXPECT_EQ(lower_extension(P("a.b.MP3")), "mp3");
  EXPECT_EQ(lower_extension(P(".wav")), std::nullopt);
  EXPECT_EQ(lower_extension(P("noext")), std::nullopt);
  EXPECT_EQ(lower_extension(P("x/..")), std::nullopt);
}

TEST(Millis, TruncatesAndSaturates) {
  EXPECT_EQ(secs_to_ms(1.5f), 1500u);
  EXPECT_EQ(secs_to_ms(2.25f), 2250u);
  EXPECT_EQ(secs_to_ms(1.2345f), 1234u);
  EXPECT_EQ(secs_to_ms(-0.5f), 0u);
  EXPECT_EQ(secs_to_ms(std::numeric_limits<float>::quiet_NaN()), 0u);
  EXPECT_EQ(secs_to_ms(1e10f), 4294967295u);
}

TEST(RetryAfter, WholeSecondsOnly) {
  auto with = [](std::string v) {
    HttpResponse r;
    r.headers.emplace_back("retry-after", std::move(v));
    return retry_after_secs(r);
  };
  EXPECT_EQ(with("7"), 7u);
  EXPECT_EQ(with("+2"), 2u);
  EXPECT_EQ(with("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "1.5", "Wed, 21 Oct 2015 07:28:00 GMT", "18446744073709551616", "++1", "1 "}) {
    EXPECT_EQ(with(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(retry_after_secs(HttpResponse{}), std::nullopt);
  EXPECT_EQ(secs_to_ms_saturating(7), 7000u);
  EXPECT_EQ(secs_to_ms_saturating(UINT64_MAX / 1000 + 1), UINT64_MAX);
}

TEST(StatusError, ByStatus) {
  auto reply = [](std::uint16_t status, std::optional<std::string> retry_after = std::nullopt) {
    HttpResponse r;
    r.status = status;
    if (retry_after) r.headers.emplace_back("retry-after", *retry_after);
    return r;
  };
  EXPECT_EQ(reply_status_error(reply(401), "no"), SttError::authentication());
  EXPECT_EQ(reply_status_error(reply(403), "no"), SttError::authentication());
  EXPECT_EQ(reply_status_error(reply(429), "slow"), SttError::rate_limited(1000));
  EXPECT_EQ(reply_status_error(reply(429, "2"), "slow"), SttError::rate_limited(2000));
  EXPECT_EQ(reply_status_error(reply(429, "Wed, 21 Oct 2015 07:28:00 GMT"), ""), SttError::rate_limited(1000));
  EXPECT_EQ(reply_status_error(reply(500), "boom"), SttError::backend_rejected(500, "boom"));
  EXPECT_EQ(reply_status_error(reply(400, "5"), "bad"), SttError::backend_rejected(400, "bad"));
}

TEST(LossyUtf8, ReplacesInvalidSequences) {
  EXPECT_EQ(lossy_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // a truncated sequence is one replacement
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

// Unreserved characters are never escaped; everything else is, and so are
// the dots of a segment that would otherwise move along the path.
TEST(Url, SegmentEscapesOutsideTheUnreservedSet) {
  const std::pair<const char*, const char*> cases[] = {
      {"5f3c.9", "5f3c.9"},
      {"aZ09-._~", "aZ09-._~"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {".a", ".a"},
      {"a/b", "a%2Fb"},
      {"%", "%25"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [segment, encoded] : cases) {
    auto url = builtin_url("https://h/v2/transcript/");
    append_path_segment(url, segment);
    EXPECT_EQ(url.buffer(), std::string("https://h/v2/transcript/") + encoded) << segment;
  }
}

TEST(Url, JoinSegmentAndQuery) {
  const auto base = builtin_url("https://api.example.com/v2/");
  EXPECT_EQ(join_url(base, "upload")->buffer(), "https://api.example.com/v2/upload");
  EXPECT_EQ(join_url(builtin_url("https://api.example.com/v2"), "upload")->buffer(),
            "https://api.example.com/upload");
  auto poll = *join_url(base, "transcript/");
  append_path_segment(poll, "../a/b?c#d e");
  EXPECT_EQ(poll.buffer(), "https://api.example.com/v2/transcript/..%2Fa%2Fb%3Fc%23d%20e");
  auto listen = builtin_url("https://h/v1/listen?x=1");
  append_query_pairs(listen, {{"model", "nova 3"}, {"k&", "a=b/é"}});
  EXPECT_EQ(listen.buffer(), "https://h/v1/listen?x=1&model=nova+3&k%26=a%3Db%2F%C3%A9");
}

// A header value with a line break is refused before anything is sent: the
// URL points at a port nobody listens on, so a send would fail differently.
TEST(HttpClient, RefusesControlCharactersInHeaders) {
  auto client = build_http_client({});
  ASSERT_TRUE(client);
  for (const char* value : {"Token abc\r\nX-Injected: 1", "Bearer k\n", "a\x7F"}) {
    HttpRequest request;
    request.url = "http://127.0.0.1:9/";
    request.headers.push_back({"Authorization", SecretText(std::string(value))});
    HttpResult r = rt::block_on(client->send(std::move(request)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "header `authorization` holds a control character");
    EXPECT_EQ(r.error().find("abc"), std::string::npos);
  }
}

TEST(HttpClient, ConnectionRefusedIsAnError) {
  auto client = build_http_client({.connect_timeout_secs = 5});
  ASSERT_TRUE(client);
  HttpRequest request;
  request.url = "http://127.0.0.1:9/";
  request.headers.push_back({"Authorization", SecretText(std::string("Bearer ok\tvalue"))});
  HttpResult r = rt::block_on(client->send(std::move(request)));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace velto::stt
