#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velto/json/error.hpp"

namespace velto::json {

// The dynamic JSON value. Objects are sorted maps (byte order of the keys);
// a number is exactly one of number_unsigned (non-negative integers),
// number_integer (negative integers) and number_float.
using Value = nlohmann::json;

// Reads one JSON value followed only by optional whitespace. Strict: no
// NaN/Infinity, no comments, no trailing commas, nesting at most 127 deep,
// paired surrogates only, valid UTF-8 in strings. A later duplicate key
// replaces the earlier member.
std::expected<Value, Error> parse(std::string_view text);

// Compact JSON text: no whitespace, members in their sorted order, doubles
// in their shortest round-trip form (always with a '.' or an exponent, so
// they read back as floats). A non-finite double (which parse never
// produces) is written as null, and so is a binary value.
std::string write(const Value& value);
void write(std::string& out, const Value& value);

// Appends `s` as a JSON string: quote and backslash escaped with a
// backslash, \b \f \n \r \t, other bytes below 0x20 as \u00xx (lowercase
// hex); everything else, DEL and non-ASCII included, as is.
void write_string(std::string& out, std::string_view s);

// Appends the shortest text that reads back as exactly `f` (formatted from
// the float itself, never widened to double first); non-finite as null.
void write_f32(std::string& out, float f);
// The same for a double.
void write_f64(std::string& out, double d);

}  // namespace velto::json
