/*
 * Implements read_tagged by taking one JSON value from the text and dispatching on its shape. An
 * object goes to read_union. For an array, the first element is split off as the tag and the rest
 * go to read_body. read_body walks the variants of json::Union<V> at compile time and reads the
 * one whose tag matches through read_variant. Errors that carry no position get the position of
 * the whole value's last byte.
 */
#pragma once
// Implementation of rtws::read_tagged (included by realtime_ws.hpp).
#include <tuple>
#include <utility>

namespace velto::tts::rtws {
namespace tagged_detail {

using json::Node;
using json::record_detail::Ctx;
using json::record_detail::Status;

// Reads the chosen variant's members from `body`: the object itself (its tag
// member skipped) or the array of the remaining elements.
template <class V, std::size_t I>
Status read_variant(const Ctx& ctx, const Node& body, bool positional, V& out) {
  using Def = std::decay_t<decltype(std::get<I>(json::Union<V>::variants))>;
  using T = typename Def::type;
  T value{};
  // A variant whose type is not a record is emplaced value-initialized, and its body is never
  // read.
  if constexpr (json::record_detail::IsRecord<T>) {
    // The positional form reads the members in declared order; the object form reads them while
    // skipping the tag member.
    Status s = positional ? json::record_detail::read_record(ctx, body, value)
                          : json::record_detail::read_record(ctx, body, value, json::Union<V>::tag);
    if (!s) return s;
  }
  out.template emplace<I>(std::move(value));
  return {};
}

template <class V>
Status read_body(const Ctx& ctx, const Node& tag, const Node& body, bool positional, V& out) {
  using U = json::Union<V>;
  constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(U::variants)>>;
  std::optional<Status> chosen;
  // In the first pass, the first non-catch-all variant with a matching tag wins. Only if none
  // matched does the second pass emplace the first catch-all variant with default content,
  // ignoring the body.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((!chosen && !std::get<I>(U::variants).catch_all && std::get<I>(U::variants).tag == tag.text
          ? void(chosen = read_variant<V, I>(ctx, body, positional, out))
          : void()),
     ...);
    ((!chosen && std::get<I>(U::variants).catch_all ? void((out.template emplace<I>(), chosen = Status{}))
                                                     : void()),
     ...);
  }(std::make_index_sequence<n>{});
  if (chosen) return std::move(*chosen);
  std::vector<std::string_view> names;
  // Catch-all variants are left out of the names given in the error.
  std::apply([&](const auto&... d) { ((d.catch_all ? void() : names.push_back(d.tag)), ...); }, U::variants);
  return std::unexpected(json::record_detail::unknown_variant(ctx, tag, names));
}

}  // namespace tagged_detail

template <class V>
std::expected<V, json::Error> read_tagged(std::string_view text) {
  using namespace tagged_detail;
  using U = json::Union<V>;
  json::Cursor cursor(text);
  auto taken = json::record_detail::take_in(cursor);
  if (!taken) return std::unexpected(std::move(taken.error()));
  Node& node = *taken;
  // The body is read as a buffered value: its errors get the position of
  // the whole value's last byte.
  const Ctx body_ctx{nullptr};
  V out{};
  Status status;
  if (node.type == Node::Type::object) {
    status = json::record_detail::read_union(body_ctx, node, out);
  } else if (node.type == Node::Type::array) {
    // An empty array [] is reported as missing the tag field.
    if (node.items.empty()) {
      status = std::unexpected(json::record_detail::missing_field(body_ctx, node, U::tag));
    } else if (node.items[0].type != Node::Type::string) {
      status = std::unexpected(json::record_detail::invalid_type(body_ctx, node.items[0], "variant identifier"));
    } else {
      // For example, ["x", 1, 2] gives the tag "x" and rest [1, 2]. The rest keeps the whole
      // array's byte span.
      Node tag = std::move(node.items[0]);
      Node rest;
      rest.type = Node::Type::array;
      rest.begin = node.begin;
      rest.end = node.end;
      rest.number_error = node.number_error;
      rest.items.assign(std::make_move_iterator(node.items.begin() + 1),
                        std::make_move_iterator(node.items.end()));
      status = read_body(body_ctx, tag, rest, true, out);
    }
  } else {
    // This is the only error read with the cursor's context, so it carries its own position.
    status = std::unexpected(json::record_detail::invalid_type(Ctx{&cursor}, node, U::expected));
  }
  if (!status) {
    json::Error e = std::move(status.error());
    // A line of 0 marks an unpositioned error. The node.end > 0 test keeps end - 1 from wrapping.
    if (e.line == 0 && node.end > 0) e = cursor.error_at(node.end - 1, e.message);
    return std::unexpected(std::move(e));
  }
  return out;
}

}  // namespace velto::tts::rtws
