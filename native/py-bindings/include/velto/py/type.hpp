// Building final heap types (no subclassing, no __dict__, no weak references)
// whose docs carry the text signature ("Name(sig)\n--\n\ndoc"), and the small
// wrappers that put native functions behind the interpreter's slots.
#pragma once

#include <new>
#include <utility>
#include <vector>

#include "velto/py/args.hpp"
#include "velto/py/boundary.hpp"

namespace velto::py {

// An instance: the object header and the native value it owns.
template <class T>
struct Object {
  PyObject_HEAD T value;
};

// Per-instance borrow state of mutable classes: >0 readers, -1 one writer.
struct BorrowFlag {
  int state = 0;
};

template <class T>
struct MutableObject {
  PyObject_HEAD T value;
  BorrowFlag borrow;
};

// Shared access for the length of a reading call.
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& f);
  ~SharedBorrow() { --flag_.state; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

// Exclusive access for the length of a changing call.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& f);
  ~ExclusiveBorrow() { flag_.state = 0; }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

template <class O>
O* as(PyObject* self) {
  return reinterpret_cast<O*>(self);
}

// Allocates an instance of `type` holding a value built from `args`. An
// instance of a collected class is shown to the collector only once its value
// is in place.
template <class O, class... A>
Ref make(PyTypeObject* type, A&&... args) {
  PyObject* self = check(type->tp_alloc(type, 0));
  const bool collected = PyType_IS_GC(type);
  if (collected) PyObject_GC_UnTrack(self);
  try {
    ::new (&as<O>(self)->value) decltype(O::value)(std::forward<A>(args)...);
  } catch (...) {
    // Nothing of the value exists: the bare instance goes back as it came.
    type->tp_free(self);
    Py_DECREF(type);
    throw;
  }
  if constexpr (requires { as<O>(self)->borrow; }) {
    ::new (&as<O>(self)->borrow) BorrowFlag{};
  }
  if (collected) PyObject_GC_Track(self);
  return Ref::steal(self);
}

template <class O>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  using T = decltype(O::value);
  as<O>(self)->value.~T();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- the cycle collector ------------------------------------------------------
//
// A class whose values hold Python objects (callables, guest objects...)
// takes part in cyclic garbage collection, or a user's reference cycle through
// one of its instances is never freed. The class supplies two functions over
// its value:
//   int traverse(const T& value, visitproc visit, void* arg) noexcept
//     calls `visit` once for every reference the value owns, and returns the
//     first nonzero answer (the Py_VISIT convention). A reference owned jointly
//     with something the collector cannot see (a registry, another instance,
//     a worker) is not this value's to report and is skipped.
//   void clear(T& value) noexcept
//     drops the references `traverse` reports, leaving a value that every
//     method still accepts (an emptied container, a cleared slot).
// Both run with the interpreter lock held and take whatever lock guards the
// native containers they read.

// Reports one owned reference (an empty one is skipped).
inline int visit_ref(const Ref& ref, visitproc visit, void* arg) {
  return ref ? visit(ref.get(), arg) : 0;
}

template <class O, auto Traverse>
int gc_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of heap types own a reference to their type.
  Py_VISIT(Py_TYPE(self));
  return Traverse(as<O>(self)->value, visit, arg);
}

template <class O, auto Clear>
int gc_clear(PyObject* self) {
  Clear(as<O>(self)->value);
  return 0;
}

template <class O>
void gc_dealloc(PyObject* self) {
  // Out of the collector's sight before the value starts to go.
  PyObject_GC_UnTrack(self);
  dealloc<O>(self);
}

// A METH_FASTCALL | METH_KEYWORDS method.
using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Slot wrappers around native functions that may throw.
using MethodImpl = Ref (*)(PyObject* self, const RawArgs& args);
using NewImpl = Ref (*)(PyTypeObject* type, const RawArgs& args);
using UnaryImpl = Ref (*)(PyObject* self);
using CompareImpl = Ref (*)(PyObject* self, PyObject* other, int op);
using HashImpl = Py_hash_t (*)(PyObject* self);

template <MethodImpl F>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    return F(self, RawArgs{args, PyVectorcall_NARGS(nargs), kwnames, nullptr}).release();
  });
}

template <NewImpl F>
PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* { return F(type, RawArgs::from_tuple(args, kwargs)).release(); });
}

template <UnaryImpl F>
PyObject* unary(PyObject* self) {
  return guard([&]() -> PyObject* { return F(self).release(); });
}

template <UnaryImpl F>
PyObject* getter(PyObject* self, void*) {
  return guard([&]() -> PyObject* { return F(self).release(); });
}

template <CompareImpl F>
PyObject* compare(PyObject* self, PyObject* other, int op) {
  return guard([&]() -> PyObject* { return F(self, other, op).release(); });
}

template <HashImpl F>
Py_hash_t hash(PyObject* self) {
  return guard([&]() -> Py_hash_t { return F(self); });
}

// A type object being described. Tables handed to the interpreter must live
// as long as the type (the process), so the builder keeps them on the heap and
// never frees them.
class TypeBuilder {
 public:
  // `qualname` is the dotted name ("velto_agents._native.core.AgentId"), `doc`
  // the "Name(sig)\n--\n\ndoc" text (or null).
  TypeBuilder(const char* qualname, int basicsize, const char* doc);
  // A builder for instances laid out as `O`, with its deallocator in place.
  template <class O>
  static TypeBuilder of(const char* qualname, const char* doc) {
    TypeBuilder b(qualname, static_cast<int>(sizeof(O)), doc);
    b.slot(Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<O>));
    return b;
  }

  TypeBuilder& slot(int id, void* fn);
  TypeBuilder& method(const char* name, FastMethod fn, const char* doc,
                      int extra_flags = 0);
  TypeBuilder& static_method(const char* name, FastMethod fn, const char* doc) {
    return method(name, fn, doc, METH_STATIC);
  }
  TypeBuilder& property(const char* name, ::getter get, const char* doc = nullptr);
  // Makes the class a collected one (see "the cycle collector" above), with
  // `Traverse` and `Clear` over values laid out as in `O`.
  template <class O, auto Traverse, auto Clear>
  TypeBuilder& collected() {
    static_assert(noexcept(Traverse(std::declval<const decltype(O::value)&>(), visitproc{}, nullptr)),
                  "a traverse function never throws");
    static_assert(noexcept(Clear(std::declval<decltype(O::value)&>())), "a clear function never throws");
    collected_ = true;
    slot(Py_tp_traverse, reinterpret_cast<void*>(&gc_traverse<O, Traverse>));
    slot(Py_tp_clear, reinterpret_cast<void*>(&gc_clear<O, Clear>));
    return slot(Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc<O>));
  }

  // Creates the type; throws ErrorAlreadySet when the interpreter refuses it.
  // A type given no constructor refuses to be called.
  PyTypeObject* build();

 private:
  const char* qualname_;
  int basicsize_;
  const char* doc_;
  bool collected_ = false;
  std::vector<PyType_Slot> slots_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getsets_;
};

// A process-wide once-only cell for a type object, filled on first need under
// the interpreter lock. Instantiate it only in the binding layer's sources
// (libvelto_native.so), with a `Build` of their own: a module linking the
// library that instantiated it itself would hold a second cell, and a second
// class of the same name.
template <PyTypeObject* (*Build)()>
PyTypeObject* type_cell() {
  static PyTypeObject* type = nullptr;
  if (!type) type = Build();
  return type;
}

// True when `o` is an instance of `type` (the classes cannot be subclassed).
inline bool is(PyObject* o, PyTypeObject* type) { return Py_TYPE(o) == type; }

// Default "No constructor defined for <Name>" constructor.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*);

// Rich comparison result from equality of same-class values.
Ref eq_result(bool equal, int op);
inline Ref not_implemented() { return Ref::incref(Py_NotImplemented); }

}  // namespace velto::py
