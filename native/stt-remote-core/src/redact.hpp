#pragma once
// Keeping credentials out of error texts. libcurl quotes a proxy it rejects
// as it was given, user and password included (cut short at 256 bytes), any
// text may name a URL with user info, and a service may repeat the request
// it refuses (its headers, its URL) in an error body or in the reason phrase
// of a refused WebSocket upgrade; an error text ends up in logs and
// tracebacks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velto/stt-remote-core/http.hpp"

namespace velto::stt::detail {

// `text` with the user info of every URL in it (the `user[:password]`
// before the last '@' of its authority) replaced by "***", so that
// `http://user:pw@proxy:3128` reads `http://***@proxy:3128`. `proxy`, the
// proxy the transfer was given (with or without a scheme), is replaced
// wherever it appears by the same form: as written it may hold what a URL
// cannot (blanks, quotes, a raw '/' or '@'), which the general rule would
// not read as user info. A copy of the proxy cut short inside its user info
// (libcurl cuts its texts at 256 bytes) loses what it shows of the user
// info too: from the user info's start to the end of the cut copy (or to
// where the copy parts from the proxy, once it has run at least 8
// characters into the user info). The rest of the text is kept as it is.
std::string without_user_info(std::string_view text, std::string_view proxy = {});

// `text` with every occurrence of each of `secrets` (those of a useful
// length; shorter ones could be any word) replaced by "***", in the forms
// SecretPrints::mask finds.
std::string without_secrets(std::string_view text, std::span<const std::string_view> secrets);

// Whether a header or a URL query parameter of this name carries a
// credential: Authorization and Proxy-Authorization, and any name holding
// "key", "token" or "secret" (letter case aside).
bool credential_name(std::string_view name);

// Fingerprints of secrets, to find them in texts made after the secrets
// themselves are gone: for each, its length, a rolling hash and a salted
// SHA-256 digest (the salt and the rolling hash's base drawn at random for
// each set). Neither gives the secret back. Secrets shorter than 8
// characters are left out (they could be any word).
class SecretPrints {
 public:
  static constexpr std::size_t kShortest = 8;

  SecretPrints();

  // Adds the print of `secret`, unless it is too short or already held.
  void add(std::string_view secret);
  bool empty() const noexcept { return prints_.empty(); }

  // `text` with every stretch that reads as one of the secrets replaced by
  // "***": as written, percent-decoded (hex digits of either case),
  // form-decoded ('+' for a blank as well), or as the content of a JSON
  // string (backslash escapes), and those two decodings after the JSON one.
  // Overlapping and adjacent stretches go as one. Throws only for want of
  // memory.
  std::string mask(std::string_view text) const;

 private:
  struct Print {
    std::size_t length = 0;
    std::uint64_t rolling = 0;
    std::array<unsigned char, 32> digest{};
  };
  struct View;

  std::uint64_t rolling(std::string_view window) const noexcept;
  // False when the digest cannot be made (no memory): the caller then takes
  // the window for a match.
  bool digest(std::string_view window, std::array<unsigned char, 32>& out) const noexcept;
  void find(const View& view, std::vector<std::pair<std::size_t, std::size_t>>& hits) const;

  std::array<unsigned char, 16> salt_{};
  std::uint64_t base_ = 0;
  std::vector<Print> prints_;
};

// The prints of what a request carries that a service may repeat: the
// values of its credential headers (whole, and past their first blank: the
// key of "Bearer <key>" or "Token <key>"), and the values of the credential
// parameters ("key", ...) of its URL's query, decoded (form decoding, and
// percent decoding alone where that differs).
std::shared_ptr<const SecretPrints> request_prints(std::span<const HttpHeader> headers, std::string_view url);

// Zeroes every byte of `text` (its spare capacity too) and empties it: a
// text that may hold a key a service repeated, before it is released.
void wipe_text(std::string& text) noexcept;

// `prints->mask(text)`, or `text` as it is without prints; for want of
// memory the text is dropped for `fallback` (never shown unmasked; keep it
// under 16 characters, which need no allocation).
std::string masked_text(const SecretPrints* prints, std::string_view text, std::string_view fallback);

}  // namespace velto::stt::detail
