// Argument helpers shared by the vocabulary submodules.
#pragma once

#include <cstdint>

#include "velto/py/args.hpp"
#include "velto/py/type.hpp"

namespace velto::py {

// Calls `each(item)` for every item of a sequence argument (a str is refused),
// after reading its length, which `start(n)` receives first. The items stay
// alive while `each` runs.
template <class Start, class Each>
void for_each_in_sequence(ArgRef arg, const char* expected, PyObject* o, Start&& start, Each&& each) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) bad_argument(arg, expected, o);
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) throw ErrorAlreadySet{};
  start(static_cast<std::size_t>(n));
  Ref it = Ref::checked(PyObject_GetIter(o));
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref owned = Ref::steal(item);
    each(item);
  }
  if (PyErr_Occurred()) throw ErrorAlreadySet{};
}

// An int from 0 to 255.
inline std::uint8_t arg_u8(ArgRef arg, PyObject* o) {
  const std::uint64_t x = arg_u64(arg, o);
  if (x > 255) raise(PyExc_OverflowError, "Python int too large to convert to C unsigned char");
  return static_cast<std::uint8_t>(x);
}

// A list of new objects, one per element, made by `wrap`.
template <class Range, class Wrap>
Ref list_of(const Range& items, Wrap&& wrap) {
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  Py_ssize_t i = 0;
  for (const auto& item : items) PyList_SET_ITEM(list.get(), i++, wrap(item).release());
  return list;
}

}  // namespace velto::py
