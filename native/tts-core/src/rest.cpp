#include "velto/tts-core/rest.hpp"

#include <boost/url/parse.hpp>

#include <cstring>

#include "velto/stt-remote-core/url.hpp"

namespace velto::tts {

namespace asio = boost::asio;

Result<boost::urls::url> join_reference(const boost::urls::url& base, std::string_view reference) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(reference.size());
  auto hex = [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  };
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
  return stt::join_url(base, encoded);
}

SttError refusal_without_retry_after(std::uint16_t status, std::string text) {
  if (status == 401 || status == 403) return SttError::authentication();
  if (status == 429) return SttError::rate_limited(1000);
  return SttError::backend_rejected(status, std::move(text));
}

asio::awaitable<Result<stt::SharedBytes>> post_for_audio(stt::HttpClient client, stt::HttpRequest request,
                                                         AudioPost how) {
  stt::HttpResult reply = co_await client.send(std::move(request));
  if (!reply) co_return std::unexpected(SttError::transport(how.send_prefix + reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    std::string text = reply->body_error ? std::string() : stt::lossy_utf8(reply->body);
    if (how.honour_retry_after) co_return std::unexpected(stt::reply_status_error(*reply, std::move(text)));
    co_return std::unexpected(refusal_without_retry_after(reply->status, std::move(text)));
  }
  if (reply->body_error) co_return std::unexpected(SttError::transport(how.body_prefix + *reply->body_error));
  const auto* data = reinterpret_cast<const std::uint8_t*>(reply->body.data());
  co_return stt::SharedBytes(std::vector<std::uint8_t>(data, data + reply->body.size()));
}

asio::awaitable<std::string> read_body_text(stt::HttpBodyReader body) {
  const std::size_t bound = stt::HttpClientLimits{}.max_body_bytes;
  std::string raw;
  for (;;) {
    stt::BodyPiece piece = co_await body.next();
    if (piece.kind == stt::BodyPiece::Kind::end) break;
    if (piece.kind == stt::BodyPiece::Kind::error || piece.data.size() > bound - std::min(bound, raw.size())) {
      co_return std::string();
    }
    raw.append(reinterpret_cast<const char*>(piece.data.data()), piece.data.size());
  }
  co_return stt::lossy_utf8(raw);
}

}  // namespace velto::tts
