#pragma once
// Base64 as the remote services use it for audio inside JSON text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::stt {

// Standard base64 (A-Z a-z 0-9 + /) with "=" padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// The same, appended to `out`.
void base64_append(std::string& out, std::span<const std::uint8_t> bytes);

// How a last group of fewer than four characters decodes.
enum class ShortGroup {
  as_padding,  // its missing places count as "=": 2 characters give 1 byte, 3 give 2, 1 gives none
  as_zeros,    // its missing places count as zero characters: 3 bytes less one per "=", at least 1
};

// Lenient base64 of the services' audio: space, tab, line feed, form feed and
// carriage return are skipped; groups of four decode one after another, "="
// holding a place with the value 0 (one "=" drops the group's third byte, two
// or more its second too), so padding inside the text does not end decoding.
// Any other character makes the whole text invalid (nullopt).
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, ShortGroup short_group);

}  // namespace velto::stt
