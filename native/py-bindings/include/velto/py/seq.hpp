// Result helpers shared by the vocabulary submodules.
#pragma once

#include <cstdint>

#include "velto/py/args.hpp"
#include "velto/py/type.hpp"

namespace velto::py {

// A list of new objects, one per element, made by `wrap`.
template <class Range, class Wrap>
Ref list_of(const Range& items, Wrap&& wrap) {
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  Py_ssize_t i = 0;
  for (const auto& item : items) PyList_SET_ITEM(list.get(), i++, wrap(item).release());
  return list;
}

}  // namespace velto::py
