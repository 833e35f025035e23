/*
 * Parses one JSON value into a tree of Node records and formats the errors that typed readers
 * report about those nodes. take walks the text through Cursor primitives, recursing into arrays
 * and objects. It records each value's begin and end offsets, and each key's name with the offset
 * just past it. A well-formed number too large for any type is not rejected at once: it is kept as
 * a deferred error on its node and copied up to every enclosing container. The error builders
 * place their messages through Ctx::at, so the same builder works with or without a cursor.
 * to_value turns a finished tree into a Value, and take_in parses a whole text.
 */
#include "velto/json/record.hpp"

#include "velto/json/debug.hpp"

namespace velto::json::record_detail {
namespace {

// Describes what was found, for "invalid type" and "invalid value" messages: scalars show their
// value in backticks or quotes, while arrays and objects are named only as sequence or map.
std::string unexpected(const Node& node) {
  std::string out;
  switch (node.type) {
    case Node::Type::null: return "null";
    case Node::Type::boolean: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Type::number:
      // The number variant holds either a double or an integer alternative; doubles are written
      // through write_f64, so 1e2 reads as `100.0` in messages.
      if (const auto* d = std::get_if<double>(&node.number)) {
        out = "floating point `";
        write_f64(out, *d);
      } else {
        out = "integer `";
        out += std::visit([](auto v) { return std::to_string(v); }, node.number);
      }
      out.push_back('`');
      return out;
    case Node::Type::string:
      out = "string ";
      append_debug_quoted(out, node.text);
      return out;
    case Node::Type::array: return "sequence";
    case Node::Type::object: return "map";
  }
  // Reached only if type holds a value outside the listed enumerators.
  return "value";
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& names) {
  std::string out;
  // Two names are joined by "or" without "one of"; a single name falls through to the loop and
  // gives just "`a`"; an empty list gives an empty string, which unknown never asks for.
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  if (names.size() > 2) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

std::string unknown(std::string_view what, std::string_view name,
                    const std::vector<std::string_view>& expected) {
  std::string out = "unknown " + std::string(what) + " `" + std::string(name) + "`, ";
  // With no expected names the message ends, for example, "unknown variant `End`, there are no
  // variants".
  if (expected.empty()) return out + "there are no " + std::string(what) + "s";
  return out + "expected " + one_of(expected);
}

// Errors about a scalar are reported after it; about an array or object
// where something else was expected, before its opening bracket.
std::size_t type_error_index(const Node& node) {
  // Example: reading "[1]" as a tagged union reports column 0, before the '['.
  return node.type == Node::Type::array || node.type == Node::Type::object ? node.begin : node.end;
}

// Parses exactly one value starting at the cursor, leaving the cursor just past it. scratch is
// handed to every string parse, so one buffer serves the whole recursion.
std::expected<Node, Error> take(Cursor& cur, std::string& scratch) {
  Node node;
  const int b = cur.skip_whitespace();
  // skip_whitespace only looks at the next byte, so this offset is the first byte of the value
  // itself.
  node.begin = cur.index();
  switch (b) {
    case Cursor::kEnd:
      return std::unexpected(cur.peek_error(ErrorCode::EofWhileParsingValue));
    case 'n':
      cur.advance();
      // The leading 'n' is already consumed; "nul" fails as EOF and "nulx" fails as "expected
      // ident".
      if (auto r = cur.parse_ident("ull"); !r) return std::unexpected(std::move(r.error()));
      break;
    case 't':
    case 'f':
      cur.advance();
      if (auto r = cur.parse_ident(b == 't' ? "rue" : "alse"); !r) return std::unexpected(std::move(r.error()));
      node.type = Node::Type::boolean;
      node.boolean = b == 't';
      break;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      // No advance() here, unlike strings: the sign or first digit belongs to the number.
      auto n = cur.parse_number();
      node.type = Node::Type::number;
      if (n) {
        node.number = *n;
      } else if (n.error().message == message(ErrorCode::NumberOutOfRange)) {
        // Well-formed, only too large: an error only if something reads it.
        node.number_error = std::make_shared<const Error>(std::move(n.error()));
      } else {
        return std::unexpected(std::move(n.error()));
      }
      break;
    }
    case '"': {
      // The opening quote is consumed before parse_string, which expects to start inside the
      // string.
      cur.advance();
      auto s = cur.parse_string(scratch);
      if (!s) return std::unexpected(std::move(s.error()));
      node.type = Node::Type::string;
      node.text = *s;
      break;
    }
    case '[': {
      // begin_nested can fail, which is how input nested past the depth limit stops before deeper
      // recursion.
      if (auto r = cur.begin_nested(); !r) return std::unexpected(std::move(r.error()));
      node.type = Node::Type::array;
      for (bool first = true;;) {
        auto more = cur.next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto item = take(cur, scratch);
        // item already holds the error, so it is returned unchanged.
        if (!item) return item;
        // Only the first deferred number error, in document order, is kept, so a reader that
        // touches this container reports the earliest one.
        if (!node.number_error) node.number_error = item->number_error;
        node.items.push_back(std::move(*item));
      }
      cur.end_nested();
      break;
    }
    case '{': {
      if (auto r = cur.begin_nested(); !r) return std::unexpected(std::move(r.error()));
      node.type = Node::Type::object;
      for (bool first = true;;) {
        auto more = cur.next_key(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        // A key needs no advance() first, unlike a string value: next_key has already passed its
        // opening quote.
        auto key = cur.parse_string(scratch);
        if (!key) return std::unexpected(std::move(key.error()));
        // The offset is taken right after the key's closing quote, before the colon;
        // duplicate_field and unknown_field report there.
        node.keys.push_back({std::string(*key), cur.index()});
        if (auto r = cur.parse_colon(); !r) return std::unexpected(std::move(r.error()));
        auto item = take(cur, scratch);
        if (!item) return item;
        if (!node.number_error) node.number_error = item->number_error;
        // keys and items are pushed in step, so keys[i] always names items[i].
        node.items.push_back(std::move(*item));
      }
      cur.end_nested();
      break;
    }
    default:
      return std::unexpected(cur.peek_error(ErrorCode::ExpectedSomeValue));
  }
  // end is the offset just past the value's last byte; scalar type errors, value errors and
  // missing fields are reported here.
  node.end = cur.index();
  return node;
}

}  // namespace

Error Ctx::at(std::size_t index, std::string message) const {
  if (!cursor) return Error{std::move(message), 0, 0};
  return cursor->error_at(index, message);
}

Error invalid_type(const Ctx& ctx, const Node& node, std::string_view expected) {
  return ctx.at(type_error_index(node),
                "invalid type: " + unexpected(node) + ", expected " + std::string(expected));
}

Error invalid_value(const Ctx& ctx, const Node& node, std::string_view expected) {
  // Value errors always point after the value, for example column 22 for the -1 in
  // {"text":"a","start":-1,...}.
  return ctx.at(node.end, "invalid value: " + unexpected(node) + ", expected " + std::string(expected));
}

Error missing_field(const Ctx& ctx, const Node& object, std::string_view name) {
  // Reported past the object's closing brace: {"text":"a","start":0} gives column 22, its full
  // length.
  return ctx.at(object.end, "missing field `" + std::string(name) + "`");
}

Error duplicate_field(const Ctx& ctx, const Node& object, std::size_t member, std::string_view name) {
  return ctx.at(object.keys[member].end, "duplicate field `" + std::string(name) + "`");
}

Error unknown_field(const Ctx& ctx, const Node& object, std::size_t member,
                    const std::vector<std::string_view>& expected) {
  // The offending name comes from keys[member], so member must index a recorded key.
  return ctx.at(object.keys[member].end, unknown("field", object.keys[member].name, expected));
}

Error unknown_variant(const Ctx& ctx, const Node& value, const std::vector<std::string_view>& expected) {
  return ctx.at(value.end, unknown("variant", value.text, expected));
}

Error too_short(const Ctx& ctx, const Node& array, std::size_t got, std::string_view expected,
                std::size_t count) {
  // Example: ["a", 1] read as a four-field record gives "invalid length 2, expected struct Word
  // with 4 elements".
  return ctx.at(array.end, "invalid length " + std::to_string(got) + ", expected " +
                               std::string(expected) + " with " + std::to_string(count) +
                               (count == 1 ? " element" : " elements"));
}

Error too_long(const Ctx& ctx, const Node& array, std::size_t count) {
  if (!ctx.cursor) {
    // Without a cursor there is no position to point at, so the lengths go into the message
    // instead.
    return Error{"invalid length " + std::to_string(array.items.size()) + ", expected " +
                     std::to_string(count) + " elements in sequence",
                 0, 0};
  }
  // Points one past the first byte of the first surplus element, so count must be less than
  // items.size(); in ["a", 1, 2, null, 5] the 5 is at offset 18, giving column 19.
  return ctx.at(array.items[count].begin + 1, std::string(message(ErrorCode::TrailingCharacters)));
}

Value to_value(const Node& node) {
  switch (node.type) {
    case Node::Type::null: return nullptr;
    case Node::Type::boolean: return node.boolean;
    // Builds a Value from whichever numeric alternative is held, keeping its kind.
    case Node::Type::number: return std::visit([](auto v) { return Value(v); }, node.number);
    case Node::Type::string: return node.text;
    case Node::Type::array: {
      Value out = Value::array();
      for (const Node& item : node.items) out.push_back(to_value(item));
      return out;
    }
    case Node::Type::object: {
      Value out = Value::object();
      // A later duplicate replaces the earlier member, as in json::parse.
      for (std::size_t i = 0; i < node.keys.size(); ++i) out[node.keys[i].name] = to_value(node.items[i]);
      return out;
    }
  }
  return nullptr;
}

std::expected<Node, Error> take_in(Cursor& cursor) {
  // Lives for the whole parse, so every nested string shares it.
  std::string scratch;
  auto node = take(cursor, scratch);
  if (!node) return node;
  // Any non-whitespace text after the value fails here, as "trailing characters".
  if (auto r = cursor.end(); !r) return std::unexpected(std::move(r.error()));
  return node;
}

}  // namespace velto::json::record_detail
