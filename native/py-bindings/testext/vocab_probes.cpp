// Builders for the vocabulary classes that no Python operation returns
// (turn results, snapshots, checkpoint metadata), and a reader of what a
// cached turn stores but never shows.
#include <optional>
#include <string>
#include <vector>

#include "testext.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/vocab.hpp"

namespace velto::py::testext {
namespace {

namespace tokens = velto_infer_core::tokens;

std::optional<tokens::FinishReason> reason_from_index(ArgRef arg, PyObject* o) {
  const std::int64_t i = arg_i64(arg, o);
  if (i < 0) return std::nullopt;
  if (i > 4) raise(PyExc_ValueError, "finish reason index out of range");
  return static_cast<tokens::FinishReason>(i);
}

// make_turn_result(text, usage, finish_reason, tool_calls): `usage` is a tuple
// of the four counts, `finish_reason` a discriminant (-1 for none),
// `tool_calls` a list of (id, name, arguments) tuples.
Ref make_turn_result(PyObject*, const RawArgs& raw) {
  constexpr const char* f = "make_turn_result";
  auto [text, usage, reason, calls] = parse<4>({f, {"text", "usage", "finish_reason", "tool_calls"}, 4}, raw);
  agent::TurnResult result;
  result.text = arg_str({f, "text"}, text);
  if (!PyArg_ParseTuple(usage, "IIII", &result.usage.input_tokens, &result.usage.output_tokens,
                        &result.usage.reasoning_tokens, &result.usage.cached_tokens)) {
    throw ErrorAlreadySet{};
  }
  result.finish_reason = reason_from_index({f, "finish_reason"}, reason);
  Ref seq = Ref::checked(PySequence_Fast(calls, "tool_calls must be a sequence"));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    const char *id, *name, *args;
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq.get(), i), "sss", &id, &name, &args)) {
      throw ErrorAlreadySet{};
    }
    result.tool_calls.push_back({id, name, args});
  }
  return agent::wrap_turn_result(std::move(result));
}

// make_snapshot(workflow_id, run_id, super_step, label, values, timestamp_ms):
// `values` is a dict of JSON-serialisable values.
Ref make_snapshot(PyObject*, const RawArgs& raw) {
  constexpr const char* f = "make_snapshot";
  auto [w, r, step, label, values, ts] =
      parse<6>({f, {"workflow_id", "run_id", "super_step", "label", "values", "timestamp_ms"}, 6}, raw);
  velto::state::Snapshot snapshot;
  snapshot.key = {arg_str({f, "workflow_id"}, w), arg_str({f, "run_id"}, r), arg_u64({f, "super_step"}, step)};
  snapshot.label = arg_str({f, "label"}, label);
  if (!PyDict_Check(values)) bad_argument({f, "values"}, "dict", values);
  const velto::json::Value object = py_to_json(values);
  for (const auto& [k, v] : object.items()) snapshot.values.emplace(k, v);
  snapshot.timestamp_ms = arg_i64({f, "timestamp_ms"}, ts);
  return state::wrap_snapshot(std::move(snapshot));
}

// make_checkpoint_meta(workflow_id, run_id, super_step, timestamp_ms)
Ref make_checkpoint_meta(PyObject*, const RawArgs& raw) {
  constexpr const char* f = "make_checkpoint_meta";
  auto [w, r, step, ts] = parse<4>({f, {"workflow_id", "run_id", "super_step", "timestamp_ms"}, 4}, raw);
  return state::wrap_checkpoint_meta({arg_str({f, "workflow_id"}, w), arg_str({f, "run_id"}, r),
                                      arg_u64({f, "super_step"}, step), arg_i64({f, "timestamp_ms"}, ts)});
}

// cached_turn_finish_reason(turn): the finish reason name that a
// `cache.CachedTurn` stores, or None.
Ref cached_turn_finish_reason(PyObject*, const RawArgs& raw) {
  auto [turn] = parse<1>({"cached_turn_finish_reason", {"turn"}, 1}, raw);
  using O = Object<velto::cache::CachedTurn>;
  Ref root = Ref::checked(PyImport_ImportModule("velto_agents._native"));
  Ref module = Ref::checked(PyObject_GetAttrString(root.get(), "cache"));
  Ref cls = Ref::checked(PyObject_GetAttrString(module.get(), "CachedTurn"));
  if (Py_TYPE(turn) != reinterpret_cast<PyTypeObject*>(cls.get())) {
    bad_argument({"cached_turn_finish_reason", "turn"}, "CachedTurn", turn);
  }
  const auto& reason = reinterpret_cast<O*>(turn)->value.finish_reason;
  if (!reason) return Ref::incref(Py_None);
  return to_py(tokens::name(*reason));
}

}  // namespace

void add_vocab_probes(std::vector<PyMethodDef>& table) {
  table.push_back(function_def<make_turn_result>("make_turn_result"));
  table.push_back(function_def<make_snapshot>("make_snapshot"));
  table.push_back(function_def<make_checkpoint_meta>("make_checkpoint_meta"));
  table.push_back(function_def<cached_turn_finish_reason>("cached_turn_finish_reason"));
}

}  // namespace velto::py::testext
