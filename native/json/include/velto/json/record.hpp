#pragma once
// Strict reading of typed JSON records: structs, tagged unions, lists,
// optional members and ranged integers, with error messages in the style of
// derived readers ("missing field `x`", "invalid type: string \"x\",
// expected u32", ...) followed by " at line L column C".
//
// A record type T is described by specialising `Record<T>`:
//
//   template <> struct velto::json::Record<Word> {
//     static constexpr std::string_view expected = "struct Word";
//     static constexpr auto fields = std::tuple{
//         field("text", &Word::text),            // required
//         field("confidence", &Word::confidence),  // std::optional: absent or null is none
//         defaulted("words", &Word::words),      // absent gives the default; null is an error
//     };
//     // Optional: refuse members that are not listed.
//     static constexpr bool deny_unknown = true;
//   };
//
// A record reads from an object (members in any order; unknown members are
// skipped; a member given twice is an error) or positionally from an array.
//
// A tagged union is a std::variant described by `Union<V>`: its tag member
// (e.g. "type") selects the alternative, whose record is read from the other
// members of the same object. `other<T>()` catches every other tag text.
//
//   template <> struct velto::json::Union<WsMessage> {
//     static constexpr std::string_view expected = "internally tagged enum WsMessage";
//     static constexpr std::string_view tag = "type";
//     static constexpr auto variants = std::tuple{
//         variant<ResultsMessage>("Results"), other<OtherMessage>()};  // alternatives in order
//   };
//
// Member types: bool, std::string, the 8- to 64-bit integers (range checked;
// fractions refused), float and double (any number, nearest value), Value
// (any JSON value), std::optional<T>, std::vector<T>, records and unions.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velto/json/json.hpp"
#include "velto/json/reader.hpp"

namespace velto::json {

template <class T>
struct Record;
template <class T>
struct Union;

template <class C, class M>
struct FieldDef {
  std::string_view name;
  M C::*member;
  bool defaulted;
};

template <class C, class M>
constexpr FieldDef<C, M> field(std::string_view name, M C::*member) {
  return {name, member, false};
}
// Absent gives the member's default value; a present null is still read as the type.
template <class C, class M>
constexpr FieldDef<C, M> defaulted(std::string_view name, M C::*member) {
  return {name, member, true};
}

template <class T>
struct VariantDef {
  using type = T;
  std::string_view tag;  // empty for the catch-all
  bool catch_all;
};
template <class T>
constexpr VariantDef<T> variant(std::string_view tag) {
  return {tag, false};
}
template <class T>
constexpr VariantDef<T> other() {
  return {{}, true};
}

// A JSON text taken in whole before typed reading: members keep their text
// order and duplicates, and every node knows its byte range for positions.
struct Node {
  enum class Type : std::uint8_t { null, boolean, number, string, array, object };
  struct Key {
    std::string name;
    std::size_t end;  // one past its closing quote
  };

  Type type = Type::null;
  bool boolean = false;
  Number number;
  std::string text;
  std::vector<Node> items;  // array elements, or object member values
  std::vector<Key> keys;    // object member keys, parallel to items
  std::size_t begin = 0;    // first byte
  std::size_t end = 0;      // one past the last byte
  // A number too large for any numeric type is only an error when a reader
  // reads it: a member no record reads is checked for its syntax alone.
  // Set on such a number (with the error it gives when read) and on every
  // array or object that holds one.
  std::shared_ptr<const Error> number_error;
};

namespace record_detail {

// Where errors are reported: with a text (positions) or inside a buffered
// tagged-union body, where errors carry no position.
struct Ctx {
  const Cursor* cursor;
  Error at(std::size_t index, std::string message) const;
};

// The errors a derived reader reports.
Error invalid_type(const Ctx& ctx, const Node& node, std::string_view expected);
Error invalid_value(const Ctx& ctx, const Node& node, std::string_view expected);
Error missing_field(const Ctx& ctx, const Node& object, std::string_view name);
Error duplicate_field(const Ctx& ctx, const Node& object, std::size_t member, std::string_view name);
Error unknown_field(const Ctx& ctx, const Node& object, std::size_t member,
                    const std::vector<std::string_view>& expected);
Error unknown_variant(const Ctx& ctx, const Node& value, const std::vector<std::string_view>& expected);
Error too_short(const Ctx& ctx, const Node& array, std::size_t got, std::string_view expected,
                std::size_t count);
Error too_long(const Ctx& ctx, const Node& array, std::size_t count);

Value to_value(const Node& node);

template <class T>
concept IsRecord = requires { Record<T>::fields; };
template <class T>
concept IsUnion = requires { Union<T>::variants; };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

using Status = std::expected<void, Error>;

template <class T>
Status read(const Ctx& ctx, const Node& node, T& out);

template <class T>
Status read_integer(const Ctx& ctx, const Node& node, T& out) {
  if (node.type != Node::Type::number || std::holds_alternative<double>(node.number)) {
    return std::unexpected(invalid_type(ctx, node, int_name<T>()));
  }
  if (const auto* u = std::get_if<std::uint64_t>(&node.number)) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(invalid_value(ctx, node, int_name<T>()));
    }
    out = static_cast<T>(*u);
    return {};
  }
  const std::int64_t i = std::get<std::int64_t>(node.number);  // negative
  if constexpr (std::is_unsigned_v<T>) {
    return std::unexpected(invalid_value(ctx, node, int_name<T>()));
  } else {
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
      return std::unexpected(invalid_value(ctx, node, int_name<T>()));
    }
    out = static_cast<T>(i);
    return {};
  }
}

template <class T>
Status read_record(const Ctx& ctx, const Node& node, T& out, std::string_view skip_key = {}) {
  using R = Record<T>;
  constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(R::fields)>>;
  if (node.type == Node::Type::array) {
    // Positional: one element per field, in declaration order.
    Status status;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             if (!status) return;
             if (index < node.items.size()) {
               status = read(ctx, node.items[index], out.*(f.member));
             } else if (!f.defaulted) {
               status = std::unexpected(too_short(ctx, node, index, R::expected, n));
             }
             ++index;
           }()),
           ...);
        },
        R::fields);
    if (!status) return status;
    if (node.items.size() > n) return std::unexpected(too_long(ctx, node, n));
    return {};
  }
  if (node.type != Node::Type::object) return std::unexpected(invalid_type(ctx, node, R::expected));

  bool seen[n == 0 ? 1 : n] = {};
  for (std::size_t m = 0; m < node.keys.size(); ++m) {
    const std::string& key = node.keys[m].name;
    if (!skip_key.empty() && key == skip_key) continue;
    Status status;
    bool matched = false;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             if (!matched && f.name == key) {
               matched = true;
               if (seen[index]) {
                 status = std::unexpected(duplicate_field(ctx, node, m, f.name));
               } else {
                 seen[index] = true;
                 status = read(ctx, node.items[m], out.*(f.member));
               }
             }
             ++index;
           }()),
           ...);
        },
        R::fields);
    if (!status) return status;
    if constexpr (requires { R::deny_unknown; }) {
      if (!matched && R::deny_unknown) {
        std::vector<std::string_view> names;
        std::apply([&](const auto&... f) { (names.push_back(f.name), ...); }, R::fields);
        return std::unexpected(unknown_field(ctx, node, m, names));
      }
    }
  }
  Status status;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           using M = std::remove_cvref_t<decltype(out.*(f.member))>;
           if (status && !seen[index] && !f.defaulted && !is_optional<M>::value) {
             status = std::unexpected(missing_field(ctx, node, f.name));
           }
           ++index;
         }()),
         ...);
      },
      R::fields);
  return status;
}

template <class V>
Status read_union(const Ctx& ctx, const Node& node, V& out) {
  using U = Union<V>;
  if (node.type != Node::Type::object) return std::unexpected(invalid_type(ctx, node, U::expected));
  const Node* tag = nullptr;
  for (std::size_t m = 0; m < node.keys.size(); ++m) {
    if (node.keys[m].name != U::tag) continue;
    if (tag) return std::unexpected(duplicate_field(ctx, node, m, U::tag));
    tag = &node.items[m];
    if (tag->type != Node::Type::string) {
      return std::unexpected(invalid_type(ctx, *tag, "variant identifier"));
    }
  }
  if (!tag) return std::unexpected(missing_field(ctx, node, U::tag));

  // The body of the chosen alternative is read from the buffered members.
  const Ctx body{nullptr};
  constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(U::variants)>>;
  std::optional<Status> chosen;
  auto try_one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    const auto& def = std::get<I>(U::variants);
    if (chosen || def.catch_all || def.tag != tag->text) return;
    using T = typename std::decay_t<decltype(def)>::type;
    T value{};
    if constexpr (IsRecord<T>) {
      Status s = read_record(body, node, value, U::tag);
      if (!s) {
        chosen = std::move(s);
        return;
      }
    }
    out.template emplace<I>(std::move(value));
    chosen = Status{};
  };
  auto try_other = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    const auto& def = std::get<I>(U::variants);
    if (chosen || !def.catch_all) return;
    out.template emplace<I>();
    chosen = Status{};
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (try_one(std::integral_constant<std::size_t, I>{}), ...);
    (try_other(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<n>{});
  if (chosen) return std::move(*chosen);

  std::vector<std::string_view> names;
  std::apply([&](const auto&... def) { ((def.catch_all ? void() : names.push_back(def.tag)), ...); },
             U::variants);
  return std::unexpected(unknown_variant(ctx, *tag, names));
}

template <class T>
Status read(const Ctx& ctx, const Node& node, T& out) {
  // A number out of range fails whatever reads it; an array or object
  // holding one fails only a reader that takes it whole.
  if (node.number_error && (node.type == Node::Type::number || std::is_same_v<T, Value>)) {
    return std::unexpected(*node.number_error);
  }
  if constexpr (is_optional<T>::value) {
    if (node.type == Node::Type::null) {
      out.reset();
      return {};
    }
    typename T::value_type value{};
    if (auto s = read(ctx, node, value); !s) return s;
    out = std::move(value);
    return {};
  } else if constexpr (is_vector<T>::value) {
    if (node.type != Node::Type::array) return std::unexpected(invalid_type(ctx, node, "a sequence"));
    out.clear();
    out.reserve(node.items.size());
    for (const Node& item : node.items) {
      typename T::value_type value{};
      if (auto s = read(ctx, item, value); !s) return s;
      out.push_back(std::move(value));
    }
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (node.type != Node::Type::boolean) return std::unexpected(invalid_type(ctx, node, "a boolean"));
    out = node.boolean;
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (node.type != Node::Type::string) return std::unexpected(invalid_type(ctx, node, "a string"));
    out = node.text;
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(ctx, node, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (node.type != Node::Type::number) {
      return std::unexpected(invalid_type(ctx, node, std::is_same_v<T, float> ? "f32" : "f64"));
    }
    out = std::visit([](auto v) { return static_cast<T>(v); }, node.number);
    return {};
  } else if constexpr (std::is_same_v<T, Value>) {
    out = to_value(node);
    return {};
  } else if constexpr (IsUnion<T>) {
    return read_union(ctx, node, out);
  } else {
    static_assert(IsRecord<T>, "no JSON reading for this member type");
    return read_record(ctx, node, out);
  }
}

// Takes in one JSON value followed only by whitespace.
std::expected<Node, Error> take_in(Cursor& cursor);

}  // namespace record_detail

// Reads a whole JSON text (one value, then only whitespace) as a T.
template <class T>
std::expected<T, Error> read(std::string_view text) {
  Cursor cursor(text);
  auto node = record_detail::take_in(cursor);
  if (!node) return std::unexpected(std::move(node.error()));
  T out{};
  if (auto s = record_detail::read(record_detail::Ctx{&cursor}, *node, out); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return out;
}

}  // namespace velto::json
