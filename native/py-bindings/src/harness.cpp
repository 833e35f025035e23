// The `harness` submodule: harness descriptions and the iteration-cap
// termination rule.
#include <optional>
#include <string>

#include "velto/core/quoted.hpp"
#include "velto/core/semver.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/module.hpp"
#include "velto/py/submodules.hpp"
#include "velto/py/type.hpp"

namespace velto::py::harness {
namespace {

namespace ac = agents_core;

// The value behind each HarnessSpec object: initial_token_budget keeps 8000 unless the caller
// passes one, and an empty eval_suite_id shows in Python as None.
struct Spec {
  std::string id;
  ac::Version version;
  std::uint32_t initial_token_budget = 8000;
  std::optional<std::string> eval_suite_id;
};

struct HarnessSpecClass {
  using O = Object<Spec>;
  static const Spec& value(PyObject* self) { return as<O>(self)->value; }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    // The 2 means only id and version are required; initial_token_budget and eval_suite_id may be
    // left out, and an omitted one comes back null here.
    auto [id, version, tokens, suite] = parse_full<4>(
        {"HarnessSpec.__new__()", {"id", "version", "initial_token_budget", "eval_suite_id"}, 2}, raw);
    Spec s;
    s.id = conv_str("id", id);
    const std::string version_text = conv_str("version", version);
    if (tokens) s.initial_token_budget = conv_u32("initial_token_budget", tokens);
    s.eval_suite_id = conv_opt_str("eval_suite_id", suite);
    // The version is parsed only after every argument has been converted, so a bad type in any
    // argument is reported before a malformed version string.
    s.version = parse_version(version_text);
    return make<O>(type, std::move(s));
  }
  static Ref id(PyObject* self) { return to_py(value(self).id); }
  static Ref version(PyObject* self) { return to_py(value(self).version.to_string()); }
  static Ref eval_suite_id(PyObject* self) {
    const auto& suite = value(self).eval_suite_id;
    // None is returned with its own reference, so the caller owns it like any other result.
    return suite ? to_py(*suite) : Ref::incref(Py_None);
  }
  static Ref initial_token_budget(PyObject* self) { return to_py_u64(value(self).initial_token_budget); }
  // The repr leaves out eval_suite_id; a spec built with defaults ends in "tokens=8000)".
  static Ref repr(PyObject* self) {
    const Spec& s = value(self);
    std::string out = "HarnessSpec(id=";
    ac::append_quoted(out, s.id);
    out += ", version=";
    ac::append_quoted(out, s.version.to_string());
    out += ", tokens=" + std::to_string(s.initial_token_budget) + ")";
    return to_py(out);
  }

  // TypeBuilder::property registers no setter, so each field is read-only from Python once
  // construct has filled it.
  static PyTypeObject* build() {
    return TypeBuilder::of<O>("velto_agents._native.harness.HarnessSpec",
                              "HarnessSpec(id, version, initial_token_budget=8000, eval_suite_id=None)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .property("id", &getter<id>)
        .property("version", &getter<version>)
        .property("eval_suite_id", &getter<eval_suite_id>)
        .property("initial_token_budget", &getter<initial_token_budget>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// Wraps a bare unsigned 64-bit cap with no other state, readable through the cap property.
struct IterationCapClass {
  using O = Object<std::uint64_t>;

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    // cap is the one argument and it is required.
    auto [cap] = parse_full<1>({"IterationCapTermination.__new__()", {"cap"}, 1}, raw);
    return make<O>(type, conv_u64("cap", cap));
  }
  static Ref cap(PyObject* self) { return to_py_u64(as<O>(self)->value); }
  static Ref repr(PyObject* self) {
    return to_py("IterationCapTermination(cap=" + std::to_string(as<O>(self)->value) + ")");
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>("velto_agents._native.harness.IterationCapTermination",
                              "IterationCapTermination(cap)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .property("cap", &getter<cap>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

}  // namespace

// The types are added to the new submodule first, and only then is it attached to root, where add
// also lists "harness" in root's __all__.
void build(PyObject* root) {
  Ref module = new_module("harness");
  add_type(module.get(), "HarnessSpec", HarnessSpecClass::type());
  add_type(module.get(), "IterationCapTermination", IterationCapClass::type());
  add(root, "harness", module.get());
}

}  // namespace velto::py::harness
