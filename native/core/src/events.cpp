/*
 * Serializes an EventEnvelope to JSON in two ways: write_json appends compact text to a string,
 * and to_json_value builds a JSON Value tree. Both walk the active event alternative through
 * visit_members, passing either a TextWriter or a ValueBuilder callback, so each alternative's
 * member list is written down only once. The envelope's run ids and tags are left out when absent
 * or empty, while an empty correlation_id and empty optional event members still appear as null.
 * In both forms the event's kind string comes from kKinds, indexed by the variant's alternative
 * index.
 */
#include "velto/core/events.hpp"

#include <charconv>
#include <type_traits>

namespace agents_core {
namespace {

using velto::json::Value;
using velto_infer_core::tokens::FinishReason;

// Inherits each lambda's call operator so that one std::visit call can dispatch on the active
// alternative; an alternative without a matching lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// The one list of each variant's members, in order, shared by the JSON text
// writer and the JSON value builder. `m(name, field)` is called per member.
template <class Members>
void visit_members(const Event& event, Members&& m) {
  // The order of the m calls in each lambda is the member order in write_json's text, so
  // reordering them changes the emitted JSON.
  std::visit(Overload{
                 [&](const StrategyResolved& e) {
                   m("strategy", e.strategy);
                   m("agent_id", e.agent_id);
                   m("elapsed_ms", e.elapsed_ms);
                   m("tokens_used", e.tokens_used);
                 },
                 [&](const ToolInvoked& e) {
                   m("tool_id", e.tool_id);
                   m("args_hash", e.args_hash);
                   m("elapsed_ms", e.elapsed_ms);
                   m("ok", e.ok);
                 },
                 [&](const ToolCallStreamed& e) {
                   m("agent_id", e.agent_id);
                   m("tool_name", e.tool_name);
                   m("arguments_hash", e.arguments_hash);
                   m("iteration", e.iteration);
                 },
                 [&](const AgentTurn& e) {
                   m("agent_id", e.agent_id);
                   m("input_tokens", e.input_tokens);
                   m("output_tokens", e.output_tokens);
                   m("reasoning_tokens", e.reasoning_tokens);
                   m("cached_tokens", e.cached_tokens);
                   m("finish_reason", e.finish_reason);
                   m("elapsed_ms", e.elapsed_ms);
                 },
                 [&](const WorkflowStep& e) {
                   m("workflow_id", e.workflow_id);
                   m("step_id", e.step_id);
                   m("step_kind", e.step_kind);
                   m("elapsed_ms", e.elapsed_ms);
                   m("ok", e.ok);
                 },
                 [&](const HarnessIteration& e) {
                   m("harness_id", e.harness_id);
                   m("iteration", e.iteration);
                   m("outcome", e.outcome);
                   m("budget_remaining_tokens", e.budget_remaining_tokens);
                 },
                 [&](const Backpressure& e) {
                   m("actor_path", e.actor_path);
                   m("queued", e.queued);
                   m("dropped", e.dropped);
                 },
             },
             event);
}

// Writes the decimal digits of any integer type. 24 chars covers the 20 characters of the widest
// 64-bit value, -9223372036854775808, and the returned ptr from to_chars marks the end of what it
// wrote.
void append_int(std::string& out, auto v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Always emits a leading comma, so the first member of an object must be written by hand;
// write_json writes timestamp_ms and kind directly, before any key passes through here.
void append_key(std::string& out, std::string_view key) {
  out += ",\"";
  out += key;  // member names are plain ASCII
  out += "\":";
}

// Callback for visit_members that appends one JSON member to out per call; overload resolution on
// the field's type picks its encoding.
struct TextWriter {
  std::string& out;

  void operator()(std::string_view key, const std::string& v) const {
    append_key(out, key);
    velto::json::write_string(out, v);
  }
  // An engaged optional reuses the plain string overload; an empty one becomes null, so the member
  // still appears.
  void operator()(std::string_view key, const std::optional<std::string>& v) const {
    if (v) return (*this)(key, *v);
    append_key(out, key);
    out += "null";
  }
  // Writes the name from tokens::name between quotes without escaping it; an empty optional
  // becomes null.
  void operator()(std::string_view key, const std::optional<FinishReason>& v) const {
    append_key(out, key);
    if (!v) {
      out += "null";
      return;
    }
    out += '"';
    out += velto_infer_core::tokens::name(*v);
    out += '"';
  }
  // As a non-template function, this overload wins over the integral template for bool, so flags
  // print as true/false rather than 1/0.
  void operator()(std::string_view key, bool v) const {
    append_key(out, key);
    out += v ? "true" : "false";
  }
  // Catches every other integer width, for example a uint64 args_hash of 18446744073709551615,
  // which prints in full.
  void operator()(std::string_view key, std::integral auto v) const {
    append_key(out, key);
    append_int(out, v);
  }
};

// Callback for visit_members that assigns each member into a JSON object value. Only the optionals
// need their own overloads: an empty one maps to null, and a FinishReason maps to its name string.
struct ValueBuilder {
  Value& object;

  void operator()(std::string_view key, const std::optional<std::string>& v) const {
    object[std::string(key)] = v ? Value(*v) : Value(nullptr);
  }
  void operator()(std::string_view key, const std::optional<FinishReason>& v) const {
    object[std::string(key)] =
        v ? Value(std::string(velto_infer_core::tokens::name(*v))) : Value(nullptr);
  }
  // Strings, bools and integers go straight into Value assignment.
  void operator()(std::string_view key, const auto& v) const { object[std::string(key)] = v; }
};

// Indexed by Event::index(), so the entries must follow the order of the variant's alternatives;
// the static_assert checks only the count, not the order.
constexpr std::string_view kKinds[] = {"strategy_resolved", "tool_invoked", "tool_call_streamed",
                                       "agent_turn",        "workflow_step", "harness_iteration",
                                       "backpressure"};
static_assert(std::size(kKinds) == std::variant_size_v<Event>);

}  // namespace

std::string_view kind_name(const Event& event) noexcept { return kKinds[event.index()]; }

// The text is one compact object in this order: timestamp_ms, correlation_id (null when absent),
// run_id, parent_run_id, tags, then event with kind first and the variant's members after it.
void write_json(std::string& out, const EventEnvelope& e) {
  out += "{\"timestamp_ms\":";
  append_int(out, e.timestamp_ms);
  const TextWriter w{out};
  w("correlation_id", e.correlation_id);
  if (e.run_id) w("run_id", e.run_id->value());
  if (e.parent_run_id) w("parent_run_id", e.parent_run_id->value());
  // An empty tag list is omitted rather than written as [].
  if (!e.tags.empty()) {
    out += ",\"tags\":[";
    for (std::size_t i = 0; i < e.tags.size(); ++i) {
      if (i > 0) out += ',';
      velto::json::write_string(out, e.tags[i]);
    }
    out += ']';
  }
  // kind is copied from kKinds without escaping; those entries are plain lowercase words.
  out += ",\"event\":{\"kind\":\"";
  out += kind_name(e.event);
  out += '"';
  visit_members(e.event, w);
  out += "}}";
}

// Holds the same content as write_json. Run ids and tags are likewise left out when absent or
// empty, so a parse of the text can match this value.
Value to_json_value(const EventEnvelope& e) {
  Value object = Value::object();
  // Non-negative integers are unsigned in a JSON value, as the reader makes them.
  object["timestamp_ms"] = e.timestamp_ms >= 0 ? Value(static_cast<std::uint64_t>(e.timestamp_ms))
                                               : Value(e.timestamp_ms);
  // An absent correlation id is null here too, matching the text form.
  object["correlation_id"] = e.correlation_id ? Value(*e.correlation_id) : Value(nullptr);
  if (e.run_id) object["run_id"] = e.run_id->value();
  if (e.parent_run_id) object["parent_run_id"] = e.parent_run_id->value();
  if (!e.tags.empty()) object["tags"] = e.tags;
  Value event = Value::object();
  event["kind"] = std::string(kind_name(e.event));
  visit_members(e.event, ValueBuilder{event});
  object["event"] = std::move(event);
  return object;
}

}  // namespace agents_core
