// Argument extraction. The messages are the interpreter's own for functions
// with positional-or-keyword parameters.
#include "velto/py/args.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

namespace velto::py {

namespace {

std::size_t find_name(const Signature& sig, PyObject* key) {
  std::size_t i = 0;
  for (const char* name : sig.names) {
    if (PyUnicode_CompareWithASCIIString(key, name) == 0) return i;
    ++i;
  }
  return SIZE_MAX;
}

void take_keyword(const Signature& sig, Py_ssize_t nargs, PyObject* key, PyObject* value,
                  PyObject** out) {
  if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "keywords must be strings");
  std::size_t i = find_name(sig, key);
  if (i == SIZE_MAX) {
    PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %.200s()", key,
                 sig.fname);
    throw ErrorAlreadySet{};
  }
  if (static_cast<Py_ssize_t>(i) < nargs) {
    PyErr_Format(PyExc_TypeError, "argument for %.200s() given by name ('%s') and position (%zu)",
                 sig.fname, sig.names.begin()[i], i + 1);
    throw ErrorAlreadySet{};
  }
  out[i] = value;
}

}  // namespace

void parse_args(const Signature& sig, const RawArgs& raw, PyObject** out) {
  const std::size_t n = sig.names.size();
  const std::size_t maxpos = std::min(n, sig.kwonly_from);
  std::fill(out, out + n, nullptr);
  if (raw.nargs > static_cast<Py_ssize_t>(maxpos)) {
    if (maxpos == 0) {
      PyErr_Format(PyExc_TypeError, "%.200s() takes no positional arguments", sig.fname);
    } else {
      PyErr_Format(PyExc_TypeError, "%.200s() takes %s %zu positional argument%s (%zd given)",
                   sig.fname, sig.required < maxpos ? "at most" : "exactly", maxpos,
                   maxpos == 1 ? "" : "s", raw.nargs);
    }
    throw ErrorAlreadySet{};
  }
  for (Py_ssize_t i = 0; i < raw.nargs; ++i) out[i] = raw.args[i];
  if (raw.kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(raw.kwnames);
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      take_keyword(sig, raw.nargs, PyTuple_GET_ITEM(raw.kwnames, j), raw.args[raw.nargs + j], out);
    }
  } else if (raw.kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(raw.kwargs, &pos, &key, &value)) take_keyword(sig, raw.nargs, key, value, out);
  }
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (!out[i]) {
      if (i < maxpos) {
        PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%s' (pos %zu)",
                     sig.fname, sig.names.begin()[i], i + 1);
      } else {
        PyErr_Format(PyExc_TypeError, "%.200s() missing required keyword-only argument '%s'",
                     sig.fname, sig.names.begin()[i]);
      }
      throw ErrorAlreadySet{};
    }
  }
}

void bad_argument(ArgRef arg, const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "%.200s() argument '%s' must be %.50s, not %.50s", arg.fname,
               arg.name, expected, got == Py_None ? "None" : Py_TYPE(got)->tp_name);
  throw ErrorAlreadySet{};
}

std::string_view utf8_view(PyObject* str) {
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &len);
  if (!data) throw ErrorAlreadySet{};
  return {data, static_cast<std::size_t>(len)};
}

std::string_view arg_str_view(ArgRef arg, PyObject* o) {
  if (!PyUnicode_Check(o)) bad_argument(arg, "str", o);
  return utf8_view(o);
}

std::string arg_str(ArgRef arg, PyObject* o) { return std::string(arg_str_view(arg, o)); }

namespace {

// An int (or an object with __index__) as a new int object.
Ref as_index(ArgRef arg, PyObject* o) {
  if (PyLong_Check(o)) return Ref::incref(o);
  if (PyFloat_Check(o) || !PyIndex_Check(o)) bad_argument(arg, "int", o);
  return Ref::checked(PyNumber_Index(o));
}

}  // namespace

std::uint64_t arg_u64(ArgRef arg, PyObject* o) {
  Ref v = as_index(arg, o);
  unsigned long long x = PyLong_AsUnsignedLongLong(v.get());
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw ErrorAlreadySet{};
  return x;
}

std::uint32_t arg_u32(ArgRef arg, PyObject* o) {
  std::uint64_t x = arg_u64(arg, o);
  if (x > UINT32_MAX) raise(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
  return static_cast<std::uint32_t>(x);
}

std::int64_t arg_i64(ArgRef arg, PyObject* o) {
  Ref v = as_index(arg, o);
  long long x = PyLong_AsLongLong(v.get());
  if (x == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
  return x;
}

double arg_f64(ArgRef arg, PyObject* o) {
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  if (!PyFloat_Check(o) && !PyLong_Check(o) && !(nb && (nb->nb_float || nb->nb_index))) {
    bad_argument(arg, "float", o);
  }
  double x = PyFloat_AsDouble(o);
  if (x == -1.0 && PyErr_Occurred()) throw ErrorAlreadySet{};
  return x;
}

bool arg_bool(ArgRef arg, PyObject* o) {
  if (!PyBool_Check(o)) bad_argument(arg, "bool", o);
  return o == Py_True;
}

std::vector<std::string> arg_str_list(ArgRef arg, PyObject* o) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) bad_argument(arg, "a sequence of str", o);
  Ref seq = Ref::checked(PySequence_Fast(o, "expected a sequence"));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyUnicode_Check(item)) bad_argument(arg, "a sequence of str", o);
    out.emplace_back(utf8_view(item));
  }
  return out;
}

Ref to_py(std::string_view s) {
  return Ref::checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Ref to_py_u64(std::uint64_t v) { return Ref::checked(PyLong_FromUnsignedLongLong(v)); }
Ref to_py_i64(std::int64_t v) { return Ref::checked(PyLong_FromLongLong(v)); }
Ref to_py_f64(double v) { return Ref::checked(PyFloat_FromDouble(v)); }
Ref to_py_bool(bool v) { return Ref::incref(v ? Py_True : Py_False); }

}  // namespace velto::py
