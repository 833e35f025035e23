/*
 * Helpers for backends that talk plain HTTP. They merge a relative reference into a base URL while
 * keeping its percent escapes, fetch a whole reply body as audio bytes, and read a refused
 * streamed reply as masked text. A refused status becomes an SttError through
 * stt::reply_status_error when the caller's AudioPost asks for Retry-After to be honoured, and
 * through refusal_without_retry_after otherwise.
 */
#include "velto/tts-core/rest.hpp"

#include <boost/url/parse.hpp>

#include <cstring>
#include <optional>
#include <vector>

#include "velto/stt-remote-core/url.hpp"

namespace velto::tts {

namespace asio = boost::asio;

namespace {

// The path with its "." and ".." segments applied, as a relative reference
// is merged into a base.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 1;  // past the leading '/'
  for (;;) {
    const std::size_t slash = path.find('/', i);
    const std::string_view segment = path.substr(i, slash == std::string_view::npos ? path.npos : slash - i);
    const bool last = slash == std::string_view::npos;
    // A ".." above the root is simply dropped, so "/../x" gives "/x".
    if (segment == "..") {
      if (!out.empty()) out.pop_back();
      // A trailing ".." or "." leaves an empty last segment, which keeps the trailing slash:
      // "/a/b/.." gives "/a/".
      if (last) out.emplace_back();
    } else if (segment == ".") {
      if (last) out.emplace_back();
    } else {
      out.push_back(segment);
    }
    if (last) break;
    i = slash + 1;
  }
  std::string joined;
  for (const auto& segment : out) {
    joined.push_back('/');
    joined.append(segment);
  }
  return joined.empty() ? "/" : joined;
}

}  // namespace

Result<boost::urls::url> join_reference(const boost::urls::url& base, std::string_view reference) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(reference.size());
  auto hex = [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  };
  // Encoding comes first, so a space becomes "%20" and "50%" becomes "50%25", while a valid escape
  // such as "%2F" passes through unchanged.
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const char ch = reference[i];
    const auto c = static_cast<unsigned char>(ch);
    // A '%' that starts no escape stands for itself.
    const bool lone_percent =
        ch == '%' && (i + 2 >= reference.size() || !hex(reference[i + 1]) || !hex(reference[i + 2]));
    if (c <= 0x20 || c >= 0x7F || lone_percent || std::strchr("\"<>\\^`{|}", ch) != nullptr) {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0xF]);
    } else {
      encoded.push_back(ch);
    }
  }
  // The references joined here are relative paths, possibly followed by a
  // query (and a fragment, which a request never carries). They are merged
  // by hand: escapes in them stay as written (a general resolver may decode
  // "%2F" into a '/', which would change the path).
  std::string_view ref = encoded;
  // Everything from '#' onward is discarded before the path and query are split.
  ref = ref.substr(0, ref.find('#'));
  const std::size_t question = ref.find('?');
  const std::string_view ref_path = ref.substr(0, question);
  std::optional<std::string_view> ref_query;
  if (question != std::string_view::npos) ref_query = ref.substr(question + 1);
  // A leading '/' makes the reference non-relative, and so does a ':' in its first segment, which
  // could read as a scheme; either case is refused.
  if (ref_path.starts_with('/') || ref_path.substr(0, ref_path.find('/')).find(':') != std::string_view::npos) {
    return std::unexpected(SttError::internal("join URL: not a relative path"));
  }
  // Exceptions thrown while editing the URL come back as internal errors instead of propagating.
  try {
    boost::urls::url out = base;
    out.remove_fragment();
    if (!ref_path.empty()) {
      std::string path(base.encoded_path());
      const std::size_t last_slash = path.rfind('/');
      // The reference replaces whatever follows the base's last '/': base path "/v1/voices/abc"
      // with "stream" becomes "/v1/voices/stream". A base with no '/' at all starts from "/".
      path = last_slash == std::string::npos ? std::string("/") : path.substr(0, last_slash + 1);
      path.append(ref_path);
      out.set_encoded_path(remove_dot_segments(path));
      // A new path without its own query drops the base's query. An empty reference path keeps the
      // base path, and if a query is given only the query is replaced.
      if (!ref_query) out.remove_query();
    }
    if (ref_query) out.set_encoded_query(*ref_query);
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(SttError::internal(std::string("join URL: ") + e.what()));
  }
}

SttError refusal_without_retry_after(std::uint16_t status, std::string text) {
  if (status == 401 || status == 403) return SttError::authentication();
  // No Retry-After is read here, so a 429 always gets the fixed 1000.
  if (status == 429) return SttError::rate_limited(1000);
  return SttError::backend_rejected(status, std::move(text));
}

asio::awaitable<Result<stt::SharedBytes>> post_for_audio(stt::HttpClient client, stt::HttpRequest request,
                                                         AudioPost how) {
  stt::HttpResult reply = co_await client.send(std::move(request));
  if (!reply) co_return std::unexpected(SttError::transport(how.send_prefix + reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    // The body is kept as error text only when it arrived whole; a body error leaves the text
    // empty.
    std::string text = reply->body_error ? std::string() : stt::lossy_utf8(reply->body);
    if (how.honour_retry_after) co_return std::unexpected(stt::reply_status_error(*reply, std::move(text)));
    co_return std::unexpected(refusal_without_retry_after(reply->status, std::move(text)));
  }
  // A success status whose body failed is a transport error, never partial audio.
  if (reply->body_error) co_return std::unexpected(SttError::transport(how.body_prefix + *reply->body_error));
  const auto* data = reinterpret_cast<const std::uint8_t*>(reply->body.data());
  co_return stt::SharedBytes(std::vector<std::uint8_t>(data, data + reply->body.size()));
}

asio::awaitable<std::string> read_body_text(stt::HttpBodyReader body) {
  // The cap is the default client limit, whatever limits the client itself was built with.
  const std::size_t bound = stt::HttpClientLimits{}.max_body_bytes;
  std::string raw;
  for (;;) {
    stt::BodyPiece piece = co_await body.next();
    if (piece.kind == stt::BodyPiece::Kind::end) break;
    // The right side is the room left under the cap, clamped so the subtraction cannot wrap below
    // zero. A read error or a piece that would overflow the cap yields an empty string rather than
    // a partial body.
    if (piece.kind == stt::BodyPiece::Kind::error || piece.data.size() > bound - std::min(bound, raw.size())) {
      co_return std::string();
    }
    raw.append(reinterpret_cast<const char*>(piece.data.data()), piece.data.size());
  }
  // A refusal may repeat the request, key and all.
  co_return body.masked(stt::lossy_utf8(raw));
}

}  // namespace velto::tts
