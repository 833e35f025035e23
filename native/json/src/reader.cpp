/*
 * Holds the token-level steps of a JSON reader over a string_view, tracking a byte offset pos_ and
 * a nesting depth_. The recursive reader in json.cpp drives it; each step skips whitespace where a
 * token may follow, consumes what it recognizes, and reports failure as an Error with a line and
 * column derived from a byte offset. Strings are returned as views, either into the input or into
 * a caller-supplied scratch buffer once an escape forces a copy. Numbers become unsigned, signed
 * or double values.
 */
#include "velto/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "velto/json/utf8.hpp"

namespace velto::json {
namespace {

bool is_digit(int b) noexcept { return b >= '0' && b <= '9'; }

// Returns -1 for a byte that is not a hex digit; decode_hex_escape tests for this.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For a decimal number that did not fit a double: whether it is too large
// (as opposed to too small). The magnitude is at least 1 exactly when the
// first significant digit sits at or left of the decimal point after the
// exponent is applied.
bool magnitude_at_least_one(std::string_view number) noexcept {
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  const std::size_t e_pos = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e_pos);
  long long exponent = 0;
  if (e_pos != std::string_view::npos) {
    std::string_view exp = number.substr(e_pos + 1);
    bool negative = false;
    if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
      negative = exp.front() == '-';
      exp.remove_prefix(1);
    }
    for (char c : exp) {  // saturates: only the sign matters once huge
      exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000'000LL);
    }
    if (negative) exponent = -exponent;
  }
  const std::size_t dot = mantissa.find('.');
  const std::size_t int_len = dot == std::string_view::npos ? mantissa.size() : dot;
  const std::size_t first = mantissa.find_first_of("123456789");
  // An all-zero mantissa means the value is zero, so it is never too large.
  if (first == std::string_view::npos) return false;
  // Decimal exponent of the first significant digit.
  const long long lead = first < int_len ? static_cast<long long>(int_len - first - 1)
                                         : -static_cast<long long>(first - int_len);
  // "1e400" gives lead 0 and exponent 400, so it is too large. "0.0001e-400" gives int_len 1,
  // first 5, lead -4, for a total of -404, so it is too small.
  return lead + exponent >= 0;
}

}  // namespace

std::string Error::to_string() const {
  if (line == 0) return message;
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

std::string_view message(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::EofWhileParsingList: return "EOF while parsing a list";
    case ErrorCode::EofWhileParsingObject: return "EOF while parsing an object";
    case ErrorCode::EofWhileParsingString: return "EOF while parsing a string";
    case ErrorCode::EofWhileParsingValue: return "EOF while parsing a value";
    case ErrorCode::ExpectedColon: return "expected `:`";
    case ErrorCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case ErrorCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case ErrorCode::ExpectedSomeIdent: return "expected ident";
    case ErrorCode::ExpectedSomeValue: return "expected value";
    case ErrorCode::InvalidEscape: return "invalid escape";
    case ErrorCode::InvalidNumber: return "invalid number";
    case ErrorCode::NumberOutOfRange: return "number out of range";
    case ErrorCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case ErrorCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ErrorCode::KeyMustBeAString: return "key must be a string";
    case ErrorCode::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case ErrorCode::TrailingComma: return "trailing comma";
    case ErrorCode::TrailingCharacters: return "trailing characters";
    case ErrorCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case ErrorCode::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  // Reached only for a value outside the listed enumerators.
  return "invalid JSON";
}

// Skips only the four JSON whitespace bytes and returns the next byte, or kEnd at the end of the
// text.
int Cursor::skip_whitespace() noexcept {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++pos_;
  }
  return peek();
}

Error Cursor::peek_error(ErrorCode code) const {
  // Using pos_ + 1 makes error_at report the byte at pos_ itself, with a 1-based column, clamped
  // to the text length.
  return error_at(std::min(text_.size(), pos_ + 1), message(code));
}

Error Cursor::error_at(std::size_t index, std::string_view msg) const {
  const std::string_view before = text_.substr(0, index);
  const std::size_t last_lf = before.rfind('\n');
  const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  const std::size_t lines =
      static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return Error{std::string(msg), lines + 1, index - line_start};
}

std::expected<void, Error> Cursor::begin_nested() {
  // The depth is checked before the bracket is consumed, so the error points at that bracket.
  if (depth_ == kMaxDepth) return std::unexpected(peek_error(ErrorCode::RecursionLimitExceeded));
  ++depth_;
  advance();
  return {};
}

// Returns true when an element starts at pos_ (whitespace already skipped) and false after
// consuming ']'. The first call clears first, so every later element needs a comma. "[1,]" gives
// TrailingComma and "[1 2]" gives ExpectedListCommaOrEnd.
std::expected<bool, Error> Cursor::next_element(bool& first) {
  const int b = skip_whitespace();
  if (b == kEnd) return std::unexpected(peek_error(ErrorCode::EofWhileParsingList));
  if (b == ']') {
    advance();
    return false;
  }
  // No comma is expected before the first element; "[,1]" reaches read_value at ',' and fails
  // there with ExpectedSomeValue.
  if (first) {
    first = false;
    return true;
  }
  if (b != ',') return std::unexpected(peek_error(ErrorCode::ExpectedListCommaOrEnd));
  advance();
  switch (skip_whitespace()) {
    case ']': return std::unexpected(peek_error(ErrorCode::TrailingComma));
    case kEnd: return std::unexpected(peek_error(ErrorCode::EofWhileParsingValue));
    default: return true;
  }
}

// Works like next_element but also requires and consumes the key's opening quote; "{1:2}" fails
// with KeyMustBeAString.
std::expected<bool, Error> Cursor::next_key(bool& first) {
  int b = skip_whitespace();
  if (b == kEnd) return std::unexpected(peek_error(ErrorCode::EofWhileParsingObject));
  if (b == '}') {
    advance();
    return false;
  }
  if (first) {
    first = false;
  } else if (b == ',') {
    advance();
    b = skip_whitespace();
    if (b == '}') return std::unexpected(peek_error(ErrorCode::TrailingComma));
    if (b == kEnd) return std::unexpected(peek_error(ErrorCode::EofWhileParsingValue));
  } else {
    return std::unexpected(peek_error(ErrorCode::ExpectedObjectCommaOrEnd));
  }
  if (b != '"') return std::unexpected(peek_error(ErrorCode::KeyMustBeAString));
  advance();
  return true;
}

std::expected<void, Error> Cursor::parse_colon() {
  switch (skip_whitespace()) {
    case ':': advance(); return {};
    case kEnd: return std::unexpected(peek_error(ErrorCode::EofWhileParsingObject));
    default: return std::unexpected(peek_error(ErrorCode::ExpectedColon));
  }
}

// Each byte is consumed before it is compared, so a mismatch is reported just past the wrong byte.
std::expected<void, Error> Cursor::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    const int b = peek();
    if (b == kEnd) return std::unexpected(error(ErrorCode::EofWhileParsingValue));
    advance();
    if (b != static_cast<unsigned char>(expected)) {
      return std::unexpected(error(ErrorCode::ExpectedSomeIdent));
    }
  }
  return {};
}

// Accepts an optional '-', then a single '0' or a run of digits starting with a nonzero digit,
// then an optional fraction and exponent. Without a fraction or exponent, the result is uint64_t
// when non-negative and int64_t when negative and in range. Anything else becomes a double.
std::expected<Number, Error> Cursor::parse_number() {
  const std::size_t start = pos_;
  const bool negative = peek() == '-';
  if (negative) advance();

  const int first = peek();
  if (first == kEnd) return std::unexpected(error(ErrorCode::EofWhileParsingValue));
  advance();
  if (first == '0') {
    // Only one leading zero.
    if (is_digit(peek())) return std::unexpected(peek_error(ErrorCode::InvalidNumber));
  } else if (is_digit(first)) {
    while (is_digit(peek())) advance();
  } else {
    // Covers input such as "-x" or "-.5".
    return std::unexpected(error(ErrorCode::InvalidNumber));
  }
  const std::size_t int_end = pos_;

  bool integral = true;
  if (peek() == '.') {
    integral = false;
    advance();
    if (!is_digit(peek())) {
      return std::unexpected(peek_error(peek() == kEnd ? ErrorCode::EofWhileParsingValue
                                                       : ErrorCode::InvalidNumber));
    }
    while (is_digit(peek())) advance();
  }
  if (peek() == 'e' || peek() == 'E') {
    integral = false;
    advance();
    if (peek() == '+' || peek() == '-') advance();
    const int d = peek();
    if (d == kEnd) return std::unexpected(error(ErrorCode::EofWhileParsingValue));
    advance();
    if (!is_digit(d)) return std::unexpected(error(ErrorCode::InvalidNumber));
    while (is_digit(peek())) advance();
  }

  const char* begin = text_.data() + start;
  const char* end = text_.data() + pos_;
  if (integral) {
    std::uint64_t magnitude = 0;
    const char* digits = begin + (negative ? 1 : 0);
    // Parses only the integer digits, without the sign; from_chars fails on values above the
    // uint64_t maximum.
    const auto [ptr, ec] = std::from_chars(digits, text_.data() + int_end, magnitude);
    if (ec == std::errc{}) {
      // Zero is zero, whatever its sign: "-0" reads as the unsigned 0 (the
      // form of every non-negative integer), not as a negative-zero double.
      if (!negative || magnitude == 0) return Number{magnitude};
      // "-9223372036854775808" has magnitude 2^63, which cannot be negated as an int64_t, so it
      // maps directly to the minimum. "-9223372036854775809" falls through to the double path.
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (magnitude < kMinMagnitude) return Number{-static_cast<std::int64_t>(magnitude)};
      if (magnitude == kMinMagnitude) return Number{std::numeric_limits<std::int64_t>::min()};
    }
    // Beyond the 64-bit integer ranges: read as a double below.
  }
  double value = 0;
  // Reparses the whole token, sign included, since the grammar checked above is a form from_chars
  // accepts.
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  // When the result is out of range, value is left unset, so the sign of the exponent decides.
  // "1e400" is an error, while "1e-400" becomes 0.0 and "-1e-400" becomes -0.0.
  if (ec == std::errc::result_out_of_range) {
    if (magnitude_at_least_one(std::string_view(begin, end - begin))) {
      return std::unexpected(error(ErrorCode::NumberOutOfRange));
    }
    return Number{negative ? -0.0 : 0.0};
  }
  return Number{value};
}

// With fewer than four bytes left, the cursor jumps to the end and reports end of input. Otherwise
// all four bytes are consumed before an invalid digit is reported, and the partial value is then
// discarded.
std::expected<std::uint16_t, Error> Cursor::decode_hex_escape() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(error(ErrorCode::EofWhileParsingString));
  }
  int value = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(text_[pos_ + i]);
    ok = ok && h >= 0;
    value = value * 16 + h;
  }
  pos_ += 4;
  if (!ok) return std::unexpected(error(ErrorCode::InvalidEscape));
  return static_cast<std::uint16_t>(value);
}

std::expected<void, Error> Cursor::parse_unicode_escape(std::string& scratch) {
  auto first = decode_hex_escape();
  if (!first) return std::unexpected(std::move(first.error()));
  const std::uint16_t n1 = *first;
  // A code unit in DC00..DFFF cannot start a character, so it is rejected.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
    return std::unexpected(error(ErrorCode::LoneLeadingSurrogateInHexEscape));
  }
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(scratch, n1);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    const int b = peek();
    if (b == kEnd) return std::unexpected(error(ErrorCode::EofWhileParsingString));
    advance();
    if (b != expected) return std::unexpected(error(ErrorCode::UnexpectedEndOfHexEscape));
  }
  auto second = decode_hex_escape();
  if (!second) return std::unexpected(std::move(second.error()));
  const std::uint16_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) {
    return std::unexpected(error(ErrorCode::LoneLeadingSurrogateInHexEscape));
  }
  append_utf8(scratch, (((std::uint32_t{n1} - 0xD800) << 10) | (std::uint32_t{n2} - 0xDC00)) + 0x10000);
  return {};
}

std::expected<void, Error> Cursor::parse_escape(std::string& scratch) {
  const int b = peek();
  if (b == kEnd) return std::unexpected(error(ErrorCode::EofWhileParsingString));
  advance();
  switch (b) {
    case '"': scratch.push_back('"'); break;
    case '\\': scratch.push_back('\\'); break;
    case '/': scratch.push_back('/'); break;
    case 'b': scratch.push_back('\b'); break;
    case 'f': scratch.push_back('\f'); break;
    case 'n': scratch.push_back('\n'); break;
    case 'r': scratch.push_back('\r'); break;
    case 't': scratch.push_back('\t'); break;
    case 'u': return parse_unicode_escape(scratch);
    default: return std::unexpected(error(ErrorCode::InvalidEscape));
  }
  return {};
}

// Called after the opening quote. With no escape, the result is a view into the input and nothing
// is copied. After the first escape, the decoded text builds up in scratch and the result views
// scratch. The result is valid only until scratch changes, including at the next call, which
// clears it.
std::expected<std::string_view, Error> Cursor::parse_string(std::string& scratch) {
  scratch.clear();
  bool copied = false;
  std::size_t run = pos_;  // first byte not yet copied into scratch
  for (;;) {
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      // Raw control bytes below 0x20 end the scan and are rejected, while 0x7f passes through.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == text_.size()) return std::unexpected(error(ErrorCode::EofWhileParsingString));
    const char c = text_[pos_];
    if (c == '"') {
      std::string_view result;
      if (copied) {
        scratch.append(text_.substr(run, pos_ - run));
        result = scratch;
      } else {
        result = text_.substr(run, pos_ - run);
      }
      ++pos_;
      // UTF-8 is checked once on the whole decoded result, after the closing quote has been
      // consumed.
      if (!valid_utf8(result)) return std::unexpected(error(ErrorCode::InvalidUnicodeCodePoint));
      return result;
    }
    if (c == '\\') {
      scratch.append(text_.substr(run, pos_ - run));
      copied = true;
      ++pos_;
      if (auto r = parse_escape(scratch); !r) return std::unexpected(std::move(r.error()));
      run = pos_;
      continue;
    }
    ++pos_;
    return std::unexpected(error(ErrorCode::ControlCharacterWhileParsingString));
  }
}

// After the top-level value only whitespace may remain; "1 2" fails with TrailingCharacters.
std::expected<void, Error> Cursor::end() {
  if (skip_whitespace() != kEnd) return std::unexpected(peek_error(ErrorCode::TrailingCharacters));
  return {};
}

}  // namespace velto::json
