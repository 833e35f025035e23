#include "redact.hpp"

#include "velto/json/utf8.hpp"
#include "velto/runtime/fork_lock.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string.h>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace velto::stt::detail {
namespace {

constexpr std::string_view kHidden = "***";

// Where a URL ends in running text: at a blank or control character, or a
// quote or angle bracket around it.
bool ends_url(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c <= 0x20 || c == 0x7F || ch == '"' || ch == '\'' || ch == '`' || ch == '<' || ch == '>';
}

// The user info of a proxy as the transfer was given it: from after its
// "scheme://" (or its start, without a scheme) to its last '@'.
std::optional<std::pair<std::size_t, std::size_t>> proxy_user_info(std::string_view proxy) {
  const std::size_t sep = proxy.find("://");
  const std::size_t begin = sep == std::string_view::npos ? 0 : sep + 3;
  const std::size_t at = proxy.rfind('@');
  if (at == std::string_view::npos || at <= begin) return std::nullopt;
  return std::pair{begin, at};
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  for (std::size_t hit; (hit = text.find(from, i)) != std::string_view::npos; i = hit + from.size()) {
    out.append(text, i, hit - i);
    out.append(to);
  }
  out.append(text.substr(i));
  return out;
}

// Copies of `proxy` cut short inside its user info [begin, end): each copy
// that runs into the user info and either ends the text (cut there) or runs
// at least kShortest characters into it loses the part of the user info it
// shows, up to where it parts from the proxy.
std::string hide_cut_proxy(std::string_view text, std::string_view proxy, std::size_t begin, std::size_t end) {
  const std::string_view lead = proxy.substr(0, begin + 1);  // the scheme and the user info's first character
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;     // text[..i) is in `out`
  std::size_t from = 0;  // where the next search starts
  for (std::size_t hit; (hit = text.find(lead, from)) != std::string_view::npos;) {
    std::size_t n = lead.size();
    while (hit + n < text.size() && n < proxy.size() && text[hit + n] == proxy[n]) ++n;
    const bool cut = hit + n == text.size();
    if (cut || n - begin >= SecretPrints::kShortest) {
      const std::size_t stop = hit + std::min(n, end);
      out.append(text, i, hit + begin - i);
      out.append(kHidden);
      i = stop;
      from = stop;
    } else {
      from = hit + 1;
    }
  }
  out.append(text.substr(i));
  return out;
}

// The general rule: after each "://", the authority runs to the first '/',
// '?' or '#' (or the URL's end); what comes before its last '@' is user info.
std::string hide_url_user_info(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;  // text[..i) is in `out`
  for (std::size_t sep; (sep = text.find("://", i)) != std::string_view::npos;) {
    const std::size_t begin = sep + 3;
    std::size_t end = begin;
    while (end < text.size() && !ends_url(text[end]) && text[end] != '/' && text[end] != '?' && text[end] != '#')
      ++end;
    const std::size_t at = text.substr(begin, end - begin).rfind('@');
    out.append(text, i, begin - i);
    if (at != std::string_view::npos && at > 0) {
      out.append(kHidden);
      i = begin + at;  // from the '@' on
    } else {
      i = begin;
    }
  }
  out.append(text.substr(i));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- decoded views of a text ----

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Four hex digits at text[i..), or -1.
long hex4(std::string_view text, std::size_t i) {
  if (i + 4 > text.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = hex_value(text[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

enum class Decoding { percent, form, json };

}  // namespace

void wipe_text(std::string& text) noexcept {
  text.resize(text.capacity());  // no allocation: the spare bytes are zeroed too
  explicit_bzero(text.data(), text.size());
  text.clear();
}

// A text as one decoding reads it, with the way back to the text it was
// decoded from: each escape decoded is recorded (where its bytes start in
// each, and how long it is in each); the bytes between escapes are copied.
struct SecretPrints::View {
  struct Escape {
    std::size_t at = 0;       // in `text`
    std::size_t length = 0;   // in `text`
    std::size_t from = 0;     // in the parent
    std::size_t from_length = 0;
  };
  std::string_view source;       // the original text (no parent)
  std::string owned;             // the decoded text (with a parent)
  std::vector<Escape> escapes;  // in order
  const View* parent = nullptr;

  std::string_view text() const noexcept { return parent ? std::string_view(owned) : source; }

  View() = default;
  View(View&&) = default;
  View& operator=(View&&) = delete;
  // A decoded text may hold a key the service repeated: zeroed when it goes.
  ~View() { wipe_text(owned); }

  // Where the byte at `i` of this view starts (`end`: where the byte before
  // it ends) in the parent.
  std::size_t to_parent(std::size_t i, bool end) const {
    auto it = std::upper_bound(escapes.begin(), escapes.end(), i,
                               [](std::size_t v, const Escape& e) { return v < e.at; });
    if (it == escapes.begin()) return i;
    const Escape& e = *std::prev(it);
    if (i < e.at + e.length || (end && i == e.at + e.length)) return end && i > e.at ? e.from + e.from_length : e.from;
    return e.from + e.from_length + (i - e.at - e.length);
  }

  // The same in the original text.
  std::size_t to_text(std::size_t i, bool end) const {
    const View* v = this;
    while (v->parent) {
      i = v->to_parent(i, end);
      v = v->parent;
    }
    return i;
  }

  // This view decoded once more; nothing when no escape of that kind is in it.
  std::optional<View> decoded(Decoding how) const {
    const std::string_view text = this->text();
    std::optional<View> out;
    std::size_t copied = 0;  // text[..copied) is accounted for
    auto start = [&] {
      if (out) return;
      out.emplace();
      out->parent = this;
      out->owned.reserve(text.size());
    };
    auto escape = [&](std::size_t at, std::size_t length, auto&& emit) {
      start();
      out->owned.append(text, copied, at - copied);
      const std::size_t before = out->owned.size();
      emit(out->owned);
      out->escapes.push_back({before, out->owned.size() - before, at, length});
      copied = at + length;
    };
    if (how == Decoding::form && text.find('+') == std::string_view::npos) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char ch = text[i];
      if (how != Decoding::json && ch == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
          hex_value(text[i + 2]) >= 0) {
        const char byte = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
        escape(i, 3, [byte](std::string& o) { o.push_back(byte); });
        i += 2;
      } else if (how == Decoding::form && ch == '+') {
        escape(i, 1, [](std::string& o) { o.push_back(' '); });
      } else if (how == Decoding::json && ch == '\\' && i + 1 < text.size()) {
        const char next = text[i + 1];
        char simple = 0;
        switch (next) {
          case '"': simple = '"'; break;
          case '\\': simple = '\\'; break;
          case '/': simple = '/'; break;
          case 'b': simple = '\b'; break;
          case 'f': simple = '\f'; break;
          case 'n': simple = '\n'; break;
          case 'r': simple = '\r'; break;
          case 't': simple = '\t'; break;
          default: break;
        }
        if (simple != 0) {
          escape(i, 2, [simple](std::string& o) { o.push_back(simple); });
          ++i;
          continue;
        }
        if (next != 'u') continue;
        const long unit = hex4(text, i + 2);
        if (unit < 0) continue;
        std::uint32_t cp = static_cast<std::uint32_t>(unit);
        std::size_t length = 6;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
          const long low = hex4(text, i + 8);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            length = 12;
          }
        }
        escape(i, length, [cp](std::string& o) { json::append_utf8(o, cp); });
        i += length - 1;
      }
    }
    if (!out) return std::nullopt;
    out->owned.append(text.substr(copied));
    return out;
  }
};

namespace {

constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;

std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  std::uint64_t r = static_cast<std::uint64_t>(p & kModulus) + static_cast<std::uint64_t>(p >> 61);
  if (r >= kModulus) r -= kModulus;
  return r;
}

std::uint64_t add_mod(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = a + b;
  if (r >= kModulus) r -= kModulus;
  return r;
}

// Random bytes straight from the kernel (no library state, no lock a fork
// could leave held), else from the standard library's device.
void random_bytes(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got == n) return;
  std::random_device device;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(device());
}

// Held over each digest: OpenSSL's first digest loads its provider, and
// every one looks its implementation up, under OpenSSL's own locks; a fork
// waits for a digest under way, so a child made by fork never inherits one
// of those locks held by a thread it does not have.
rt::ForkLock g_digest_lock;

}  // namespace

SecretPrints::SecretPrints() {
  random_bytes(salt_.data(), salt_.size());
  unsigned char b[8];
  random_bytes(b, sizeof b);
  std::uint64_t base = 0;
  std::memcpy(&base, b, sizeof base);
  base_ = 256 + base % (kModulus - 512);  // above every byte value
}

std::uint64_t SecretPrints::rolling(std::string_view window) const noexcept {
  std::uint64_t h = 0;
  for (char ch : window) h = add_mod(mul_mod(h, base_), static_cast<unsigned char>(ch));
  return h;
}

bool SecretPrints::digest(std::string_view window, std::array<unsigned char, 32>& out) const noexcept {
  std::lock_guard lock(g_digest_lock);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  unsigned int size = 0;
  const bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, salt_.data(), salt_.size()) == 1 &&
                  EVP_DigestUpdate(ctx, window.data(), window.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out.data(), &size) == 1 && size == out.size();
  EVP_MD_CTX_free(ctx);
  return ok;
}

void SecretPrints::add(std::string_view secret) {
  if (secret.size() < kShortest) return;
  Print p;
  p.length = secret.size();
  p.rolling = rolling(secret);
  // Without a digest the print would match any window of the same rolling
  // hash; such a print is not kept (only a want of memory makes one).
  if (!digest(secret, p.digest)) return;
  for (const Print& q : prints_) {
    if (q.length == p.length && q.rolling == p.rolling && q.digest == p.digest) return;
  }
  prints_.push_back(p);
}

// Every window of the view that matches a print, as a stretch [begin, end)
// of the original text.
void SecretPrints::find(const View& view, std::vector<std::pair<std::size_t, std::size_t>>& hits) const {
  const std::string_view text = view.text();
  std::vector<std::size_t> lengths;
  for (const Print& p : prints_) {
    if (p.length <= text.size() && std::ranges::find(lengths, p.length) == lengths.end()) lengths.push_back(p.length);
  }
  for (const std::size_t length : lengths) {
    // base^(length-1): what the window's first byte weighs.
    std::uint64_t top = 1;
    for (std::size_t k = 1; k < length; ++k) top = mul_mod(top, base_);
    std::uint64_t h = rolling(text.substr(0, length));
    for (std::size_t i = 0;; ++i) {
      bool confirmed = false;
      bool digested = false;
      std::array<unsigned char, 32> d{};
      for (const Print& p : prints_) {
        if (p.length != length || p.rolling != h) continue;
        if (!digested) {
          digested = true;
          // A digest that cannot be made: the window is taken for the secret.
          if (!digest(text.substr(i, length), d)) {
            confirmed = true;
            break;
          }
        }
        if (d == p.digest) {
          confirmed = true;
          break;
        }
      }
      if (confirmed) hits.emplace_back(view.to_text(i, false), view.to_text(i + length, true));
      if (i + length >= text.size()) break;
      const std::uint64_t out = mul_mod(static_cast<unsigned char>(text[i]), top);
      h = add_mod(mul_mod(add_mod(h, kModulus - out), base_), static_cast<unsigned char>(text[i + length]));
    }
  }
}

std::string SecretPrints::mask(std::string_view text) const {
  if (prints_.empty() || text.size() < kShortest) return std::string(text);
  std::vector<std::pair<std::size_t, std::size_t>> hits;
  View raw;
  raw.source = text;
  find(raw, hits);
  auto decoded_find = [&](const View& from) {
    for (Decoding how : {Decoding::percent, Decoding::form}) {
      if (auto view = from.decoded(how)) find(*view, hits);
    }
  };
  decoded_find(raw);
  if (auto json = raw.decoded(Decoding::json)) {
    find(*json, hits);
    decoded_find(*json);
  }
  if (hits.empty()) return std::string(text);
  std::ranges::sort(hits);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;  // text[..i) is in `out` or hidden
  for (std::size_t k = 0; k < hits.size();) {
    const std::size_t begin = std::max(hits[k].first, i);
    std::size_t end = hits[k].second;
    // Stretches that overlap or touch go as one.
    for (++k; k < hits.size() && hits[k].first <= end; ++k) end = std::max(end, hits[k].second);
    if (end <= begin) continue;
    out.append(text, i, begin - i);
    out.append(kHidden);
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

std::string without_user_info(std::string_view text, std::string_view proxy) {
  if (auto info = proxy_user_info(proxy)) {
    std::string hidden(proxy.substr(0, info->first));
    hidden.append(kHidden);
    hidden.append(proxy.substr(info->second));
    const std::string whole = replace_all(text, proxy, hidden);
    return hide_url_user_info(hide_cut_proxy(whole, proxy, info->first, info->second));
  }
  return hide_url_user_info(text);
}

std::string without_secrets(std::string_view text, std::span<const std::string_view> secrets) {
  SecretPrints prints;
  for (std::string_view secret : secrets) prints.add(secret);
  return prints.mask(text);
}

bool credential_name(std::string_view name) {
  const std::string n = lower(name);
  return n == "authorization" || n == "proxy-authorization" || n.find("key") != std::string::npos ||
         n.find("token") != std::string::npos || n.find("secret") != std::string::npos;
}

namespace {

// A query value decoded: '+' as a blank (form decoding) or as itself.
std::string query_decoded(std::string_view value, bool plus_is_blank) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char ch = value[i];
    if (ch == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
      i += 2;
    } else if (ch == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Text overwritten with zeros when it goes: a decoded key.
struct Wiped {
  std::string text;
  ~Wiped() { SecretText(std::move(text)).wipe(); }
};

}  // namespace

std::shared_ptr<const SecretPrints> request_prints(std::span<const HttpHeader> headers, std::string_view url) {
  auto prints = std::make_shared<SecretPrints>();
  for (const auto& h : headers) {
    if (!credential_name(h.name)) continue;
    const std::string_view value = h.value.view();
    prints->add(value);
    if (const std::size_t blank = value.find(' '); blank != std::string_view::npos) prints->add(value.substr(blank + 1));
  }
  // The query as written, split by hand: the URL text may be one no parser
  // takes, and its pieces are wiped after use.
  std::string_view query = url.substr(0, url.find('#'));
  const std::size_t question = query.find('?');
  query = question == std::string_view::npos ? std::string_view() : query.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name = query_decoded(pair.substr(0, eq), true);
    if (!credential_name(name)) continue;
    const std::string_view value = pair.substr(eq + 1);
    const Wiped form{query_decoded(value, true)};
    const Wiped plain{query_decoded(value, false)};
    prints->add(form.text);
    prints->add(plain.text);
  }
  return prints;
}

std::string masked_text(const SecretPrints* prints, std::string_view text, std::string_view fallback) {
  try {
    if (prints == nullptr) return std::string(text);
    return prints->mask(text);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::string(fallback);  // short: no allocation
  }
}

}  // namespace velto::stt::detail
