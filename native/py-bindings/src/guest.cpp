// The `guest` submodule: process-wide registries of factories written in
// Python, and the adapter through which a registered Python tool serves as a
// native tool.
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velto/core/quoted.hpp"
#include "velto/py/bridge.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/guest.hpp"
#include "velto/py/module.hpp"
#include "velto/py/submodules.hpp"
#include "velto/py/tool.hpp"
#include "velto/py/type.hpp"
#include "velto/registry/sharded_map.hpp"
#include "velto/tool/toolset.hpp"

namespace velto::py::guest {
namespace {

namespace asio = boost::asio;
namespace vt = velto::tool;
namespace ac = agents_core;
using velto::json::Value;

// Joined with adjacent string literals to form qualified names, so it has to stay a literal macro.
#define GUEST_MODULE "velto_agents._native.guest"

// ---- the registries ---------------------------------------------------------------

using FactoryKey = std::pair<std::string, std::string>;  // (kind, key)

// Computes h(kind) * 31 + h(key), so the order of the pair matters; unsigned overflow simply
// wraps.
struct FactoryKeyHash {
  std::size_t operator()(const FactoryKey& k) const noexcept {
    std::hash<std::string_view> h;
    return h(k.first) * 31 + h(k.second);
  }
};

// A tool registered with a descriptor. The descriptor is copied at registration, and the holder is
// the same one stored under ("tool", key) in the factory map.
struct ToolEntry {
  vt::ToolDescriptor descriptor;
  TargetPtr target;
};

using FactoryMap = velto::registry::ShardedMap<FactoryKey, TargetPtr, FactoryKeyHash>;
using ToolMap = velto::registry::ShardedMap<std::string, ToolEntry>;

// Both live until the process ends; they are never destroyed, so no Python
// reference is released after the interpreter has gone.
FactoryMap& guest_factories() {
  static auto* map = new FactoryMap();
  return *map;
}
ToolMap& guest_tools() {
  static auto* map = new ToolMap();
  return *map;
}

// Inserts (kind, key) -> holder. A replaced holder is released by the caller's
// statement, after the shard lock: its object's finaliser may call back into
// these registries.
void register_kind(std::string kind, std::string key, TargetPtr target) {
  // insert_or_assign hands back the displaced holder, if there is one. Naming it `replaced` keeps
  // it alive until this function returns.
  auto replaced = guest_factories().insert_or_assign(FactoryKey{std::move(kind), std::move(key)}, std::move(target));
}

// Takes a new strong reference, so the caller keeps its own. The const holder is shared by every
// TargetPtr copy made from it.
TargetPtr hold(PyObject* target) { return std::make_shared<const TargetHolder>(TargetHolder{Ref::incref(target)}); }

// ---- GuestHandle ------------------------------------------------------------------

struct GuestHandle {
  // Holds only the two strings, not the target, so dropping a handle in Python leaves the
  // registration in place.
  std::string kind;
  std::string key;
};

struct GuestHandleClass {
  using O = Object<GuestHandle>;
  // as<O> assumes self is an instance of this type; the slots below are installed only on it.
  static const GuestHandle& value(PyObject* self) { return as<O>(self)->value; }
  static Ref wrap(GuestHandle h) { return make<O>(type(), std::move(h)); }

  static Ref kind(PyObject* self) { return to_py(value(self).kind); }
  static Ref key(PyObject* self) { return to_py(value(self).key); }
  // For kind tool and key k1 the result reads GuestHandle(kind=…, key=…), with each value quoted
  // by append_quoted.
  static Ref repr(PyObject* self) {
    std::string out = "GuestHandle(kind=";
    ac::append_quoted(out, value(self).kind);
    out += ", key=";
    ac::append_quoted(out, value(self).key);
    out += ')';
    return to_py(out);
  }

  // kind and key are exposed only through getters, so Python sees them as read-only properties.
  static PyTypeObject* build() {
    return TypeBuilder::of<O>(GUEST_MODULE ".GuestHandle",
                              "Shared handle returned to Python after registration. Holds the\n"
                              "user's class/instance + a stable string key.")
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .property("kind", &getter<kind>)
        .property("key", &getter<key>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// ---- module functions --------------------------------------------------------------

template <const char* Kind, const char* Name>
Ref register_simple(PyObject*, const RawArgs& raw) {
  // Static, so the "name()" label used in argument errors is built once per instantiation and
  // outlives every call.
  static const std::string fname = std::string(Name) + "()";
  // The trailing 2 means key and target are both required.
  auto [key, target] = parse_full<2>({fname.c_str(), {"key", "target"}, 2}, raw);
  std::string key_text = conv_str("key", key);
  // Kind is the template's literal, e.g. persona. Registering the same (kind, key) again replaces
  // the earlier target.
  register_kind(Kind, key_text, hold(target));
  return GuestHandleClass::wrap({Kind, std::move(key_text)});
}

Ref register_strategy_factory(PyObject*, const RawArgs& raw) {
  auto [kind, key, target] =
      parse_full<3>({"register_strategy_factory()", {"kind", "key", "target"}, 3}, raw);
  // The kind is stored with a strategy: prefix. For example, kind react with key k becomes
  // ("strategy:react", "k"), which cannot collide with the plain kinds. The handle returned also
  // carries the prefixed kind.
  std::string kind_text = "strategy:" + conv_str("kind", kind);
  std::string key_text = conv_str("key", key);
  register_kind(kind_text, key_text, hold(target));
  return GuestHandleClass::wrap({std::move(kind_text), std::move(key_text)});
}

Ref register_tool_factory(PyObject*, const RawArgs& raw) {
  // Only key and target are required; descriptor defaults to None.
  auto [key, target, descriptor] =
      parse_full<3>({"register_tool_factory()", {"key", "target", "descriptor"}, 2}, raw);
  std::string key_text = conv_str("key", key);
  std::optional<vt::ToolDescriptor> copy;
  // Without a descriptor the target is only a factory under ("tool", key), and build_guest_toolset
  // will not find it. With one, it also enters the tool map.
  if (!is_none_or_missing(descriptor)) {
    const vt::ToolDescriptor* d = tool::tool_descriptor_of(descriptor);
    if (!d) cannot_convert("descriptor", descriptor, "ToolDescriptor");
    // The descriptor is checked and copied before either map is touched.
    copy = *d;
  }
  // One holder, and so one Python reference, is shared by both map entries.
  TargetPtr holder = hold(target);
  if (copy) {
    // A replaced entry goes at the end of this statement, after the lock.
    auto replaced = guest_tools().insert_or_assign(key_text, ToolEntry{std::move(*copy), holder});
  }
  register_kind("tool", key_text, std::move(holder));
  return GuestHandleClass::wrap({"tool", std::move(key_text)});
}

// PyList_SET_ITEM takes over the reference released from to_py and fills the slots PyList_New left
// empty.
Ref str_list(const std::vector<std::string>& items) {
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py(items[i]).release());
  }
  return list;
}

// Keys come in the sharded map's iteration order, which need not match registration order. For
// kind tool, keys from the tool map are merged in, and the find skips any already listed so each
// key appears once.
Ref list_factories(PyObject*, const RawArgs& raw) {
  auto [kind] = parse_full<1>({"list_factories()", {"kind"}, 1}, raw);
  const std::string_view kind_text = conv_str_view("kind", kind);
  std::vector<std::string> keys;
  guest_factories().for_each([&](const FactoryKey& k, const TargetPtr&) {
    if (k.first == kind_text) keys.push_back(k.second);
  });
  if (kind_text == "tool") {
    std::vector<std::string> tool_keys;
    guest_tools().for_each([&](const std::string& k, const ToolEntry&) { tool_keys.push_back(k); });
    for (auto& k : tool_keys) {
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
    }
  }
  return str_list(keys);
}

// The count is read before clearing and sums both maps, so a tool registered with a descriptor
// counts twice: once as a factory and once as a tool.
Ref clear_factories(PyObject*, const RawArgs& raw) {
  parse_full<0>({"clear_factories()", {}}, raw);
  const std::size_t count = guest_factories().size() + guest_tools().size();
  // The removed entries are released here, outside every shard lock.
  { auto removed = guest_factories().take_all(); }
  { auto removed = guest_tools().take_all(); }
  return to_py_u64(count);
}

// id and version are required; keys defaults to every key in the tool map. The version is parsed
// before any lookup, so a bad version fails first. An unknown key raises KeyError, and the partly
// filled set is discarded.
Ref build_guest_toolset(PyObject*, const RawArgs& raw) {
  auto [id, version, keys] = parse_full<3>({"build_guest_toolset()", {"id", "version", "keys"}, 2}, raw);
  std::string id_text = conv_str("id", id);
  const std::string version_text = conv_str("version", version);
  std::vector<std::string> key_list;
  const bool all_keys = is_none_or_missing(keys);
  if (!all_keys) key_list = conv_str_list("keys", keys);
  ac::Version parsed = parse_version(version_text);
  if (all_keys) {
    guest_tools().for_each([&](const std::string& k, const ToolEntry&) { key_list.push_back(k); });
  }
  auto set = std::make_shared<vt::ToolSet>();
  for (const std::string& key : key_list) {
    // get returns the entry by value, so the descriptor can be moved out without touching the map.
    std::optional<ToolEntry> entry = guest_tools().get(key);
    if (!entry) raise(PyExc_KeyError, "no guest tool registered with key " + ac::quoted(key));
    // Each adapter holds a reference of its own, which the cycle collector
    // can then find through the set that owns the adapter.
    set->tools.push_back(make_adapter(std::move(entry->descriptor), hold(entry->target->object.get())));
  }
  set->id = std::move(id_text);
  set->version = std::move(parsed);
  return tool::wrap_tool_set(std::move(set));
}

// ---- the adapter ---------------------------------------------------------------------

thread_local TaskLocalsPtr t_scope_locals;

// "<qualified type name>: <str(exception)>"
std::string describe(PyObject* exc) {
  // Prefers the qualified name and falls back to _PyType_Name when that lookup fails or does not
  // yield text. If str(exc) fails, a fixed placeholder is used instead. For example,
  // ValueError('bad') gives ValueError: bad.
  std::string out;
  PyTypeObject* type = Py_TYPE(exc);
  if (Ref name = Ref::steal(PyType_GetQualName(type)); name && PyUnicode_Check(name.get())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
    if (s) out.assign(s, static_cast<std::size_t>(n));
  }
  // Clears any error the name lookup set, so PyObject_Str below runs with nothing pending.
  PyErr_Clear();
  if (out.empty()) out = _PyType_Name(type);
  out += ": ";
  Ref text = Ref::steal(PyObject_Str(exc));
  Py_ssize_t n = 0;
  const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
  if (s) {
    out.append(s, static_cast<std::size_t>(n));
  } else {
    PyErr_Clear();
    out += "<exception str() failed>";
  }
  return out;
}

// The message for the Python error currently set (which is cleared).
std::string describe_current(const char* prefix) {
  // With no pending error, the message is the prefix followed by unknown error.
  Ref exc = fetch_exception();
  if (!exc) return std::string(prefix) + "unknown error";
  return prefix + describe(exc.get());
}

// Every guest-tool failure reaches the core as a tool invocation error that carries the message.
ac::AgentError failure(std::string message) { return ac::AgentError::tool_invocation(std::move(message)); }

// Whether `o` has the attribute: an AttributeError while reading it means no;
// any other error propagates.
bool has_attr(PyObject* o, const char* name) {
  Ref a = Ref::steal(PyObject_GetAttrString(o, name));
  if (a) return true;
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return false;
  }
  // Leaves the interpreter's error set, so the caller's catch can describe it.
  throw ErrorAlreadySet{};
}

// check on the value turns a failed conversion into ErrorAlreadySet before the dict is touched.
// PyDict_SetItemString adds its own reference to the value.
void set_item(PyObject* dict, const char* key, Ref value) {
  check(PyDict_SetItemString(dict, key, check(value.get())));
}

// Builds the second argument to invoke: tool_call_id, trace as a list of strings, and the three
// remaining budgets as unsigned integers. The agent_id key is present only when the context has
// one.
Ref context_dict(const vt::ToolContext& ctx) {
  Ref dict = Ref::checked(PyDict_New());
  set_item(dict.get(), "tool_call_id", to_py(ctx.tool_call_id));
  if (ctx.agent_id) set_item(dict.get(), "agent_id", to_py(ctx.agent_id->value()));
  Ref trace = Ref::checked(PyList_New(static_cast<Py_ssize_t>(ctx.trace.size())));
  for (std::size_t i = 0; i < ctx.trace.size(); ++i) {
    PyList_SET_ITEM(trace.get(), static_cast<Py_ssize_t>(i), to_py(ctx.trace[i]).release());
  }
  set_item(dict.get(), "trace", std::move(trace));
  set_item(dict.get(), "tokens_remaining", to_py_u64(ctx.tokens_remaining));
  set_item(dict.get(), "time_ms_remaining", to_py_u64(ctx.time_ms_remaining));
  set_item(dict.get(), "iterations_remaining", to_py_u64(ctx.iterations_remaining));
  return dict;
}

// result is what invoke returned; coroutine says whether it still has to be awaited on an event
// loop.
struct Called {
  Ref result;
  bool coroutine = false;
};

constexpr const char* kShutdown = "interpreter is shutting down";

// Converts the arguments, builds the context, resolves the tool, calls its
// `invoke` and asks whether the result is a coroutine.
std::expected<Called, ac::AgentError> call_tool(const TargetHolder& target, const Value& args,
                                                const vt::ToolContext& ctx, const TaskLocals* locals) {
  // If the lock cannot be taken because the interpreter is shutting down, no Python call is made
  // and the call fails at once.
  WorkerGil gil;
  if (!gil.acquired()) return std::unexpected(failure(std::string("guest tool: ") + kShutdown));
  // Awaitable methods the tool calls reuse the loop of the invoking call.
  CurrentLocals current(locals);
  Called out;
  try {
    Ref py_args = json_to_py(args);
    Ref py_ctx = context_dict(ctx);
    PyObject* object = target.object.get();
    Ref tool;
    // A callable that has __call__ but no invoke attribute is called with no arguments, and the
    // result is used as the tool. This means a fresh instance is made on every invocation.
    // Anything with an invoke attribute is used as is.
    if (PyCallable_Check(object) && has_attr(object, "__call__") && !has_attr(object, "invoke")) {
      tool = Ref::checked(PyObject_CallNoArgs(object));
    } else {
      tool = Ref::incref(object);
    }
    Ref invoke = Ref::checked(PyObject_GetAttrString(tool.get(), "invoke"));
    // invoke receives two positional arguments: the JSON arguments converted to Python, and the
    // context dict.
    out.result = Ref::checked(PyObject_CallFunctionObjArgs(invoke.get(), py_args.get(), py_ctx.get(), nullptr));
    // Only inspect.iscoroutine decides the path, so other awaitables such as futures are treated
    // as plain return values.
    Ref inspect = Ref::checked(PyImport_ImportModule("inspect"));
    Ref iscoroutine = Ref::checked(PyObject_GetAttrString(inspect.get(), "iscoroutine"));
    Ref answer = Ref::checked(PyObject_CallOneArg(iscoroutine.get(), out.result.get()));
    out.coroutine = check(PyObject_IsTrue(answer.get())) != 0;
  } catch (const ErrorAlreadySet&) {
    // A partial result is dropped here, while the lock is still held.
    out.result.reset();
    return std::unexpected(failure(describe_current("guest tool: ")));
  }
  return out;
}

// The loop and context a coroutine result runs in: the scope's, or those of
// the loop running in this thread. On failure the coroutine is closed, so it
// is not reported as never awaited.
std::expected<TaskLocalsPtr, ac::AgentError> coroutine_locals(TaskLocalsPtr scope, Ref& coroutine) {
  // Without a scope, asyncio.get_running_loop raises if no loop is running in this thread. The
  // context is a copy of the current one, so context-variable changes made by the coroutine stay
  // in that copy.
  WorkerGil gil;
  if (!gil.acquired()) return std::unexpected(failure(std::string("guest tool coroutine: ") + kShutdown));
  try {
    TaskLocalsPtr locals = scope;
    if (!locals) {
      auto fresh = std::make_shared<TaskLocals>();
      Ref asyncio = Ref::checked(PyImport_ImportModule("asyncio"));
      fresh->loop = Ref::checked(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
      Ref contextvars = Ref::checked(PyImport_ImportModule("contextvars"));
      fresh->context = Ref::checked(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
      locals = std::move(fresh);
    }
    Ref closed = Ref::checked(PyObject_CallMethod(locals->loop.get(), "is_closed", nullptr));
    // A closed loop is raised as a RuntimeError, so it takes the same catch path as every other
    // failure.
    if (check(PyObject_IsTrue(closed.get()))) raise(PyExc_RuntimeError, "Event loop is closed");
    return locals;
  } catch (const ErrorAlreadySet&) {
    std::string message = describe_current("guest tool coroutine: ");
    // Any error from close is cleared, because the message captured above is the one reported.
    if (Ref r = Ref::steal(PyObject_CallMethod(coroutine.get(), "close", nullptr)); !r) PyErr_Clear();
    coroutine.reset();
    return std::unexpected(failure(std::move(message)));
  }
}

// The coroutine's outcome turned into the value to convert, or the failure.
std::expected<Value, ac::AgentError> finish(Outcome outcome) {
  // There are three outcomes. An exception is described with the prefix guest tool await:. A value
  // that is neither set nor paired with an exception is reported as shutdown. Otherwise the value
  // is converted to JSON. Each Python reference is reset here, while the lock is held.
  WorkerGil gil;
  if (!gil.acquired()) return std::unexpected(failure(std::string("guest tool await: ") + kShutdown));
  if (outcome.exception) {
    std::string message = "guest tool await: " + describe(outcome.exception.get());
    outcome.exception.reset();
    return std::unexpected(failure(std::move(message)));
  }
  if (!outcome.value) return std::unexpected(failure(std::string("guest tool await: ") + kShutdown));
  try {
    Value value = py_to_json(outcome.value.get());
    outcome.value.reset();
    return value;
  } catch (const ErrorAlreadySet&) {
    outcome.value.reset();
    return std::unexpected(failure(describe_current("guest tool result: ")));
  }
}

// Must be owned by a shared_ptr, as make_adapter ensures, because invoke calls shared_from_this.
class PyToolAdapter final : public vt::Tool, public std::enable_shared_from_this<PyToolAdapter> {
 public:
  PyToolAdapter(vt::ToolDescriptor descriptor, TargetPtr target)
      : descriptor_(std::move(descriptor)), target_(std::move(target)) {}

  const vt::ToolDescriptor& descriptor() const override { return descriptor_; }

  // Not a coroutine itself: it only picks up the invoking call's task locals
  // (a shared handle, no Python work) and returns the computation unstarted.
  asio::awaitable<vt::ToolResult> invoke(Value args, const vt::ToolContext& ctx) override {
    // The shared pointer keeps the adapter alive across suspensions. The scope's locals are read
    // now, while the caller's ToolInvokeScope is still active on this thread. ctx is passed as a
    // pointer, so it must outlive the returned awaitable.
    return run(shared_from_this(), std::move(args), &ctx, t_scope_locals);
  }

 private:
  static asio::awaitable<vt::ToolResult> run(std::shared_ptr<const PyToolAdapter> self, Value args,
                                             const vt::ToolContext* ctx, TaskLocalsPtr scope) {
    // This local copy keeps the Python target alive for the whole call, even if the toolset or
    // registry drops the holder meanwhile.
    TargetPtr target = self->target_;
    auto called = call_tool(*target, args, *ctx, scope.get());
    if (!called) co_return std::unexpected(std::move(called.error()));
    Outcome outcome;
    // A coroutine result is awaited on the chosen loop through await_python, while a plain result
    // becomes a successful outcome directly. Both paths then go through finish.
    if (called->coroutine) {
      auto locals = coroutine_locals(std::move(scope), called->result);
      if (!locals) co_return std::unexpected(std::move(locals.error()));
      // A named local: GCC 12 mishandles temporaries inside a co_await expression.
      Body waiting = await_python(std::move(*locals), std::move(called->result));
      outcome = co_await std::move(waiting);
    } else {
      outcome = Outcome::ok(std::move(called->result));
    }
    auto value = finish(std::move(outcome));
    if (!value) co_return std::unexpected(std::move(value.error()));
    co_return std::move(*value);
  }

  vt::ToolDescriptor descriptor_;
  TargetPtr target_;

 public:
  // Read by sole_adapter_target when the cycle collector traverses a tool list.
  const TargetPtr& target() const noexcept { return target_; }
};

// The target holder of `tool` when it is an adapter held by its list alone.
const TargetPtr* sole_adapter_target(const std::shared_ptr<vt::Tool>& tool) noexcept {
  // A count of 1 means only the list holds the adapter; a running invocation holds another copy
  // through shared_from_this and is skipped. The dynamic_cast passes over tools that are not
  // adapters.
  if (tool.use_count() != 1) return nullptr;
  const auto* adapter = dynamic_cast<const PyToolAdapter*>(tool.get());
  return adapter ? &adapter->target() : nullptr;
}

// ---- registration ----------------------------------------------------------------------

constexpr char kSkill[] = "skill";
constexpr char kMemory[] = "memory";
constexpr char kParser[] = "parser";
constexpr char kScorer[] = "scorer";
constexpr char kPersona[] = "persona";
constexpr char kEmbedder[] = "embedder";
// Non-type template arguments cannot be string literals, so register_simple gets each kind and
// function name as a named array.
constexpr char kRegSkill[] = "register_skill_factory";
constexpr char kRegMemory[] = "register_memory_factory";
constexpr char kRegParser[] = "register_parser_factory";
constexpr char kRegScorer[] = "register_scorer_factory";
constexpr char kRegPersona[] = "register_persona_factory";
constexpr char kRegEmbedder[] = "register_embedder_factory";

// Wraps F in method<F> as a fast-call function that accepts keywords. The cast through a generic
// function pointer converts it to PyCFunction. The module name passed to PyCFunction_NewEx becomes
// the function's __module__.
template <MethodImpl F>
void add_function(PyObject* module, const char* name, const char* doc) {
  // The interpreter keeps a pointer to the definition: it lives as long as the process.
  auto* def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method<F>)),
                              METH_FASTCALL | METH_KEYWORDS, doc};
  Ref module_name = to_py(GUEST_MODULE);
  Ref fn = Ref::checked(PyCFunction_NewEx(def, nullptr, module_name.get()));
  add(module, name, fn.get());
}

}  // namespace

// Saves this thread's previous locals and installs new ones, so nested scopes restore in reverse
// order. Because the variable is thread_local, a scope must end on the thread where it began.
ToolInvokeScope::ToolInvokeScope(TaskLocalsPtr locals) : previous_(std::move(t_scope_locals)) {
  t_scope_locals = std::move(locals);
}
ToolInvokeScope::~ToolInvokeScope() { t_scope_locals = std::move(previous_); }

// Creates the adapter under shared ownership, which invoke's shared_from_this requires.
std::shared_ptr<vt::Tool> make_adapter(vt::ToolDescriptor descriptor, TargetPtr target) {
  return std::make_shared<PyToolAdapter>(std::move(descriptor), std::move(target));
}

// Reports to the cycle collector only targets that no one else holds: the adapter is held by the
// list alone, and its holder by that adapter alone. The first non-zero result from visit stops the
// walk and is returned, as tp_traverse expects.
int visit_guest_targets(const std::vector<std::shared_ptr<vt::Tool>>& tools, visitproc visit, void* arg) noexcept {
  for (const auto& tool : tools) {
    const TargetPtr* target = sole_adapter_target(tool);
    // A holder also held elsewhere (a worker running the tool) is skipped.
    if (!target || !*target || target->use_count() != 1) continue;
    if (int r = visit_ref((*target)->object, visit, arg)) return r;
  }
  return 0;
}

// Adds the GuestHandle type and the registration, listing, clearing and toolset functions to a new
// module, then attaches it to root. Each docstring starts with a text signature line.
void build(PyObject* root) {
  Ref module = new_module("guest");
  PyObject* m = module.get();
  add_type(m, "GuestHandle", GuestHandleClass::type());
  add_function<register_tool_factory>(m, "register_tool_factory",
                                      "register_tool_factory(key, target, descriptor=None)\n--\n\n");
  add_function<register_strategy_factory>(m, "register_strategy_factory",
                                          "register_strategy_factory(kind, key, target)\n--\n\n");
  add_function<register_simple<kPersona, kRegPersona>>(m, kRegPersona,
                                                       "register_persona_factory(key, target)\n--\n\n");
  add_function<register_simple<kSkill, kRegSkill>>(m, kRegSkill, "register_skill_factory(key, target)\n--\n\n");
  add_function<register_simple<kParser, kRegParser>>(m, kRegParser,
                                                     "register_parser_factory(key, target)\n--\n\n");
  add_function<register_simple<kScorer, kRegScorer>>(m, kRegScorer,
                                                     "register_scorer_factory(key, target)\n--\n\n");
  add_function<register_simple<kMemory, kRegMemory>>(m, kRegMemory,
                                                     "register_memory_factory(key, target)\n--\n\n");
  add_function<register_simple<kEmbedder, kRegEmbedder>>(m, kRegEmbedder,
                                                         "register_embedder_factory(key, target)\n--\n\n");
  add_function<list_factories>(m, "list_factories", "list_factories(kind)\n--\n\n");
  add_function<clear_factories>(m, "clear_factories", "clear_factories()\n--\n\n");
  add_function<build_guest_toolset>(m, "build_guest_toolset", "build_guest_toolset(id, version, keys=None)\n--\n\n");
  add(root, "guest", m);
}

}  // namespace velto::py::guest
