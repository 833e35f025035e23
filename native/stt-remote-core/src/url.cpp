/*
 * Builds request URLs with Boost.URL: fixed URLs parse or throw, references resolve against a
 * base, and path segments and query pairs are appended after escaping each byte by hand with the
 * shared hex table.
 */
#include "velto/stt-remote-core/url.hpp"

#include <boost/url/parse.hpp>

#include <stdexcept>

namespace velto::stt {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void percent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

bool alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// application/x-www-form-urlencoded byte serialisation.
void form_encode(std::string& out, std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Form encoding keeps letters, digits and *-._, turns a space into '+', and percent-encodes
    // every other byte, e.g. '&' becomes %26 and a UTF-8 byte 0xC3 becomes %C3.
    if (alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      percent(out, c);
    }
  }
}

}  // namespace

boost::urls::url builtin_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  // Throws logic_error rather than returning a Result, unlike join_url.
  if (!parsed) throw std::logic_error("bad built-in URL");
  return boost::urls::url(*parsed);
}

Result<boost::urls::url> join_url(const boost::urls::url& base, std::string_view reference) {
  auto ref = boost::urls::parse_uri_reference(reference);
  if (!ref) return std::unexpected(SttError::internal("join URL: " + ref.error().message()));
  boost::urls::url out;
  if (auto r = boost::urls::resolve(base, *ref, out); !r) {
    return std::unexpected(SttError::internal("join URL: " + r.error().message()));
  }
  return out;
}

void append_path_segment(boost::urls::url& url, std::string_view segment) {
  std::string path(url.encoded_path());
  // One separator before the new segment: "/a" and "/a/" both give "/a/seg", an empty path "/seg".
  if (path.empty() || path.back() != '/') path.push_back('/');
  // Unreserved characters stay as they are, except the dots of a "." or ".."
  // segment, which would move along the path instead of naming a segment.
  const bool dots = segment == "." || segment == "..";
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (alnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !dots)) {
      path.push_back(ch);
    } else {
      // Dots of a "." or ".." segment come out as %2E, so ".." becomes "%2E%2E".
      percent(path, c);
    }
  }
  url.set_encoded_path(path);
}

void append_query_pairs(boost::urls::url& url,
                        const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return;
  std::string query;
  // The existing query is kept as already encoded and new pairs follow after '&', e.g. "a=1" plus
  // (b, "x y") gives "a=1&b=x+y".
  if (url.has_query()) query = url.encoded_query();
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) query.push_back('&');
    form_encode(query, key);
    query.push_back('=');
    form_encode(query, value);
  }
  url.set_encoded_query(query);
}

}  // namespace velto::stt
