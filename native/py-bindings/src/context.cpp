// The `context` submodule: context fragments and their assembly under a
// token budget.
#include <string>
#include <vector>

#include "velto/context/context.hpp"
#include "velto/core/budget.hpp"
#include "velto/core/quoted.hpp"
#include "velto/py/core.hpp"
#include "velto/py/errors.hpp"
#include "velto/py/module.hpp"
#include "velto/py/seq.hpp"
#include "velto/py/submodules.hpp"
#include "velto/py/type.hpp"

namespace velto::py::context {
namespace {

namespace ac = agents_core;
namespace vx = velto::context;

// Same compile-time literal join as in the other submodules, here for the context prefix.
#define CONTEXT_NAME(name) "velto_agents._native.context." name

// Immutable wrapper around a fragment. Fields are read only through ContextFragment's accessor
// methods.
struct ContextFragmentClass {
  using O = Object<vx::ContextFragment>;
  static const vx::ContextFragment& value(PyObject* self) { return as<O>(self)->value; }

  // All four arguments are required. Priority is stored as std::uint8_t (0 to 255) and
  // estimated_tokens as std::uint32_t.
  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    constexpr const char* f = "ContextFragment.__new__()";
    auto [source, priority, tokens, text] =
        parse_full<4>({f, {"source", "priority", "estimated_tokens", "text"}, 4}, raw);
    std::string source_text = conv_str("source", source);
    const std::uint8_t p = conv_u8("priority", priority);
    const std::uint32_t t = conv_u32("estimated_tokens", tokens);
    std::string body = conv_str("text", text);
    // The source and text strings are moved into the fragment, while priority and token count are
    // passed as plain integers.
    return make<O>(type, vx::ContextFragment(std::move(source_text), p, t, std::move(body)));
  }
  static Ref text(PyObject* self) { return to_py(value(self).text()); }
  static Ref source(PyObject* self) { return to_py(value(self).source()); }
  // Priority is widened to 64 bits only so it can be passed to the shared to_py_u64 helper.
  static Ref priority(PyObject* self) { return to_py_u64(value(self).priority()); }
  static Ref estimated_tokens(PyObject* self) { return to_py_u64(value(self).estimated_tokens()); }
  // The repr leaves out the fragment text and labels the token count est_tokens.
  static Ref repr(PyObject* self) {
    const vx::ContextFragment& v = value(self);
    std::string out = "ContextFragment(source=";
    ac::append_quoted(out, v.source());
    out += ", priority=" + std::to_string(v.priority());
    out += ", est_tokens=" + std::to_string(v.estimated_tokens()) + ")";
    return to_py(out);
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(CONTEXT_NAME("ContextFragment"),
                              "ContextFragment(source, priority, estimated_tokens, text)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .property("text", &getter<text>)
        .property("source", &getter<source>)
        .property("priority", &getter<priority>)
        .property("estimated_tokens", &getter<estimated_tokens>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// The result of assemble. This type registers no tp_new slot; the instances handled in this file
// are all created by assemble.
struct RenderedContextClass {
  using O = Object<vx::RenderedContext>;
  static const vx::RenderedContext& value(PyObject* self) { return as<O>(self)->value; }

  // fragments is a method, not a property. Each call builds a new list whose items are new
  // ContextFragment wrappers holding copies of the stored fragments.
  static Ref fragments(PyObject* self, const RawArgs& raw) {
    parse_full<0>({"RenderedContext.fragments()", {}}, raw);
    return list_of(value(self).fragments, [](const vx::ContextFragment& f) {
      return make<ContextFragmentClass::O>(ContextFragmentClass::type(), f);
    });
  }
  static Ref join(PyObject* self, const RawArgs& raw) {
    auto [sep] = parse_full<1>({"RenderedContext.join()", {"sep"}, 1}, raw);
    // The separator is passed to RenderedContext::join as a converted string, so a non-str
    // separator raises before any joining happens.
    return to_py(value(self).join(conv_str("sep", sep)));
  }
  static Ref total_tokens(PyObject* self) { return to_py_u64(value(self).total_tokens); }
  static Ref repr(PyObject* self) {
    const vx::RenderedContext& v = value(self);
    // The repr shows the number of fragments and the total, e.g. "RenderedContext(fragments=3,
    // total_tokens=120)".
    return to_py("RenderedContext(fragments=" + std::to_string(v.fragments.size()) +
                 ", total_tokens=" + std::to_string(v.total_tokens) + ")");
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(CONTEXT_NAME("RenderedContext"), nullptr)
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .method("fragments", &method<fragments>, "fragments($self)\n--\n\n")
        .method("join", &method<join>, "join($self, sep)\n--\n\n")
        .property("total_tokens", &getter<total_tokens>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// Copies the fragments, then passes them with the caller's TokenBudget to
// ContextAssembler::assemble. The assembler changes that budget in place.
Ref assemble(PyObject*, const RawArgs& raw) {
  auto [fragments, budget] = parse_full<2>({"assemble()", {"fragments", "budget"}, 2}, raw);
  std::vector<vx::ContextFragment> copies;
  PyTypeObject* fragment_type = ContextFragmentClass::type();
  // conv_each calls the first callback with the item count so the vector can reserve space once.
  // It then calls the second callback per item, and the first item that is not a ContextFragment
  // raises and stops the walk.
  conv_each(
      "fragments", fragments, [&](std::size_t n) { copies.reserve(n); },
      [&](PyObject* item) {
        conv_check_class("fragments", item, fragment_type);
        // The values are copied out because the assembler takes the vector by move while the
        // Python fragment objects stay alive and unchanged.
        copies.push_back(ContextFragmentClass::value(item));
      });
  // The budget is checked only after every fragment has been converted, so a bad fragment is
  // reported first.
  conv_check_class("budget", budget, core::token_budget_type());
  auto* holder = as<MutableObject<ac::TokenBudget>>(budget);
  // An exclusive borrow is held until the function returns, covering the whole assembly while the
  // budget is being changed.
  ExclusiveBorrow borrow(holder->borrow);
  auto result = vx::ContextAssembler::assemble(std::move(copies), holder->value);
  // Any assembler error becomes BudgetExhausted, with its text prefixed by "context assemble: ".
  if (!result) raise(errors::budget_exhausted(), "context assemble: " + result.error().to_string());
  return make<RenderedContextClass::O>(RenderedContextClass::type(), std::move(*result));
}

// A static method table ending in the all-null sentinel entry that CPython requires. The function
// pointer is cast through the generic void (*)() type before becoming a PyCFunction.
PyMethodDef* functions() {
  static PyMethodDef defs[] = {
      {"assemble", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method<assemble>)),
       METH_FASTCALL | METH_KEYWORDS,
       "assemble(fragments, budget)\n--\n\n"
       "`assemble(fragments, budget)` \xe2\x80\x94 packs the given fragments into the\n"
       "remaining budget. The budget is mutated in place (use the budget's\n"
       "`remaining` getter after to see consumption)."},
      {nullptr, nullptr, 0, nullptr}};
  return defs;
}

}  // namespace

void build(PyObject* root) {
  Ref module = new_module("context");
  PyObject* m = module.get();
  add_type(m, "ContextFragment", ContextFragmentClass::type());
  add_type(m, "RenderedContext", RenderedContextClass::type());
  Ref module_name = to_py("velto_agents._native.context");
  // Passing the module name as the third argument of PyCFunction_NewEx sets the function's
  // __module__; there is no bound self.
  Ref fn = Ref::checked(PyCFunction_NewEx(&functions()[0], nullptr, module_name.get()));
  // The function is added to the submodule before the submodule itself is attached to the root.
  add(m, "assemble", fn.get());
  add(root, "context", m);
}

}  // namespace velto::py::context
