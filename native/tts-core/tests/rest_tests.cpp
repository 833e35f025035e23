// Joining relative references onto a backend's base URL.
#include <gtest/gtest.h>

#include "velto/stt-remote-core/url.hpp"
#include "velto/tts-core/rest.hpp"

namespace velto::tts {
namespace {

// One table row: the base URL text, the relative reference joined onto it, and the exact URL text
// expected.
struct Join {
  const char* base;
  const char* reference;
  const char* expected;
};

class JoinReference : public ::testing::TestWithParam<Join> {};

TEST_P(JoinReference, Joins) {
  const Join& c = GetParam();
  // `join_reference` returns a value-or-error; on failure the assertion prints the error's text,
  // so a failing row shows its reason.
  auto joined = join_reference(stt::builtin_url(c.base), c.reference);
  ASSERT_TRUE(joined) << joined.error().to_string();
  EXPECT_EQ(std::string(joined->buffer()), c.expected);
}

// The rows show the rules. With a trailing slash the base's last segment stays; without one, "v1"
// is replaced. The base's query and fragment are dropped, while the reference's query is kept.
// Spaces, a lone '%' and non-ASCII bytes are percent-encoded, but an existing "%2F" is left as is.
// ".." removes the segment before it. The reference's fragment is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinReference,
    ::testing::Values(Join{"https://h/v1/", "audio/speech", "https://h/v1/audio/speech"},
                      Join{"https://h/v1", "audio/speech", "https://h/audio/speech"},
                      Join{"https://h", "audio/speech", "https://h/audio/speech"},
                      Join{"https://h/v1/?k=1#f", "audio/speech", "https://h/v1/audio/speech"},
                      Join{"https://h/v1/", "text-to-speech/a/b/stream", "https://h/v1/text-to-speech/a/b/stream"},
                      Join{"https://h/v1/", "text-to-speech/v?x=1", "https://h/v1/text-to-speech/v?x=1"},
                      Join{"https://h/v1/", "text-to-speech/a%2Fb", "https://h/v1/text-to-speech/a%2Fb"},
                      Join{"https://h/v1/", "text-to-speech/my voice", "https://h/v1/text-to-speech/my%20voice"},
                      Join{"https://h/v1/", "text-to-speech/50%", "https://h/v1/text-to-speech/50%25"},
                      Join{"https://h/v1/", "text-to-speech/é", "https://h/v1/text-to-speech/%C3%A9"},
                      Join{"https://h/v1/", "text-to-speech/../x", "https://h/v1/x"},
                      Join{"https://h/v1/", "text-to-speech/v#frag", "https://h/v1/text-to-speech/v"}));

}  // namespace
}  // namespace velto::tts
