// Name-keyed classes: immutable objects holding one name out of a fixed table,
// equal to objects of the same class with the same name and hashed by the
// name alone (as identifiers are).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "velto/core/hash.hpp"
#include "velto/core/quoted.hpp"
#include "velto/py/type.hpp"

namespace velto::py {

// `Names` provides: `kClass` (the class name), `kQualname`, `kDoc`, `kNames`
// (the table of accepted names), `kUnknown` (the ValueError prefix, e.g.
// "unknown step kind: ").
template <class Names>
struct NamedClass {
  using O = Object<std::string>;
  static const std::string& value(PyObject* self) { return as<O>(self)->value; }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    static const std::string fname = std::string(Names::kClass) + ".__new__()";
    auto [name] = parse_full<1>({fname.c_str(), {"name"}, 1}, raw);
    const std::string_view text = conv_str_view("name", name);
    for (std::string_view known : Names::kNames) {
      if (known == text) return make<O>(type, std::string(text));
    }
    raise(PyExc_ValueError, std::string(Names::kUnknown) + agents_core::quoted(text));
  }
  // A static method returning the object of the I-th name.
  template <std::size_t I>
  static Ref make_named(PyObject*, const RawArgs& raw) {
    static const std::string fname = std::string(Names::kClass) + "." + Names::kMethods[I] + "()";
    parse_full<0>({fname.c_str(), {}}, raw);
    return make<O>(type(), std::string(Names::kNames[I]));
  }
  static Ref name(PyObject* self) { return to_py(value(self)); }
  static Ref repr(PyObject* self) {
    std::string out = Names::kClass;
    out += '(';
    agents_core::append_quoted(out, value(self));
    out += ')';
    return to_py(out);
  }
  static Py_hash_t hash(PyObject* self) { return agents_core::identifier_hash(value(self)); }
  static Ref compare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !is(other, type())) return not_implemented();
    return eq_result(value(self) == value(other), op);
  }

  static TypeBuilder builder() {
    TypeBuilder b = TypeBuilder::of<O>(Names::kQualname, Names::kDoc);
    b.slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .slot(Py_tp_hash, reinterpret_cast<void*>(&py::hash<hash>))
        .slot(Py_tp_richcompare, reinterpret_cast<void*>(&py::compare<compare>))
        .property("name", &getter<name>);
    return b;
  }
  static PyTypeObject* build() {
    TypeBuilder b = builder();
    add_methods(b, std::make_index_sequence<Names::kMethods.size()>{});
    return b.build();
  }
  template <std::size_t... I>
  static void add_methods(TypeBuilder& b, std::index_sequence<I...>) {
    (b.static_method(Names::kMethods[I], &method<make_named<I>>, Names::kMethodDocs[I]), ...);
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

}  // namespace velto::py
