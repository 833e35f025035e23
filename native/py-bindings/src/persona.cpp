// The `persona` submodule: rendered personas.
#include <string>

#include "velto/core/quoted.hpp"
#include "velto/py/module.hpp"
#include "velto/py/submodules.hpp"
#include "velto/py/type.hpp"
#include "velto/skill/skill.hpp"

namespace velto::py::persona {
namespace {

namespace vk = velto::skill;

// An immutable Python wrapper for a RenderedPersona. It is built from two required arguments, read
// through two properties and shown by repr.
struct RenderedPersonaClass {
  using O = Object<vk::RenderedPersona>;
  static const vk::RenderedPersona& value(PyObject* self) { return as<O>(self)->value; }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    auto [identity, tokens] =
        parse_full<2>({"RenderedPersona.__new__()", {"identity", "estimated_tokens"}, 2}, raw);
    // Both arguments are converted before anything is made, so a bad estimated_tokens raises
    // without producing an object.
    std::string text = conv_str("identity", identity);
    const std::uint32_t n = conv_u32("estimated_tokens", tokens);
    return make<O>(type, vk::RenderedPersona{std::move(text), n});
  }
  static Ref identity(PyObject* self) { return to_py(value(self).identity); }
  // The u32 count is returned through the 64-bit conversion into a Python int.
  static Ref estimated_tokens(PyObject* self) { return to_py_u64(value(self).estimated_tokens); }
  static Ref repr(PyObject* self) {
    std::string out = "RenderedPersona(identity=";
    agents_core::append_quoted(out, value(self).identity);
    // The repr calls the field est_tokens, not the property's name estimated_tokens; a count of 42
    // ends it with ", est_tokens=42)".
    out += ", est_tokens=" + std::to_string(value(self).estimated_tokens) + ")";
    return to_py(out);
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>("velto_agents._native.persona.RenderedPersona",
                              "RenderedPersona(identity, estimated_tokens)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .property("identity", &getter<identity>)
        .property("estimated_tokens", &getter<estimated_tokens>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

}  // namespace

// Creates the persona submodule with its one type and attaches it to root as "persona".
void build(PyObject* root) {
  Ref module = new_module("persona");
  add_type(module.get(), "RenderedPersona", RenderedPersonaClass::type());
  add(root, "persona", module.get());
}

}  // namespace velto::py::persona
