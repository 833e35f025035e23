#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace agents_core {

// A Semantic Versioning 2.0.0 version. Ordered by precedence (major, minor,
// patch, then pre-release: a version with one is lower than the same
// version without), then by build metadata as a final key (none is lowest;
// numeric identifiers by value, fewer leading zeros first; numeric before
// alphanumeric; alphanumeric in ASCII order; a shorter list lower when all
// shared identifiers are equal). Equal only when the texts are equal.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  // "1.2.3", "1.2.3-alpha.1+build.07"
  std::string to_string() const;

  friend bool operator==(const Version&, const Version&) = default;
  friend std::strong_ordering operator<=>(const Version& a, const Version& b) noexcept;
};

// Parses exactly one version: no leading "v", no surrounding whitespace.
// Messages: "empty string, expected a semver version",
// "unexpected end of input while parsing {part}", "unexpected character {c}
// while parsing {part}", "unexpected character {c} after {part}", "invalid
// leading zero in {part}", "value of {part} exceeds u64::MAX", "empty
// identifier segment in {part}"; {c} is the character in single quotes
// ('.', '\0', ' ').
std::expected<Version, std::string> parse_version(std::string_view text);

}  // namespace agents_core
