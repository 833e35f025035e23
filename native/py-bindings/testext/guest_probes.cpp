// Probes for the guest tool adapter and the artifact records: native code
// that invokes the tools of a built tool set, and records made directly.
#include <chrono>
#include <memory>
#include <optional>

#include "velto/core/semver.hpp"
#include "velto/py/bridge.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/errors.hpp"
#include "velto/py/guest.hpp"
#include "velto/py/registry.hpp"
#include "velto/py/tool.hpp"
#include "velto/py/type.hpp"
#include "velto/runtime/runtime.hpp"
#include "testext.hpp"

namespace velto::py::testext {
namespace {

namespace vt = velto::tool;

std::shared_ptr<const vt::ToolSet> tool_set_arg(const char* f, PyObject* o) {
  auto set = tool::tool_set_of(o);
  if (!set) bad_argument({f, "toolset"}, "ToolSet", o);
  return set;
}

std::size_t index_arg(const char* f, PyObject* o, const vt::ToolSet& set) {
  const std::uint64_t i = arg_u64({f, "index"}, o);
  if (i >= set.tools.size()) raise(PyExc_IndexError, "tool index out of range");
  return static_cast<std::size_t>(i);
}

// A ToolContext from a dict with any of its six keys.
vt::ToolContext context_arg(PyObject* o) {
  constexpr const char* f = "invoke_guest_tool";
  vt::ToolContext ctx;
  if (is_none_or_missing(o)) return ctx;
  if (!PyDict_Check(o)) bad_argument({f, "ctx"}, "dict", o);
  if (PyObject* v = PyDict_GetItemString(o, "tool_call_id")) ctx.tool_call_id = arg_str({f, "tool_call_id"}, v);
  if (PyObject* v = PyDict_GetItemString(o, "agent_id")) ctx.agent_id.emplace(arg_str({f, "agent_id"}, v));
  if (PyObject* v = PyDict_GetItemString(o, "trace")) ctx.trace = arg_str_list({f, "trace"}, v);
  if (PyObject* v = PyDict_GetItemString(o, "tokens_remaining")) ctx.tokens_remaining = arg_u32({f, "tokens_remaining"}, v);
  if (PyObject* v = PyDict_GetItemString(o, "time_ms_remaining")) ctx.time_ms_remaining = arg_u64({f, "time_ms_remaining"}, v);
  if (PyObject* v = PyDict_GetItemString(o, "iterations_remaining")) {
    ctx.iterations_remaining = arg_u32({f, "iterations_remaining"}, v);
  }
  return ctx;
}

Body invoke_body(TaskLocalsPtr locals, std::shared_ptr<const vt::ToolSet> set, std::size_t index,
                 velto::json::Value args, vt::ToolContext ctx, std::int64_t repeat, bool scoped) {
  // Resume on a worker first: the adapter then runs where native callers run it.
  co_await rt::sleep_for(std::chrono::milliseconds(0));
  const std::shared_ptr<vt::Tool>& tool = set->tools[index];
  vt::ToolResult result = velto::json::Value();
  for (std::int64_t i = 0; i < repeat; ++i) {
    auto op = [&] {
      std::optional<guest::ToolInvokeScope> scope;
      if (scoped) scope.emplace(locals);
      return tool->invoke(args, ctx);
    }();
    result = co_await std::move(op);
    if (!result) break;
  }
  co_return with_gil([&]() -> Ref {
    if (!result) errors::raise_mapped(std::move(result.error()));
    return json_to_py(*result);
  });
}

// invoke_guest_tool(toolset, index, args, ctx=None, repeat=1, scoped=True):
// awaits the tool's invocation `repeat` times from a runtime worker and
// returns the last result; a failure raises errors.AgentError. Unscoped, the
// invoking call's loop is not named to the adapter.
Ref invoke_guest_tool(PyObject*, const RawArgs& raw) {
  constexpr const char* f = "invoke_guest_tool";
  auto [ts, index, args, ctx, repeat, scoped] =
      parse<6>({f, {"toolset", "index", "args", "ctx", "repeat", "scoped"}, 3}, raw);
  auto set = tool_set_arg(f, ts);
  const std::size_t i = index_arg(f, index, *set);
  velto::json::Value value = py_to_json(args);
  vt::ToolContext context = context_arg(ctx);
  const std::int64_t n = repeat ? arg_i64({f, "repeat"}, repeat) : 1;
  const bool in_scope = scoped ? arg_bool({f, "scoped"}, scoped) : true;
  return spawn_awaitable([set, i, value = std::move(value), context = std::move(context), n,
                          in_scope](TaskLocalsPtr locals) mutable {
    return invoke_body(std::move(locals), std::move(set), i, std::move(value), std::move(context), n, in_scope);
  });
}

// tool_descriptor(toolset, index) -> (id, name, description)
Ref tool_descriptor(PyObject*, const RawArgs& raw) {
  auto [ts, index] = parse<2>({"tool_descriptor", {"toolset", "index"}, 2}, raw);
  auto set = tool_set_arg("tool_descriptor", ts);
  const vt::ToolDescriptor& d = set->tools[index_arg("tool_descriptor", index, *set)]->descriptor();
  return Ref::checked(Py_BuildValue("(NNN)", to_py(d.id.value()).release(), to_py(d.name).release(),
                                    to_py(d.description).release()));
}

Body hold_body(std::shared_ptr<const vt::ToolSet> set) {
  // Waits until this body holds the only handle, then drops it on the worker.
  long seen = 0;
  for (int i = 0; i < 5000 && set.use_count() > 1; ++i) co_await rt::sleep_for(std::chrono::milliseconds(1));
  seen = set.use_count();
  set.reset();
  co_return with_gil([&] { return to_py_i64(seen); });
}

// drop_tool_set_on_worker(toolset): an awaitable whose body keeps a handle to
// the set until the Python object has gone, then releases the set on a
// runtime worker without the interpreter lock; returns the handle count it
// saw last (1 when it dropped the last one).
Ref drop_tool_set_on_worker(PyObject*, const RawArgs& raw) {
  auto [ts] = parse<1>({"drop_tool_set_on_worker", {"toolset"}, 1}, raw);
  return spawn_awaitable(hold_body(tool_set_arg("drop_tool_set_on_worker", ts)));
}

// make_artifact_record(kind, id, version, payload, published_at_ms,
//                      baseline_pass_rate=None, current_pass_rate=None)
Ref make_artifact_record(PyObject*, const RawArgs& raw) {
  constexpr const char* f = "make_artifact_record";
  auto [kind, id, version, payload, at, baseline, current] = parse<7>(
      {f, {"kind", "id", "version", "payload", "published_at_ms", "baseline_pass_rate", "current_pass_rate"}, 5},
      raw);
  velto::registry::ArtifactRecord r;
  auto k = velto::registry::artifact_kind_from_name(arg_str_view({f, "kind"}, kind));
  if (!k) raise(PyExc_ValueError, "unknown kind");
  r.kind = *k;
  r.id = arg_str({f, "id"}, id);
  r.version = parse_version(arg_str_view({f, "version"}, version));
  r.payload = py_to_json(payload);
  r.published_at_ms = arg_i64({f, "published_at_ms"}, at);
  if (!is_none_or_missing(baseline)) r.baseline_pass_rate = static_cast<float>(arg_f64({f, "baseline"}, baseline));
  if (!is_none_or_missing(current)) r.current_pass_rate = static_cast<float>(arg_f64({f, "current"}, current));
  return registry::wrap_artifact_record(std::move(r));
}

}  // namespace

void add_guest_probes(std::vector<PyMethodDef>& table) {
  table.push_back(function_def<invoke_guest_tool>("invoke_guest_tool"));
  table.push_back(function_def<tool_descriptor>("tool_descriptor"));
  table.push_back(function_def<drop_tool_set_on_worker>("drop_tool_set_on_worker"));
  table.push_back(function_def<make_artifact_record>("make_artifact_record"));
}

}  // namespace velto::py::testext
