#pragma once

// A strict byte cursor over one JSON text. It knows the grammar of the JSON
// tokens (literals, numbers, strings, structural characters) and reports
// errors with the line and column where they are detected; callers drive
// the structure. `velto::json::parse` builds dynamic values with it, and
// readers of typed records use the same cursor so that their errors carry
// positions in the same way.
//
// Positions: `error` points at the last byte consumed, `peek_error` at the
// next byte (or at the last byte of the text at its end). The column is the
// 1-based byte offset within the line; an error right after a line feed is
// reported at column 0 of the next line.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "velto/json/error.hpp"

namespace velto::json {

enum class ErrorCode : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view message(ErrorCode code) noexcept;

// A JSON number: non-negative integers that fit 64 bits are unsigned,
// negative ones that fit are signed, everything else (fractions, exponents,
// integers beyond 64 bits, and -0) is a double.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

class Cursor {
 public:
  static constexpr int kEnd = -1;
  // Arrays and objects may nest this deep; one more level is an error.
  static constexpr unsigned kMaxDepth = 127;

  explicit Cursor(std::string_view text) noexcept : text_(text) {}

  // The next byte (0..255) without consuming it, or kEnd.
  int peek() const noexcept {
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEnd;
  }
  // Consumes the next byte (nothing at the end).
  void advance() noexcept {
    if (pos_ < text_.size()) ++pos_;
  }
  // Skips space, tab, line feed and carriage return; returns peek().
  int skip_whitespace() noexcept;
  std::size_t index() const noexcept { return pos_; }

  Error error(ErrorCode code) const { return error_at(pos_, message(code)); }
  Error peek_error(ErrorCode code) const;
  // An error with any message at the position of byte offset `index`
  // (the column counts the bytes of the line up to and including it).
  Error error_at(std::size_t index, std::string_view message) const;

  // With '[' or '{' next: checks the depth limit and consumes the bracket.
  std::expected<void, Error> begin_nested();
  void end_nested() noexcept { --depth_; }

  // Inside an array (after '['): true when an element follows (the cursor
  // is at its first byte), false after consuming the closing ']'. `first`
  // starts true and is updated.
  std::expected<bool, Error> next_element(bool& first);
  // Inside an object (after '{'): true when a member follows, with its
  // key's opening quote consumed (call parse_string next); false after
  // consuming the closing '}'.
  std::expected<bool, Error> next_key(bool& first);
  // After a key: skips whitespace and consumes ':'.
  std::expected<void, Error> parse_colon();

  // After the first letter of true/false/null was consumed: the rest of it.
  std::expected<void, Error> parse_ident(std::string_view rest);
  // At '-' or a digit.
  std::expected<Number, Error> parse_number();
  // After the opening quote: reads up to and including the closing quote.
  // The text is valid UTF-8; the view points into the input or into
  // `scratch` and stays valid until the next call with the same scratch.
  std::expected<std::string_view, Error> parse_string(std::string& scratch);

  // After the value: only whitespace may remain.
  std::expected<void, Error> end();

 private:
  std::expected<void, Error> parse_escape(std::string& scratch);
  std::expected<void, Error> parse_unicode_escape(std::string& scratch);
  std::expected<std::uint16_t, Error> decode_hex_escape();

  std::string_view text_;
  std::size_t pos_ = 0;
  unsigned depth_ = 0;
};

}  // namespace velto::json
