// The `agent` submodule: agent specs, budget bundles and turn results.
#include <string>
#include <vector>

#include "velto/core/budget.hpp"
#include "velto/core/quoted.hpp"
#include "velto/py/core.hpp"
#include "velto/py/module.hpp"
#include "velto/py/seq.hpp"
#include "velto/py/submodules.hpp"
#include "velto/py/tool.hpp"
#include "velto/py/type.hpp"
#include "velto/py/vocab.hpp"

namespace velto::py::agent {
namespace {

namespace ac = agents_core;
namespace tokens = velto_infer_core::tokens;

// Builds the full dotted type name by string-literal concatenation, so AGENT_NAME("AgentSpec")
// becomes "velto_agents._native.agent.AgentSpec". That path becomes the heap type's tp_name, which
// conv_check_class and cannot_convert cut back to the last component for error messages.
#define AGENT_NAME(name) "velto_agents._native.agent." name

// The plain values behind `AgentSpec`. These initialisers are what the constructor keeps for any
// optional argument it is not given, and they match the signature text in AgentSpecClass::build.
struct Spec {
  std::string id;
  std::string model;
  std::uint32_t max_iterations = 8;
  std::uint32_t token_budget = 8000;
  std::uint64_t time_budget_ms = 60000;
  // Dollars as a double; default_budgets turns it into a money budget through
  // MoneyBudget::from_usd.
  double money_budget_usd = 1.0;
};

// The four core budgets, held by value. They are copied out of the core budget objects at
// construction and copied into new core objects on each property read, so changing a returned
// budget leaves the bundle unchanged.
struct Budgets {
  ac::TokenBudget tokens;
  ac::TimeBudget time;
  ac::MoneyBudget money;
  ac::IterationBudget iterations;
};

// The value of a `core` budget object of the given class, read under a
// shared borrow, or a TypeError naming the argument.
template <class B>
B read_budget(const char* name, PyObject* o, PyTypeObject* type) {
  // The check compares the exact type, so subclasses of the core budget classes are refused with
  // "cannot be converted".
  conv_check_class(name, o, type);
  auto* holder = as<MutableObject<B>>(o);
  SharedBorrow borrow(holder->borrow);
  // The copy is made before `borrow` is destroyed, so the returned value is read entirely while
  // the shared borrow is held.
  return holder->value;
}

template <class B>
Ref wrap_budget(PyTypeObject* type, const B& value) {
  // Each call makes a new Python object, so reading `tokens` twice gives two distinct objects
  // holding equal values.
  return make<MutableObject<B>>(type, value);
}

struct AgentBudgetsClass {
  using O = Object<Budgets>;
  // The reference points into the Python object and is valid only while `self` is alive.
  static const Budgets& value(PyObject* self) { return as<O>(self)->value; }
  static Ref wrap(Budgets b) { return make<O>(type(), b); }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    // All four names are required, and each may be given by position or by keyword; missing or
    // extra arguments raise with the messages of parse_args_full.
    auto [tokens, time, money, iterations] =
        parse_full<4>({"AgentBudgets.__new__()", {"tokens", "time", "money", "iterations"}, 4}, raw);
    Budgets b;
    // The budgets are read in order, so the first argument of the wrong class raises a TypeError
    // naming it and the later ones are not examined.
    b.tokens = read_budget<ac::TokenBudget>("tokens", tokens, core::token_budget_type());
    b.time = read_budget<ac::TimeBudget>("time", time, core::time_budget_type());
    b.money = read_budget<ac::MoneyBudget>("money", money, core::money_budget_type());
    b.iterations = read_budget<ac::IterationBudget>("iterations", iterations, core::iteration_budget_type());
    return make<O>(type, b);
  }
  static Ref defaults(PyObject*, const RawArgs& raw) {
    parse_full<0>({"AgentBudgets.defaults()", {}}, raw);
    // These are the same numbers as the Spec defaults (8000 tokens, 60000 ms, 8 iterations), with
    // money written directly in the micro-USD units that repr reports as money_uusd.
    return wrap(Budgets{{8000, 0}, {60000}, {1000000}, {8}});
  }
  // Each budget getter returns a new core budget object holding a copy of that field.
  static Ref tokens(PyObject* self) { return wrap_budget(core::token_budget_type(), value(self).tokens); }
  static Ref time(PyObject* self) { return wrap_budget(core::time_budget_type(), value(self).time); }
  static Ref money(PyObject* self) { return wrap_budget(core::money_budget_type(), value(self).money); }
  static Ref iterations(PyObject* self) {
    return wrap_budget(core::iteration_budget_type(), value(self).iterations);
  }
  static Ref repr(PyObject* self) {
    const Budgets& b = value(self);
    // Shows each budget's remaining amount; money is in micro-USD, not dollars.
    return to_py("AgentBudgets(tokens=" + std::to_string(b.tokens.remaining) +
                 ", time_ms=" + std::to_string(b.time.remaining_ms) +
                 ", money_uusd=" + std::to_string(b.money.remaining_micro_usd) +
                 ", iter=" + std::to_string(b.iterations.remaining) + ")");
  }

  // Py_tp_new makes the class constructible from Python through construct; `defaults` is
  // registered as a static method, so it needs no instance.
  static PyTypeObject* build() {
    return TypeBuilder::of<O>(AGENT_NAME("AgentBudgets"),
                              "AgentBudgets(tokens, time, money, iterations)\n--\n\n"
                              "Bundle of the four budgets passed to `Agent.run_turn`.")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .static_method("defaults", &method<defaults>, "defaults()\n--\n\n")
        .property("tokens", &getter<tokens>)
        .property("time", &getter<time>)
        .property("money", &getter<money>)
        .property("iterations", &getter<iterations>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

struct AgentSpecClass {
  using O = Object<Spec>;
  static const Spec& value(PyObject* self) { return as<O>(self)->value; }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    // Only `id` and `model` are required (the trailing 2); any of the other four that is omitted
    // stays null and keeps its Spec default.
    auto [id, model, iters, tokens, time, money] = parse_full<6>(
        {"AgentSpec.__new__()",
         {"id", "model", "max_iterations", "token_budget", "time_budget_ms", "money_budget_usd"},
         2},
        raw);
    Spec s;
    s.id = conv_str("id", id);
    s.model = conv_str("model", model);
    // Only an omitted argument keeps the default. An explicit None is passed to the converter,
    // which raises a TypeError prefixed with the argument name.
    if (iters) s.max_iterations = conv_u32("max_iterations", iters);
    // conv_u32 raises OverflowError for negative values or values above UINT32_MAX, e.g.
    // token_budget=-1 or 2**32.
    if (tokens) s.token_budget = conv_u32("token_budget", tokens);
    if (time) s.time_budget_ms = conv_u64("time_budget_ms", time);
    // conv_f64 also accepts ints and objects with __float__, so money_budget_usd=2 becomes 2.0.
    if (money) s.money_budget_usd = conv_f64("money_budget_usd", money);
    return make<O>(type, std::move(s));
  }
  static Ref id(PyObject* self) { return to_py(value(self).id); }
  static Ref model(PyObject* self) { return to_py(value(self).model); }
  static Ref max_iterations(PyObject* self) { return to_py_u64(value(self).max_iterations); }
  static Ref token_budget(PyObject* self) { return to_py_u64(value(self).token_budget); }
  static Ref time_budget_ms(PyObject* self) { return to_py_u64(value(self).time_budget_ms); }
  static Ref money_budget_usd(PyObject* self) { return to_py_f64(value(self).money_budget_usd); }
  // Takes no arguments and builds a new bundle from the spec's current fields on every call.
  static Ref default_budgets(PyObject* self, const RawArgs& raw) {
    parse_full<0>({"AgentSpec.default_budgets()", {}}, raw);
    const Spec& s = value(self);
    // For example, AgentSpec("a", "m", token_budget=500, time_budget_ms=1000) gives tokens 500,
    // time 1000 ms and 8 iterations; money comes from from_usd(1.0).
    return AgentBudgetsClass::wrap(Budgets{{s.token_budget, 0},
                                           {s.time_budget_ms},
                                           ac::MoneyBudget::from_usd(s.money_budget_usd),
                                           {s.max_iterations}});
  }
  // Only id, model, max_iterations and token_budget appear; time and money are left out. The two
  // strings are quoted with append_quoted.
  static Ref repr(PyObject* self) {
    const Spec& s = value(self);
    std::string out = "AgentSpec(id=";
    ac::append_quoted(out, s.id);
    out += ", model=";
    ac::append_quoted(out, s.model);
    out += ", max_iter=" + std::to_string(s.max_iterations);
    out += ", tokens=" + std::to_string(s.token_budget) + ")";
    return to_py(out);
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(AGENT_NAME("AgentSpec"),
                              "AgentSpec(id, model, max_iterations=8, token_budget=8000, "
                              "time_budget_ms=60000, money_budget_usd=1.0)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .method("default_budgets", &method<default_budgets>,
                "default_budgets($self)\n--\n\nMaterialize the four budgets implied by this spec.")
        .property("id", &getter<id>)
        .property("model", &getter<model>)
        .property("max_iterations", &getter<max_iterations>)
        .property("token_budget", &getter<token_budget>)
        .property("time_budget_ms", &getter<time_budget_ms>)
        .property("money_budget_usd", &getter<money_budget_usd>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// In the code shown, objects of this class are created only by wrap_turn_result; no Py_tp_new slot
// is registered here.
struct TurnResultClass {
  using O = Object<TurnResult>;
  static const TurnResult& value(PyObject* self) { return as<O>(self)->value; }

  static Ref text(PyObject* self) { return to_py(value(self).text); }
  // Converting usage and finish_reason is left to the core submodule; an empty finish_reason is
  // passed on as the optional it is.
  static Ref usage(PyObject* self) { return core::wrap_token_usage(value(self).usage); }
  static Ref finish_reason(PyObject* self) { return core::wrap_finish_reason(value(self).finish_reason); }
  // Builds a new list of new tool-call objects on every access.
  static Ref tool_calls(PyObject* self) {
    return list_of(value(self).tool_calls,
                   [](const velto::tool::ParsedToolCall& call) { return tool::wrap_parsed_tool_call(call); });
  }
  static Ref repr(PyObject* self) {
    const TurnResult& t = value(self);
    std::string out = "TurnResult(text=";
    ac::append_quoted(out, t.text);
    out += ", usage=" + t.usage.debug_string();
    // Only the number of tool calls is shown, not their contents; finish_reason is omitted.
    out += ", tool_calls=" + std::to_string(t.tool_calls.size()) + ")";
    return to_py(out);
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(AGENT_NAME("TurnResult"),
                              "Outcome of a single turn. Mirrors `velto_agents_agent::TurnResult`.\n"
                              "Fields: `text`, `usage`, `finish_reason`, `tool_calls`.")
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .property("text", &getter<text>)
        .property("usage", &getter<usage>)
        .property("finish_reason", &getter<finish_reason>)
        .property("tool_calls", &getter<tool_calls>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

}  // namespace

Ref wrap_turn_result(TurnResult result) {
  // The result is moved into the new object, so the caller's value is consumed.
  return make<TurnResultClass::O>(TurnResultClass::type(), std::move(result));
}

// Creates the `agent` submodule, adds the three classes to it and attaches it to `root` as the
// attribute "agent".
void build(PyObject* root) {
  Ref module = new_module("agent");
  PyObject* m = module.get();
  add_type(m, "AgentSpec", AgentSpecClass::type());
  add_type(m, "AgentBudgets", AgentBudgetsClass::type());
  add_type(m, "TurnResult", TurnResultClass::type());
  add(root, "agent", m);
}

}  // namespace velto::py::agent
