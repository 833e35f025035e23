/*
 * Turns values into the JSON library's value form where a plain conversion is not enough. Floats
 * become the shortest decimal that reads back as the same float, and non-finite floats become
 * null. A Metadata payload becomes an object tagged "kind":"metadata". That conversion fails, with
 * an error naming the payload's type, when the payload is neither null nor an object.
 */
#include "velto/stt-core/json_form.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace velto::stt {

json::Value f32_json(float value) {
  // NaN and infinities have no JSON number form, so they are written as null; the tests check a
  // NaN cost and an infinite duration.
  if (!std::isfinite(value)) return nullptr;
  // The shortest decimal that reads back as this float, held as the double
  // nearest to it: 0.3f is written 0.3, not 0.30000001192092896.
  char text[32];
  auto written = std::to_chars(text, text + sizeof text, value);
  double nearest = 0.0;
  std::from_chars(text, written.ptr, nearest);
  return nearest;
}

namespace {
// Gives the type word that ends the error text. Arrays and any type not listed fall to "a
// sequence". Null and objects never get here, because metadata_json handles them first.
std::string_view describe(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::boolean: return "a boolean";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned: return "an integer";
    case json::Value::value_t::number_float: return "a float";
    case json::Value::value_t::string: return "a string";
    case json::Value::value_t::binary: return "a byte array";
    default: return "a sequence";
  }
}
}  // namespace

std::expected<json::Value, json::Error> metadata_json(const json::Value& payload,
                                                      std::string_view enum_name) {
  // A null payload yields only the tag.
  if (payload.is_null()) return json::Value{{"kind", "metadata"}};
  if (!payload.is_object()) {
    return std::unexpected(json::Error{"cannot serialize tagged newtype variant " +
                                       std::string(enum_name) + "::Metadata containing " +
                                       std::string(describe(payload))});
  }
  // The tag goes in first and the payload's members are copied over it, so a payload key "kind"
  // replaces the tag: {"kind":"mine","n":1} is written as it is.
  json::Value out = {{"kind", "metadata"}};
  for (const auto& [key, member] : payload.items()) out[key] = member;
  return out;
}

}  // namespace velto::stt
