/*
 * Reads JSON text into a Value and writes a Value back out as compact JSON. parse drives a Cursor
 * through the recursive read_value, which asks the Cursor for one token step at a time and shares
 * a single scratch string for every string and key. Each array or object is bracketed by
 * begin_nested and end_nested, so the Cursor can bound nesting depth. On output, write walks the
 * Value recursively; strings go through write_string, and floats go through append_float, which
 * lays out the shortest round-trip digits.
 */
#include "velto/json/json.hpp"

#include <charconv>
#include <cmath>

#include "velto/json/reader.hpp"

namespace velto::json {
namespace {

// Dispatches on the first non-whitespace byte and leaves the cursor just past the value. For
// literals the first byte is consumed here, so parse_ident checks only the remaining letters;
// "nul" fails with an end-of-input error and "nulx" with ExpectedSomeIdent.
std::expected<Value, Error> read_value(Cursor& cur, std::string& scratch) {
  switch (cur.skip_whitespace()) {
    case Cursor::kEnd:
      return std::unexpected(cur.peek_error(ErrorCode::EofWhileParsingValue));
    case 'n':
      cur.advance();
      if (auto r = cur.parse_ident("ull"); !r) return std::unexpected(std::move(r.error()));
      return Value(nullptr);
    case 't':
      cur.advance();
      if (auto r = cur.parse_ident("rue"); !r) return std::unexpected(std::move(r.error()));
      return Value(true);
    case 'f':
      cur.advance();
      if (auto r = cur.parse_ident("alse"); !r) return std::unexpected(std::move(r.error()));
      return Value(false);
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      auto n = cur.parse_number();
      if (!n) return std::unexpected(std::move(n.error()));
      // parse_number yields an unsigned, signed or double alternative, and the visitor builds a
      // Value of that same kind.
      return std::visit([](auto v) { return Value(v); }, *n);
    }
    case '"': {
      cur.advance();
      auto s = cur.parse_string(scratch);
      if (!s) return std::unexpected(std::move(s.error()));
      // The view may point into scratch, which the next string overwrites, so it is copied here.
      return Value(std::string(*s));
    }
    case '[': {
      if (auto r = cur.begin_nested(); !r) return std::unexpected(std::move(r.error()));
      Value array = Value::array();
      auto& items = array.get_ref<Value::array_t&>();
      for (bool first = true;;) {
        auto more = cur.next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        // false means the closing ']' has already been consumed; end_nested then pairs with the
        // begin_nested above.
        if (!*more) break;
        auto item = read_value(cur, scratch);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      cur.end_nested();
      return array;
    }
    case '{': {
      if (auto r = cur.begin_nested(); !r) return std::unexpected(std::move(r.error()));
      Value object = Value::object();
      auto& members = object.get_ref<Value::object_t&>();
      for (bool first = true;;) {
        auto more = cur.next_key(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        // next_key has already consumed the key's opening quote.
        auto key_view = cur.parse_string(scratch);
        if (!key_view) return std::unexpected(std::move(key_view.error()));
        // The key is copied before the value is read, because strings inside the value reuse
        // scratch.
        std::string key(*key_view);
        if (auto r = cur.parse_colon(); !r) return std::unexpected(std::move(r.error()));
        auto item = read_value(cur, scratch);
        if (!item) return item;
        // For a repeated key, insert_or_assign replaces the stored value, so the last occurrence
        // wins.
        members.insert_or_assign(std::move(key), std::move(*item));
      }
      cur.end_nested();
      return object;
    }
    default:
      return std::unexpected(cur.peek_error(ErrorCode::ExpectedSomeValue));
  }
}

template <class T>
void append_integer(std::string& out, T v) {
  // 24 bytes holds the 20 digits of the largest uint64_t, or a sign plus the 19 digits of the
  // smallest int64_t.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes a finite value with the fewest significant digits that read back as
// the same value. With those digits d1..dn and the value between 10^(k-1)
// and 10^k, the layout is:
//   - a whole number of at most `max_int_digits` digits: the digits, any
//     zeros that complete it, then ".0" ("2.0", "1500.0");
//   - otherwise, for 0 < k <= max_int_digits: the digits with the decimal
//     point after the first k of them ("123.45");
//   - for min_exp < k <= 0: "0.", then -k zeros, then the digits ("0.001");
//   - anything else: d1, then "." and the other digits if there are any,
//     then "e" and k-1 without a plus sign or leading zeros ("1e300",
//     "1.5e-7", "1e16").
// Infinity and NaN have no JSON form and are written as null.
// `max_int_digits` is 16 for doubles and 13 for floats, `min_exp` -5 and -6.
template <class F>
void append_float(std::string& out, F v, int max_int_digits, int min_exp) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char sci[40];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  // sci holds [-]d[.ddd]e(+|-)xx
  const char* p = sci;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // Shortest round-trip output has at most 17 significant digits for a double, so 24 leaves room.
  char digits[24];
  int length = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  int exp10 = 0;
  // Skips the 'e' and a '+' sign; a '-' sign is left for from_chars, which reads it as part of the
  // integer.
  std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, exp10);
  const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
  // k is the number of zeros needed after the digits to reach the units place, and it is negative
  // when digits fall after the decimal point.
  const int k = kk - length;
  // 1500.0 prints as "1.5e+03": digits "15", kk 4, k 2, giving "15" then "00" then ".0".
  if (k >= 0 && kk <= max_int_digits) {
    out.append(digits, length);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    out.append(digits, kk);
    out.push_back('.');
    out.append(digits + kk, length - kk);
  } else if (kk > min_exp && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, length);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits + 1, length - 1);
    }
    out.push_back('e');
    append_integer(out, kk - 1);
  }
}

}  // namespace

// Accepts exactly one value; anything after it other than whitespace fails in cur.end().
std::expected<Value, Error> parse(std::string_view text) {
  Cursor cur(text);
  std::string scratch;
  auto value = read_value(cur, scratch);
  if (!value) return value;
  if (auto r = cur.end(); !r) return std::unexpected(std::move(r.error()));
  return value;
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void write_f32(std::string& out, float f) { append_float(out, f, 13, -6); }
void write_f64(std::string& out, double d) { append_float(out, d, 16, -5); }

// Output has no whitespace. Object members come out in the iteration order of object_t.
void write(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case Value::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case Value::value_t::number_float:
      write_f64(out, value.get<double>());
      return;
    case Value::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Value::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write(out, item);
      }
      out.push_back('}');
      return;
    }
    // binary and discarded values have no JSON form, so they are written as null.
    case Value::value_t::null:
    case Value::value_t::binary:
    case Value::value_t::discarded:
      out += "null";
      return;
  }
}

std::string write(const Value& value) {
  std::string out;
  out.reserve(128);  // most values handed to Python are small
  write(out, value);
  return out;
}

}  // namespace velto::json
