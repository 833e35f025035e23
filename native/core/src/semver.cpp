/*
 * Parses semantic version text into Version, prints it back and orders versions. parse_version
 * threads one string_view through numeric, dot and identifiers. Each of these consumes what it
 * reads from the front, or returns a message naming the part being read. Ordering compares the
 * three numbers, puts a release above its pre-releases, then compares pre-release identifiers and
 * finally build identifiers. As a result, versions that differ only in build metadata do not
 * compare equal.
 */
#include "velto/core/semver.hpp"

#include <algorithm>

#include "escape.hpp"

namespace agents_core {
namespace {

enum class Part { Major, Minor, Patch, Pre, Build };

std::string_view part_name(Part p) noexcept {
  switch (p) {
    case Part::Major: return "major version number";
    case Part::Minor: return "minor version number";
    case Part::Patch: return "patch version number";
    case Part::Pre: return "pre-release identifier";
    case Part::Build: return "build metadata";
  }
  return {};
}

using Fail = std::unexpected<std::string>;

// Appends the part's name to what, giving for example "invalid leading zero in minor version
// number".
Fail fail(std::string_view what, Part p) {
  std::string m(what);
  m += part_name(p);
  return Fail(std::move(m));
}

// "unexpected character 'x' while parsing ..." / "... after ..."
Fail unexpected_char(std::string_view text, std::string_view relation, Part p) {
  // Shows only the first code point of text, escaped with a single quote as the quote character.
  // For "1x", the dot after the major number fails with: unexpected character 'x' after major
  // version number.
  std::size_t i = 0;
  std::string m = "unexpected character '";
  detail::append_escaped(m, detail::decode_utf8(text, i), '\'');
  m += "' ";
  m += relation;
  m += ' ';
  m += part_name(p);
  return Fail(std::move(m));
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Reads decimal digits from the front of text and removes them on success. A digit after a leading
// 0 fails, so "0" passes and "01" does not. The overflow test keeps value * 10 + digit within u64:
// 18446744073709551615 is accepted and 18446744073709551616 is rejected. No digits at all gives an
// end-of-input or unexpected-character message.
std::expected<std::uint64_t, std::string> numeric(std::string_view& text, Part p) {
  std::size_t len = 0;
  std::uint64_t value = 0;
  while (len < text.size() && is_digit(text[len])) {
    if (value == 0 && len > 0) return fail("invalid leading zero in ", p);
    const auto digit = static_cast<std::uint64_t>(text[len] - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      std::string m = "value of ";
      m += part_name(p);
      m += " exceeds u64::MAX";
      return Fail(std::move(m));
    }
    value = value * 10 + digit;
    ++len;
  }
  if (len == 0) {
    if (text.empty()) return fail("unexpected end of input while parsing ", p);
    return unexpected_char(text, "while parsing", p);
  }
  text.remove_prefix(len);
  return value;
}

// Consumes one '.'; otherwise it reports what follows the part just read.
std::expected<void, std::string> dot(std::string_view& text, Part p) {
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
    return {};
  }
  if (text.empty()) return fail("unexpected end of input while parsing ", p);
  return unexpected_char(text, "after", p);
}

// Dot-separated identifiers of ASCII letters, digits and '-'. Stops at the
// first other character. A numeric pre-release identifier has no leading zero.
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view& text, Part p) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t len = 0;
    bool has_nondigit = false;
    while (len < text.size() && is_ident_char(text[len])) {
      has_nondigit = has_nondigit || !is_digit(text[len]);
      ++len;
    }
    // Covers "1.2.3-", "alpha..1" and a trailing dot, since each leaves a segment with no
    // characters.
    if (len == 0) return fail("empty identifier segment in ", p);
    // A leading zero is rejected only for all-digit pre-release identifiers longer than one
    // character; build metadata such as "001" is accepted.
    if (p == Part::Pre && len > 1 && !has_nondigit && text.front() == '0') {
      return fail("invalid leading zero in ", p);
    }
    out.emplace_back(text.substr(0, len));
    text.remove_prefix(len);
    // Stops at any character other than '.', leaving it in text for the caller, which checks for
    // '+' or the end.
    if (text.empty() || text.front() != '.') return out;
    text.remove_prefix(1);
  }
}

bool all_digits(std::string_view s) noexcept { return std::all_of(s.begin(), s.end(), is_digit); }

// All-digit identifiers compare by length and then by text, which equals numeric order only
// without leading zeros; "2" < "10". Numeric identifiers sort below alphanumeric ones, and the
// rest compare bytewise.
std::strong_ordering compare_pre(const std::string& a, const std::string& b) noexcept {
  const bool da = all_digits(a), db = all_digits(b);
  if (da && db) {
    if (auto c = a.size() <=> b.size(); c != 0) return c;  // no leading zeros
    return a.compare(b) <=> 0;
  }
  if (da != db) return da ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_build(const std::string& a, const std::string& b) noexcept {
  const bool da = all_digits(a), db = all_digits(b);
  if (da && db) {
    // 0 < 00 < 1 < 01 < 001 < 2 < 10: by value, then fewer leading zeros first.
    const std::string_view va = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view vb = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
    if (auto c = va.size() <=> vb.size(); c != 0) return c;
    if (auto c = va.compare(vb) <=> 0; c != 0) return c;
    return a.size() <=> b.size();
  }
  if (da != db) return da ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// Compares element by element; when one list is a prefix of the other, the shorter one is less, so
// [alpha] < [alpha, 1].
template <class Cmp>
std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b, Cmp cmp) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = cmp(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

void join(std::string& out, const std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += '.';
    out += ids[i];
  }
}

}  // namespace

// For example, 1.2.3 with pre [rc, 1] and build [b, 5] prints 1.2.3-rc.1+b.5.
std::string Version::to_string() const {
  std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre.empty()) {
    out += '-';
    join(out, pre);
  }
  if (!build.empty()) {
    out += '+';
    join(out, build);
  }
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) noexcept {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release is above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_lists(a.pre, b.pre, compare_pre); c != 0) return c;
  return compare_lists(a.build, b.build, compare_build);
}

std::expected<Version, std::string> parse_version(std::string_view text) {
  // Gives its own message for empty input, before numeric would report an unexpected end of input.
  if (text.empty()) return Fail("empty string, expected a semver version");
  Version v;
  Part part = Part::Major;
  auto major = numeric(text, part);
  if (!major) return Fail(std::move(major.error()));
  if (auto d = dot(text, part); !d) return Fail(std::move(d.error()));
  part = Part::Minor;
  auto minor = numeric(text, part);
  if (!minor) return Fail(std::move(minor.error()));
  if (auto d = dot(text, part); !d) return Fail(std::move(d.error()));
  part = Part::Patch;
  auto patch = numeric(text, part);
  if (!patch) return Fail(std::move(patch.error()));
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  // The pre-release must come before the build; identifiers stops at '+', which the next branch
  // then consumes.
  if (!text.empty() && text.front() == '-') {
    text.remove_prefix(1);
    part = Part::Pre;
    auto pre = identifiers(text, part);
    if (!pre) return Fail(std::move(pre.error()));
    v.pre = std::move(*pre);
  }
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    part = Part::Build;
    auto build = identifiers(text, part);
    if (!build) return Fail(std::move(build.error()));
    v.build = std::move(*build);
  }
  // part names the last part read, so "1.2.3-a b" reports unexpected character ' ' after
  // pre-release identifier.
  if (!text.empty()) return unexpected_char(text, "after", part);
  return v;
}

}  // namespace agents_core
