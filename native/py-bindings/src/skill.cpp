// The `skill` submodule: skills and versioned skill sets.
#include <string>
#include <vector>

#include "velto/core/quoted.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/core.hpp"
#include "velto/py/module.hpp"
#include "velto/py/seq.hpp"
#include "velto/py/submodules.hpp"
#include "velto/py/type.hpp"
#include "velto/skill/skill.hpp"

namespace velto::py::skill {
namespace {

namespace ac = agents_core;
namespace vk = velto::skill;

// Expands by string-literal concatenation into the dotted name given to TypeBuilder, so
// SKILL_NAME("Skill") becomes "velto_agents._native.skill.Skill".
#define SKILL_NAME(name) "velto_agents._native.skill." name

// The Python face of vk::Skill, which is held inside an Object; its static functions are the
// constructor, repr and getters that build registers on the type.
struct SkillClass {
  using O = Object<vk::Skill>;
  static const vk::Skill& value(PyObject* self) { return as<O>(self)->value; }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    // Seven names, of which the docstring gives id, name and instruction_fragment no default; the
    // rest may be omitted or, except priority, passed as None.
    auto [id, name, fragment, overlay, ns, keywords, priority] = parse_full<7>(
        {"Skill.__new__()",
         {"id", "name", "instruction_fragment", "tool_overlay", "memory_namespace", "keywords", "priority"},
         3},
        raw);
    vk::Skill s;
    s.id = conv_str("id", id);
    s.name = conv_str("name", name);
    s.instruction_fragment = conv_str("instruction_fragment", fragment);
    // The overlay is first read as a list of strings, then each string is placed into
    // tool_overlay, whose elements are ac::ToolId, as the getter's t.value() shows.
    if (!is_none_or_missing(overlay)) {
      for (auto& text : conv_str_list("tool_overlay", overlay)) s.tool_overlay.emplace_back(std::move(text));
    }
    if (!is_none_or_missing(ns)) {
      // The class check comes before the cast, so anything that is not core's MemoryNamespace type
      // fails here rather than being read as one.
      conv_check_class("memory_namespace", ns, core::memory_namespace_type());
      s.memory_namespace = as<Object<ac::MemoryNamespace>>(ns)->value;
    }
    if (!is_none_or_missing(keywords)) s.keywords = conv_str_list("keywords", keywords);
    // Only a null pointer (priority omitted) skips the conversion; the field then keeps whatever
    // vk::Skill starts it with.
    if (priority) s.priority = conv_u8("priority", priority);
    return make<O>(type, std::move(s));
  }
  static Ref id(PyObject* self) { return to_py(value(self).id); }
  static Ref name(PyObject* self) { return to_py(value(self).name); }
  static Ref instruction_fragment(PyObject* self) { return to_py(value(self).instruction_fragment); }
  static Ref tool_overlay(PyObject* self) {
    return list_of(value(self).tool_overlay, [](const ac::ToolId& t) { return to_py(t.value()); });
  }
  static Ref keywords(PyObject* self) {
    return list_of(value(self).keywords, [](const std::string& k) { return to_py(k); });
  }
  // The u8 priority is widened to u64 so it can go through the common integer conversion.
  static Ref priority(PyObject* self) { return to_py_u64(value(self).priority); }
  // Shows only id, name and priority; the fragment, overlay and keywords stay out of the text.
  static Ref repr(PyObject* self) {
    const vk::Skill& s = value(self);
    std::string out = "Skill(id=";
    ac::append_quoted(out, s.id);
    out += ", name=";
    ac::append_quoted(out, s.name);
    out += ", priority=" + std::to_string(s.priority) + ")";
    return to_py(out);
  }

  // The docstring's first line followed by "--" and a blank line is CPython's form for a text
  // signature, which inspect reads.
  static PyTypeObject* build() {
    return TypeBuilder::of<O>(SKILL_NAME("Skill"),
                              "Skill(id, name, instruction_fragment, tool_overlay=None, "
                              "memory_namespace=None, keywords=None, priority=5)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .property("id", &getter<id>)
        .property("name", &getter<name>)
        .property("instruction_fragment", &getter<instruction_fragment>)
        .property("tool_overlay", &getter<tool_overlay>)
        .property("keywords", &getter<keywords>)
        .property("priority", &getter<priority>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// The Python face of vk::SkillSet: an id, a parsed version and a vector of skills.
struct SkillSetClass {
  using O = Object<vk::SkillSet>;
  static const vk::SkillSet& value(PyObject* self) { return as<O>(self)->value; }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    auto [id, version, skills] = parse_full<3>({"SkillSet.__new__()", {"id", "version", "skills"}, 3}, raw);
    vk::SkillSet set;
    set.id = conv_str("id", id);
    const std::string version_text = conv_str("version", version);
    PyTypeObject* skill_type = SkillClass::type();
    // The first callback runs with the item count so the vector is reserved once; the second
    // rejects any item that is not a Skill, then push_back copies that item's vk::Skill out of its
    // wrapper.
    conv_each(
        "skills", skills, [&](std::size_t n) { set.skills.reserve(n); },
        [&](PyObject* item) {
          conv_check_class("skills", item, skill_type);
          set.skills.push_back(SkillClass::value(item));
        });
    // The version text is read early but parsed only after every skill has been converted, so a
    // bad skills item is reported before a malformed version.
    set.version = parse_version(version_text);
    return make<O>(type, std::move(set));
  }
  static Ref id(PyObject* self) { return to_py(value(self).id); }
  static Ref version(PyObject* self) { return to_py(value(self).version.to_string()); }
  // sq_length must return a plain Py_ssize_t, so this slot goes through guard instead of the
  // Ref-returning wrappers that the other slots use.
  static Py_ssize_t length(PyObject* self) {
    return guard([&]() -> Py_ssize_t { return static_cast<Py_ssize_t>(value(self).skills.size()); });
  }
  static Ref repr(PyObject* self) {
    const vk::SkillSet& s = value(self);
    std::string out = "SkillSet(id=";
    ac::append_quoted(out, s.id);
    out += ", version=";
    ac::append_quoted(out, s.version.to_string());
    out += ", skills=" + std::to_string(s.skills.size()) + ")";
    return to_py(out);
  }

  // Only id and version are properties; from Python the skills are seen only through len() and the
  // count in repr.
  static PyTypeObject* build() {
    return TypeBuilder::of<O>(SKILL_NAME("SkillSet"), "SkillSet(id, version, skills)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .slot(Py_sq_length, reinterpret_cast<void*>(&length))
        .property("id", &getter<id>)
        .property("version", &getter<version>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

}  // namespace

// Makes the submodule, adds both types to it, then attaches it to root under "skill".
void build(PyObject* root) {
  Ref module = new_module("skill");
  PyObject* m = module.get();
  add_type(m, "Skill", SkillClass::type());
  add_type(m, "SkillSet", SkillSetClass::type());
  add(root, "skill", m);
}

}  // namespace velto::py::skill
