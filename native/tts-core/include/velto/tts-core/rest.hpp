#pragma once
// Pieces shared by the REST synthesis backends: URL joins, the one POST that
// brings back encoded audio, and the replies that refuse a request.
#include <boost/url/url.hpp>

#include <string>
#include <string_view>

#include "velto/stt-remote-core/http.hpp"
#include "velto/tts-core/text_to_speech.hpp"

namespace velto::tts {

// `reference` resolved against `base` by the URL rules for relative
// references. Characters a URL cannot hold as they are (blanks, controls,
// non-ASCII, '"', '<', '>', '\', '^', '`', '{', '|', '}', a '%' that starts
// no escape) are percent-encoded
// first, as a browser would; everything else keeps its meaning, so a '/' adds
// a path segment and a '?' starts the query. SttError::Internal
// "join URL: {}" when the result is not a URL.
Result<boost::urls::url> join_reference(const boost::urls::url& base, std::string_view reference);

// What a reply outside 200 to 299 means, once its body text is known: 401
// and 403 SttError::Authentication, 429 SttError::RateLimited for 1000 ms
// (no header consulted), any other status SttError::BackendRejected.
SttError refusal_without_retry_after(std::uint16_t status, std::string text);

struct AudioPost {
  std::string send_prefix;  // a request that failed before a head, e.g. "openai POST: "
  std::string body_prefix;  // a successful head whose body failed
  // A 429 reply waits for the Retry-After header's seconds (1000 ms without
  // one); otherwise 1000 ms whatever the headers say.
  bool honour_retry_after = true;
};

// One POST whose successful reply is the audio: its body, as received.
boost::asio::awaitable<Result<stt::SharedBytes>> post_for_audio(stt::HttpClient client, stt::HttpRequest request,
                                                               AudioPost how);

// The whole body of a streamed reply as text (invalid UTF-8 replaced), with
// what the request carried of a key hidden (see HttpBodyReader::masked); a
// body that cannot be read, or holds more than the one-request bound, counts
// as empty.
boost::asio::awaitable<std::string> read_body_text(stt::HttpBodyReader body);

}  // namespace velto::tts
