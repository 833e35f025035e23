// The `core` submodule: identifiers, budgets, memory records, token usage and
// finish reasons.
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>

#include "velto/core/budget.hpp"
#include "velto/core/clock.hpp"
#include "velto/core/hash.hpp"
#include "velto/core/ids.hpp"
#include "velto/core/memory.hpp"
#include "velto/core/quoted.hpp"
#include "velto/infer-core/tokens.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/core.hpp"
#include "velto/py/errors.hpp"
#include "velto/py/module.hpp"
#include "velto/py/submodules.hpp"
#include "velto/py/type.hpp"

namespace velto::py::core {
namespace {

namespace ac = agents_core;
namespace tokens = velto_infer_core::tokens;

// Compile-time join of the core prefix and a short type name.
#define CORE_NAME(name) "velto_agents._native.core." name

// ---- identifiers --------------------------------------------------------------

struct IdNames {
  // Short name used in the repr, in argument error messages and as the function name for parse.
  const char* name;
  // Full dotted name given to TypeBuilder as the type name.
  const char* qualname;
  // Docstring carrying the "(value)" text signature.
  const char* doc;
};

// Defines one constexpr IdNames constant per identifier kind, building all three strings by
// literal joining; for example kAgentId.doc is "AgentId(value)\n--\n\n". The macro is undefined
// right after use.
#define ID_NAMES(var, name) \
  constexpr IdNames var{name, CORE_NAME(name), name "(value)\n--\n\n"};
ID_NAMES(kAgentId, "AgentId")
ID_NAMES(kTeamId, "TeamId")
ID_NAMES(kDepartmentId, "DepartmentId")
ID_NAMES(kOrgId, "OrgId")
ID_NAMES(kWorkflowId, "WorkflowId")
ID_NAMES(kHarnessId, "HarnessId")
ID_NAMES(kToolId, "ToolId")
ID_NAMES(kToolSetId, "ToolSetId")
ID_NAMES(kSkillId, "SkillId")
ID_NAMES(kPersonaId, "PersonaId")
ID_NAMES(kRunId, "RunId")
#undef ID_NAMES

// One Python class per identifier kind; instances are immutable.
template <class Id, const IdNames& N>
struct IdClass {
  using O = Object<Id>;

  // IdClass is parameterised on a reference to one of the constants above; that is allowed because
  // namespace-scope constexpr variables have static storage.
  static const Id& value(PyObject* self) { return as<O>(self)->value; }

  // Takes exactly one required argument, converted to a string by arg_str and passed to the Id
  // constructor.
  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    auto [v] = parse<1>({N.name, {"value"}, 1}, raw);
    return make<O>(type, Id(arg_str({N.name, "value"}, v)));
  }
  static Ref get_value(PyObject* self) { return to_py(value(self).value()); }
  // Builds the class's short name followed by the quoted value in parentheses, for example AgentId
  // then the quoted id.
  static Ref repr(PyObject* self) {
    std::string out = N.name;
    out += '(';
    ac::append_quoted(out, value(self).value());
    out += ')';
    return to_py(out);
  }
  // The hash is computed from the string value alone. Equal values, which compare equal, therefore
  // always hash equally.
  static Py_hash_t hash(PyObject* self) { return ac::identifier_hash(value(self).value()); }
  // Only == and != are handled, and only against the same Id class. An AgentId and a TeamId
  // holding the same string both return NotImplemented, so Python falls back to identity and ==
  // gives False; an ordering such as < raises TypeError.
  static Ref compare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !is(other, type())) return not_implemented();
    return eq_result(value(self).value() == value(other).value(), op);
  }
  // Exposed as a static method taking no arguments; a fresh id comes from Id::generate.
  static Ref generate(PyObject*, const RawArgs& raw) {
    parse<0>({"generate", {}}, raw);
    return make<O>(type(), Id::generate());
  }

  // get_value serves both as the tp_str slot and as the value getter, so str(id) returns the raw
  // string with no quoting.
  static PyTypeObject* build() {
    return TypeBuilder::of<O>(N.qualname, N.doc)
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .slot(Py_tp_str, reinterpret_cast<void*>(&unary<get_value>))
        .slot(Py_tp_hash, reinterpret_cast<void*>(&py::hash<hash>))
        .slot(Py_tp_richcompare, reinterpret_cast<void*>(&py::compare<compare>))
        .static_method("generate", &method<generate>, "generate()\n--\n\n")
        .property("value", &getter<get_value>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// ---- budgets ------------------------------------------------------------------

[[noreturn]] void budget_exhausted(const char* text) { raise(errors::budget_exhausted(), text); }

// Budget types are MutableObject wrappers that pair the value with a borrow flag, because their
// methods change the value.
template <class B>
using Budget = MutableObject<B>;

// Returns a mutable reference without taking a borrow; callers must already hold the borrow from
// flag().
template <class B>
B& read(PyObject* self) {
  return as<Budget<B>>(self)->value;
}
template <class B>
BorrowFlag& flag(PyObject* self) {
  return as<Budget<B>>(self)->borrow;
}

// A reading call on a budget: shared access while `f` runs.
template <class B, class F>
Ref reading(PyObject* self, F&& f) {
  // The shared borrow lives until the function returns, so it covers the whole call to f,
  // including building the returned Python object.
  SharedBorrow b(flag<B>(self));
  return f(read<B>(self));
}

// A spending call: exclusive access; a refused spend raises BudgetExhausted.
template <class B, class F>
Ref spending(PyObject* self, const char* exhausted_text, F&& f) {
  // The exclusive borrow covers the spend. When f returns false, BudgetExhausted is raised with
  // the given text; on success the call always returns None.
  ExclusiveBorrow b(flag<B>(self));
  if (!f(read<B>(self))) budget_exhausted(exhausted_text);
  return Ref::incref(Py_None);
}

// Python wrapper for a token budget, built from a 32-bit total with the second field set to 0.
struct TokenBudgetClass {
  using O = Budget<ac::TokenBudget>;
  static constexpr const char* kExhausted = "token budget exceeded";

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    auto [total] = parse<1>({"TokenBudget", {"total"}, 1}, raw);
    return make<O>(type, ac::TokenBudget{arg_u32({"TokenBudget", "total"}, total), 0});
  }
  static Ref remaining(PyObject* self) {
    return reading<ac::TokenBudget>(self, [](auto& b) { return to_py_u64(b.remaining); });
  }
  static Ref reserved(PyObject* self) {
    return reading<ac::TokenBudget>(self, [](auto& b) { return to_py_u64(b.reserved); });
  }
  static Ref repr(PyObject* self) {
    return reading<ac::TokenBudget>(self, [](auto& b) { return to_py(ac::repr(b)); });
  }
  // The value is converted before the borrow is taken, so a bad argument raises without touching
  // the budget. A failed consume raises "token budget exceeded".
  static Ref consume(PyObject* self, const RawArgs& raw) {
    auto [n] = parse<1>({"consume", {"n"}, 1}, raw);
    std::uint32_t v = arg_u32({"consume", "n"}, n);
    return spending<ac::TokenBudget>(self, kExhausted, [v](auto& b) { return b.consume(v).has_value(); });
  }
  static Ref reserve(PyObject* self, const RawArgs& raw) {
    auto [n] = parse<1>({"reserve", {"n"}, 1}, raw);
    std::uint32_t v = arg_u32({"reserve", "n"}, n);
    return spending<ac::TokenBudget>(self, kExhausted, [v](auto& b) { return b.reserve(v).has_value(); });
  }
  // Release cannot fail; it goes through spending only to get the exclusive borrow, so the lambda
  // always returns true.
  static Ref release(PyObject* self, const RawArgs& raw) {
    auto [n] = parse<1>({"release", {"n"}, 1}, raw);
    std::uint32_t v = arg_u32({"release", "n"}, n);
    return spending<ac::TokenBudget>(self, kExhausted, [v](auto& b) {
      b.release(v);
      return true;
    });
  }
  // Each of the n children is a new TokenBudget built from split_share(count) with its second
  // field set to 0. The parent is only read here, under a shared borrow.
  static Ref split(PyObject* self, const RawArgs& raw) {
    auto [n] = parse<1>({"split", {"n"}, 1}, raw);
    std::uint32_t count = arg_u32({"split", "n"}, n);
    SharedBorrow borrow(flag<ac::TokenBudget>(self));
    const ac::TokenBudget share{read<ac::TokenBudget>(self).split_share(count), 0};
    // Refuse up front what cannot fit in memory rather than running the
    // process out of it one child at a time.
    PyTypeObject* tp = type();
    // The check is done in double so the product cannot overflow. The estimate per child is the
    // object size plus one list slot plus 16 bytes; with a 48-byte object, split(1000000000) needs
    // about 72e9 bytes and raises MemoryError before any allocation on a smaller machine.
    const double need = static_cast<double>(count) *
                        static_cast<double>(tp->tp_basicsize + sizeof(PyObject*) + 16);
    // Physical memory is computed as page count times page size from sysconf. The check applies
    // only when this product is positive.
    const double physical =
        static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
    if (physical > 0 && need > physical) {
      // PyErr_NoMemory sets MemoryError, and ErrorAlreadySet carries that already-set Python error
      // up through the C++ layer.
      PyErr_NoMemory();
      throw ErrorAlreadySet{};
    }
    // PyList_SET_ITEM takes over the reference given by release(). If make throws partway through,
    // the unfilled slots are still NULL, which list deallocation accepts.
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(count)));
    for (std::uint32_t i = 0; i < count; ++i) {
      PyList_SET_ITEM(list.get(), i, make<O>(tp, share).release());
    }
    return list;
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(CORE_NAME("TokenBudget"), "TokenBudget(total)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .method("consume", &method<consume>, "consume($self, n)\n--\n\n")
        .method("reserve", &method<reserve>, "reserve($self, n)\n--\n\n")
        .method("release", &method<release>, "release($self, n)\n--\n\n")
        .method("split", &method<split>, "split($self, n)\n--\n\n")
        .property("remaining", &getter<remaining>)
        .property("reserved", &getter<reserved>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// Python wrapper for a time budget counted in 64-bit milliseconds.
struct TimeBudgetClass {
  using O = Budget<ac::TimeBudget>;
  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    auto [ms] = parse<1>({"TimeBudget", {"milliseconds"}, 1}, raw);
    return make<O>(type, ac::TimeBudget{arg_u64({"TimeBudget", "milliseconds"}, ms)});
  }
  static Ref remaining_ms(PyObject* self) {
    return reading<ac::TimeBudget>(self, [](auto& b) { return to_py_u64(b.remaining_ms); });
  }
  static Ref repr(PyObject* self) {
    return reading<ac::TimeBudget>(self, [](auto& b) { return to_py(ac::repr(b)); });
  }
  static Ref consume_ms(PyObject* self, const RawArgs& raw) {
    auto [ms] = parse<1>({"consume_ms", {"ms"}, 1}, raw);
    std::uint64_t v = arg_u64({"consume_ms", "ms"}, ms);
    // A refused consume_ms raises BudgetExhausted with "time budget exceeded".
    return spending<ac::TimeBudget>(self, "time budget exceeded",
                                    [v](auto& b) { return b.consume_ms(v).has_value(); });
  }
  static PyTypeObject* build() {
    return TypeBuilder::of<O>(CORE_NAME("TimeBudget"), "TimeBudget(milliseconds)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .method("consume_ms", &method<consume_ms>, "consume_ms($self, ms)\n--\n\n")
        .property("remaining_ms", &getter<remaining_ms>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// The budget is created from a float USD amount through MoneyBudget::from_usd. Remaining money is
// read either as an integer count of micro-dollars or as a float in USD.
struct MoneyBudgetClass {
  using O = Budget<ac::MoneyBudget>;
  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    auto [usd] = parse<1>({"MoneyBudget", {"usd"}, 1}, raw);
    return make<O>(type, ac::MoneyBudget::from_usd(arg_f64({"MoneyBudget", "usd"}, usd)));
  }
  static Ref remaining_micro_usd(PyObject* self) {
    return reading<ac::MoneyBudget>(self, [](auto& b) { return to_py_u64(b.remaining_micro_usd); });
  }
  static Ref remaining_usd(PyObject* self) {
    return reading<ac::MoneyBudget>(self, [](auto& b) { return to_py_f64(b.remaining_usd()); });
  }
  static Ref repr(PyObject* self) {
    return reading<ac::MoneyBudget>(self, [](auto& b) { return to_py(ac::repr(b)); });
  }
  // Spending is counted in integer micro-dollars, so spending 1.50 USD means
  // consume_micro(1500000). A refusal raises "money budget exceeded".
  static Ref consume_micro(PyObject* self, const RawArgs& raw) {
    auto [micro] = parse<1>({"consume_micro", {"micro"}, 1}, raw);
    std::uint64_t v = arg_u64({"consume_micro", "micro"}, micro);
    return spending<ac::MoneyBudget>(self, "money budget exceeded",
                                     [v](auto& b) { return b.consume_micro(v).has_value(); });
  }
  static PyTypeObject* build() {
    return TypeBuilder::of<O>(CORE_NAME("MoneyBudget"), "MoneyBudget(usd)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .method("consume_micro", &method<consume_micro>, "consume_micro($self, micro)\n--\n\n")
        .property("remaining_micro_usd", &getter<remaining_micro_usd>)
        .property("remaining_usd", &getter<remaining_usd>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// Python wrapper for a count of allowed iterations, built from a 32-bit n.
struct IterationBudgetClass {
  using O = Budget<ac::IterationBudget>;
  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    auto [n] = parse<1>({"IterationBudget", {"n"}, 1}, raw);
    return make<O>(type, ac::IterationBudget{arg_u32({"IterationBudget", "n"}, n)});
  }
  static Ref remaining(PyObject* self) {
    return reading<ac::IterationBudget>(self, [](auto& b) { return to_py_u64(b.remaining); });
  }
  static Ref repr(PyObject* self) {
    return reading<ac::IterationBudget>(self, [](auto& b) { return to_py(ac::repr(b)); });
  }
  // Takes no arguments and spends exactly one iteration; a refusal raises "iteration budget
  // exceeded".
  static Ref consume_one(PyObject* self, const RawArgs& raw) {
    parse<0>({"consume_one", {}}, raw);
    return spending<ac::IterationBudget>(self, "iteration budget exceeded",
                                         [](auto& b) { return b.consume_one().has_value(); });
  }
  static PyTypeObject* build() {
    return TypeBuilder::of<O>(CORE_NAME("IterationBudget"), "IterationBudget(n)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .method("consume_one", &method<consume_one>, "consume_one($self)\n--\n\n")
        .property("remaining", &getter<remaining>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// ---- memory records -----------------------------------------------------------

struct MemoryNamespaceClass {
  using O = Object<ac::MemoryNamespace>;
  static const ac::MemoryNamespace& value(PyObject* self) { return as<O>(self)->value; }

  // A string literal cannot be a template argument, so Name points at one of the static char
  // arrays below. Name is also used as the function name in argument errors.
  template <ac::MemoryNamespace::Scope Scope, const char* Name>
  static Ref make_scope(PyObject*, const RawArgs& raw) {
    auto [id] = parse<1>({Name, {"id"}, 1}, raw);
    return make<O>(type(), ac::MemoryNamespace{Scope, arg_str({Name, "id"}, id)});
  }
  // Exposed as a word from scope_word rather than as the enum value.
  static Ref scope(PyObject* self) { return to_py(value(self).scope_word()); }
  static Ref id(PyObject* self) { return to_py(value(self).id); }
  static Ref repr(PyObject* self) { return to_py(ac::repr(value(self))); }

  static constexpr char kAgent[] = "agent";
  static constexpr char kTeam[] = "team";
  static constexpr char kOrg[] = "org";

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(CORE_NAME("MemoryNamespace"), nullptr)
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .static_method("agent", &method<make_scope<ac::MemoryNamespace::Scope::Agent, kAgent>>,
                       "agent(id)\n--\n\n")
        .static_method("team", &method<make_scope<ac::MemoryNamespace::Scope::Team, kTeam>>, "team(id)\n--\n\n")
        .static_method("org", &method<make_scope<ac::MemoryNamespace::Scope::Org, kOrg>>, "org(id)\n--\n\n")
        .property("scope", &getter<scope>,
                  "`\"agent\" | \"team\" | \"org\"` \xe2\x80\x94 discriminator string.")
        .property("id", &getter<id>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// MemoryKind is held and returned by value, with no borrow, since the wrapper never changes after
// construction.
struct MemoryKindClass {
  using O = Object<ac::MemoryKind>;
  static ac::MemoryKind value(PyObject* self) { return as<O>(self)->value; }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    auto [name] = parse<1>({"MemoryKind", {"name"}, 1}, raw);
    std::string_view text = arg_str_view({"MemoryKind", "name"}, name);
    auto kind = ac::memory_kind_from_name(text);
    // An unrecognised name raises ValueError with the quoted name in the message.
    if (!kind) raise(PyExc_ValueError, "unknown memory kind: " + ac::quoted(text));
    return make<O>(type, *kind);
  }
  // One static factory per kind; the kind's own name serves as the function name in argument
  // errors.
  template <ac::MemoryKind K>
  static Ref make_kind(PyObject*, const RawArgs& raw) {
    parse<0>({ac::name(K).data(), {}}, raw);
    return make<O>(type(), K);
  }
  static Ref name(PyObject* self) { return to_py(ac::name(value(self))); }
  static Ref repr(PyObject* self) { return to_py(ac::repr(value(self))); }
  // Same equality-only comparison as the identifier classes: other operators and other types
  // return NotImplemented.
  static Ref compare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !is(other, type())) return not_implemented();
    return eq_result(value(self) == value(other), op);
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(CORE_NAME("MemoryKind"),
                              "MemoryKind(name)\n--\n\n"
                              "String-tagged `MemoryKind`. Variants: episodic, semantic, working,\n"
                              "scratchpad.")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .slot(Py_tp_richcompare, reinterpret_cast<void*>(&py::compare<compare>))
        .static_method("episodic", &method<make_kind<ac::MemoryKind::Episodic>>, "episodic()\n--\n\n")
        .static_method("semantic", &method<make_kind<ac::MemoryKind::Semantic>>, "semantic()\n--\n\n")
        .static_method("working", &method<make_kind<ac::MemoryKind::Working>>, "working()\n--\n\n")
        .static_method("scratchpad", &method<make_kind<ac::MemoryKind::Scratchpad>>,
                       "scratchpad()\n--\n\n")
        .property("name", &getter<name>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// Wraps a memory record. id, kind, namespace and payload are required; timestamp_ms and tags may
// be omitted or None.
struct MemoryItemClass {
  using O = Object<ac::MemoryItem>;
  static const ac::MemoryItem& value(PyObject* self) { return as<O>(self)->value; }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    constexpr const char* f = "MemoryItem";
    auto [id, kind, ns, payload, ts, tags] =
        parse<6>({f, {"id", "kind", "namespace", "payload", "timestamp_ms", "tags"}, 4}, raw);
    ac::MemoryItem item;
    item.id = arg_str({f, "id"}, id);
    // kind and namespace must be exactly these wrapper types; bad_argument raises with the
    // expected type name.
    if (!is(kind, MemoryKindClass::type())) bad_argument({f, "kind"}, "MemoryKind", kind);
    item.kind = MemoryKindClass::value(kind);
    if (!is(ns, MemoryNamespaceClass::type())) bad_argument({f, "namespace"}, "MemoryNamespace", ns);
    item.ns = MemoryNamespaceClass::value(ns);
    std::optional<std::int64_t> timestamp;
    if (!is_none_or_missing(ts)) timestamp = arg_i64({f, "timestamp_ms"}, ts);
    if (!is_none_or_missing(tags)) item.tags = arg_str_list({f, "tags"}, tags);
    // The payload is converted last, through json.dumps and a JSON parse. Values json.dumps
    // rejects raise here, and a tuple payload is stored as an array, so the getter gives it back
    // as a list.
    item.payload = py_to_json(payload);
    // Without an explicit timestamp, the current time from now_ms is taken at construction, after
    // the payload conversion.
    item.timestamp_ms = timestamp ? *timestamp : ac::now_ms();
    return make<O>(type, std::move(item));
  }
  static Ref id(PyObject* self) { return to_py(value(self).id); }
  static Ref kind(PyObject* self) { return make<MemoryKindClass::O>(MemoryKindClass::type(), value(self).kind); }
  static Ref ns(PyObject* self) {
    return make<MemoryNamespaceClass::O>(MemoryNamespaceClass::type(), value(self).ns);
  }
  // Each read goes through json.loads, so every access returns a new Python object.
  static Ref payload(PyObject* self) { return json_to_py(value(self).payload); }
  static Ref timestamp_ms(PyObject* self) { return to_py_i64(value(self).timestamp_ms); }
  // Builds a new list of new str objects on each access; the list takes over each item reference
  // from release().
  static Ref tags(PyObject* self) {
    const auto& tags = value(self).tags;
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(tags.size())));
    for (std::size_t i = 0; i < tags.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py(tags[i]).release());
    }
    return list;
  }
  static Ref repr(PyObject* self) { return to_py(ac::repr(value(self))); }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(
               CORE_NAME("MemoryItem"),
               "MemoryItem(id, kind, namespace, payload, timestamp_ms=None, tags=None)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .property("id", &getter<id>)
        .property("kind", &getter<kind>)
        .property("namespace", &getter<ns>)
        .property("payload", &getter<payload>)
        .property("timestamp_ms", &getter<timestamp_ms>)
        .property("tags", &getter<tags>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// The nearest 32-bit float; beyond the float range an infinity of the same
// sign (a plain cast would be undefined there), NaN stays NaN.
float to_f32(double x) {
  constexpr double max = std::numeric_limits<float>::max();
  if (x > max || x < -max) {
    // Values that still round to the largest float stay finite.
    const double halfway = max + std::ldexp(1.0, 103);
    if (x >= halfway) return std::numeric_limits<float>::infinity();
    if (x <= -halfway) return -std::numeric_limits<float>::infinity();
    return x > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  }
  // NaN fails both comparisons above and reaches this cast, which keeps it NaN.
  return static_cast<float>(x);
}

// Wraps a retrieved memory chunk; all four constructor arguments are required.
struct MemoryChunkClass {
  using O = Object<ac::MemoryChunk>;
  static const ac::MemoryChunk& value(PyObject* self) { return as<O>(self)->value; }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    constexpr const char* f = "MemoryChunk";
    auto [source_id, text, score, tokens] =
        parse<4>({f, {"source_id", "text", "score", "estimated_tokens"}, 4}, raw);
    ac::MemoryChunk chunk;
    chunk.source_id = arg_str({f, "source_id"}, source_id);
    chunk.text = arg_str({f, "text"}, text);
    // The Python float is narrowed through to_f32, so 1e39 becomes infinity while 3.4028235e38
    // stays the largest finite float.
    chunk.score = to_f32(arg_f64({f, "score"}, score));
    chunk.estimated_tokens = arg_u32({f, "estimated_tokens"}, tokens);
    return make<O>(type, std::move(chunk));
  }
  static Ref source_id(PyObject* self) { return to_py(value(self).source_id); }
  static Ref text(PyObject* self) { return to_py(value(self).text); }
  // The score is widened back to double, so a score of 0.1 reads back as 0.10000000149011612.
  static Ref score(PyObject* self) { return to_py_f64(value(self).score); }
  static Ref estimated_tokens(PyObject* self) { return to_py_u64(value(self).estimated_tokens); }
  static Ref repr(PyObject* self) { return to_py(ac::repr(value(self))); }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(CORE_NAME("MemoryChunk"),
                              "MemoryChunk(source_id, text, score, estimated_tokens)\n--\n\n"
                              "Retrieval-side memory chunk emitted by memory strategies.")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .property("source_id", &getter<source_id>)
        .property("text", &getter<text>)
        .property("score", &getter<score>)
        .property("estimated_tokens", &getter<estimated_tokens>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// ---- token usage and finish reasons -------------------------------------------

struct TokenUsageClass {
  using O = MutableObject<tokens::TokenUsage>;

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    constexpr const char* f = "TokenUsage";
    // All four counts are optional with a required count of 0. Only the arguments actually
    // supplied are converted, and the others stay 0.
    auto args = parse<4>(
        {f, {"input_tokens", "output_tokens", "reasoning_tokens", "cached_tokens"}, 0}, raw);
    static constexpr const char* names[] = {"input_tokens", "output_tokens", "reasoning_tokens",
                                            "cached_tokens"};
    std::uint32_t counts[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
      if (args[i]) counts[i] = arg_u32({f, names[i]}, args[i]);
    }
    // The aggregate is filled in input, output, reasoning, cached order, matching the names array.
    return make<O>(type, tokens::TokenUsage{counts[0], counts[1], counts[2], counts[3]});
  }
  template <class F>
  static Ref reading(PyObject* self, F&& f) {
    // This local reading helper holds the shared borrow while f builds its result.
    SharedBorrow b(as<O>(self)->borrow);
    return f(as<O>(self)->value);
  }
  // Templated on a pointer to a data member, so one function body serves the getters of all four
  // counts.
  template <std::uint32_t tokens::TokenUsage::*Field>
  static Ref count(PyObject* self) {
    return reading(self, [](auto& u) { return to_py_u64(u.*Field); });
  }
  static Ref total_tokens(PyObject* self) {
    // The total is computed by TokenUsage::total rather than stored.
    return reading(self, [](auto& u) { return to_py_u64(u.total()); });
  }
  static Ref repr(PyObject* self) {
    return reading(self, [](auto& u) { return to_py(tokens::repr(u)); });
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(CORE_NAME("TokenUsage"),
                              "TokenUsage(input_tokens=0, output_tokens=0, reasoning_tokens=0, "
                              "cached_tokens=0)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .property("input_tokens", &getter<count<&tokens::TokenUsage::input_tokens>>)
        .property("output_tokens", &getter<count<&tokens::TokenUsage::output_tokens>>)
        .property("reasoning_tokens", &getter<count<&tokens::TokenUsage::reasoning_tokens>>)
        .property("cached_tokens", &getter<count<&tokens::TokenUsage::cached_tokens>>)
        .property("total_tokens", &getter<total_tokens>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// Immutable wrapper for a finish reason, held by value.
struct FinishReasonClass {
  using O = Object<tokens::FinishReason>;
  static tokens::FinishReason value(PyObject* self) { return as<O>(self)->value; }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    auto [name] = parse<1>({"FinishReason", {"name"}, 1}, raw);
    std::string_view text = arg_str_view({"FinishReason", "name"}, name);
    auto reason = tokens::finish_reason_from_name(text);
    // An unrecognised name raises ValueError with the quoted text in the message.
    if (!reason) raise(PyExc_ValueError, "unknown finish reason: " + ac::quoted(text));
    return make<O>(type, *reason);
  }
  static Ref name(PyObject* self) { return to_py(tokens::name(value(self))); }
  static Ref repr(PyObject* self) {
    std::string out = "FinishReason(";
    ac::append_quoted(out, tokens::name(value(self)));
    out += ')';
    return to_py(out);
  }
  // Hashes the reason's name, so equal reasons, which have equal names, hash equally.
  static Py_hash_t hash(PyObject* self) { return ac::identifier_hash(tokens::name(value(self))); }
  static Ref compare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !is(other, type())) return not_implemented();
    return eq_result(value(self) == value(other), op);
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(
               CORE_NAME("FinishReason"),
               "FinishReason(name)\n--\n\n"
               "String-tagged `FinishReason`: stop, length, tool_calls, content_filter, error.")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .slot(Py_tp_hash, reinterpret_cast<void*>(&py::hash<hash>))
        .slot(Py_tp_richcompare, reinterpret_cast<void*>(&py::compare<compare>))
        .property("name", &getter<name>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

}  // namespace

// Copies the usage into a new TokenUsage object; the cache submodule uses this for
// CachedTurn.usage.
Ref wrap_token_usage(const tokens::TokenUsage& usage) {
  return make<TokenUsageClass::O>(TokenUsageClass::type(), usage);
}

// An empty optional becomes None; otherwise a new FinishReason object is returned.
Ref wrap_finish_reason(std::optional<tokens::FinishReason> reason) {
  if (!reason) return Ref::incref(Py_None);
  return make<FinishReasonClass::O>(FinishReasonClass::type(), *reason);
}

// These accessors let the other submodules type-check arguments against core types: cache checks
// TokenUsage and FinishReason, and context checks TokenBudget.
PyTypeObject* token_budget_type() { return TokenBudgetClass::type(); }
PyTypeObject* time_budget_type() { return TimeBudgetClass::type(); }
PyTypeObject* money_budget_type() { return MoneyBudgetClass::type(); }
PyTypeObject* iteration_budget_type() { return IterationBudgetClass::type(); }
PyTypeObject* token_usage_type() { return TokenUsageClass::type(); }
PyTypeObject* finish_reason_type() { return FinishReasonClass::type(); }
PyTypeObject* memory_namespace_type() { return MemoryNamespaceClass::type(); }

// Registers every core type on the new "core" submodule and then attaches the submodule to the
// root; each type() call builds its type on first use.
void build(PyObject* root) {
  Ref module = new_module("core");
  PyObject* m = module.get();
  add_type(m, "AgentId", IdClass<ac::AgentId, kAgentId>::type());
  add_type(m, "TeamId", IdClass<ac::TeamId, kTeamId>::type());
  add_type(m, "DepartmentId", IdClass<ac::DepartmentId, kDepartmentId>::type());
  add_type(m, "OrgId", IdClass<ac::OrgId, kOrgId>::type());
  add_type(m, "WorkflowId", IdClass<ac::WorkflowId, kWorkflowId>::type());
  add_type(m, "HarnessId", IdClass<ac::HarnessId, kHarnessId>::type());
  add_type(m, "ToolId", IdClass<ac::ToolId, kToolId>::type());
  add_type(m, "ToolSetId", IdClass<ac::ToolSetId, kToolSetId>::type());
  add_type(m, "SkillId", IdClass<ac::SkillId, kSkillId>::type());
  add_type(m, "PersonaId", IdClass<ac::PersonaId, kPersonaId>::type());
  add_type(m, "RunId", IdClass<ac::RunId, kRunId>::type());
  add_type(m, "TokenBudget", TokenBudgetClass::type());
  add_type(m, "TimeBudget", TimeBudgetClass::type());
  add_type(m, "MoneyBudget", MoneyBudgetClass::type());
  add_type(m, "IterationBudget", IterationBudgetClass::type());
  add_type(m, "MemoryNamespace", MemoryNamespaceClass::type());
  add_type(m, "MemoryKind", MemoryKindClass::type());
  add_type(m, "MemoryItem", MemoryItemClass::type());
  add_type(m, "MemoryChunk", MemoryChunkClass::type());
  add_type(m, "TokenUsage", TokenUsageClass::type());
  add_type(m, "FinishReason", FinishReasonClass::type());
  add(root, "core", m);
}

}  // namespace velto::py::core
