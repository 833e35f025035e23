// Argument extraction. The messages are the interpreter's own for functions
// with positional-or-keyword parameters.
#include "velto/py/args.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

namespace velto::py {

namespace {

// Scans the names in order and returns the index of the first match, or SIZE_MAX as the "no such
// parameter" sentinel.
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
  // A non-str key can only arrive through the dict form; it raises before any name lookup.
  if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "keywords must be strings");
  std::size_t i = find_name(sig, key);
  if (i == SIZE_MAX) {
    PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %.200s()", key,
                 sig.fname);
    throw ErrorAlreadySet{};
  }
  // Catches a keyword naming a slot that was already filled by position. For example, with names
  // {"a","b"}, f(1, a=2) finds i=0 < nargs=1 and reports "given by name ('a') and position (1)".
  if (static_cast<Py_ssize_t>(i) < nargs) {
    PyErr_Format(PyExc_TypeError, "argument for %.200s() given by name ('%s') and position (%zu)",
                 sig.fname, sig.names.begin()[i], i + 1);
    throw ErrorAlreadySet{};
  }
  out[i] = value;
}

// The pending exception instance (cleared).
Ref fetch_pending() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // Normalising makes `value` an exception instance rather than a raw argument, so callers can
  // str() it. The type and traceback are dropped.
  PyErr_NormalizeException(&type, &value, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
}

}  // namespace

// Fills out[0..n) with borrowed pointers in signature order, leaving nullptr for omitted
// parameters; `out` must have room for every name.
void parse_args(const Signature& sig, const RawArgs& raw, PyObject** out) {
  const std::size_t n = sig.names.size();
  // Names at or after kwonly_from are keyword-only. For example, 5 names with kwonly_from 3 give
  // maxpos 3.
  const std::size_t maxpos = std::min(n, sig.kwonly_from);
  std::fill(out, out + n, nullptr);
  if (raw.nargs > static_cast<Py_ssize_t>(maxpos)) {
    if (maxpos == 0) {
      PyErr_Format(PyExc_TypeError, "%.200s() takes no positional arguments", sig.fname);
    } else {
      // "at most" is used when some positional parameters are optional. For example, required 2,
      // maxpos 3 and 4 given yields "takes at most 3 positional arguments (4 given)".
      PyErr_Format(PyExc_TypeError, "%.200s() takes %s %zu positional argument%s (%zd given)",
                   sig.fname, sig.required < maxpos ? "at most" : "exactly", maxpos,
                   maxpos == 1 ? "" : "s", raw.nargs);
    }
    throw ErrorAlreadySet{};
  }
  // Positional arguments are stored first so that take_keyword can detect a keyword that repeats
  // one of them.
  for (Py_ssize_t i = 0; i < raw.nargs; ++i) out[i] = raw.args[i];
  // In the vectorcall form the keyword values follow the positional ones in `args`, and `kwnames`
  // holds their names; otherwise they come as a dict.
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
  // Only the first `required` names are checked, so required parameters must come before optional
  // ones in the signature; the check stops at the first one missing.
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
  // The view points into the str object's UTF-8 buffer, so it is valid only while `str` is alive.
  // Strings that cannot be encoded, such as ones with lone surrogates, fail here with the pending
  // error.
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
  // PyLong_Check also accepts int subclasses, bool included; the object is returned with a new
  // reference.
  if (PyLong_Check(o)) return Ref::incref(o);
  // Floats, including float subclasses that define __index__, are refused with TypeError instead
  // of being truncated.
  if (PyFloat_Check(o) || !PyIndex_Check(o)) bad_argument(arg, "int", o);
  return Ref::checked(PyNumber_Index(o));
}

}  // namespace

std::uint64_t arg_u64(ArgRef arg, PyObject* o) {
  Ref v = as_index(arg, o);
  // A negative int raises OverflowError here. Since UINT64_MAX also comes back as all ones,
  // failure is detected only together with a pending error.
  unsigned long long x = PyLong_AsUnsignedLongLong(v.get());
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw ErrorAlreadySet{};
  return x;
}

std::uint32_t arg_u32(ArgRef arg, PyObject* o) {
  std::uint64_t x = arg_u64(arg, o);
  // The range is checked after the 64-bit conversion, so 2**32 passes arg_u64 and then raises
  // OverflowError here.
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
  // Fast path for exact floats. Otherwise the object is accepted if it is a float subclass, an
  // int, or defines __float__ or __index__.
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  if (!PyFloat_Check(o) && !PyLong_Check(o) && !(nb && (nb->nb_float || nb->nb_index))) {
    bad_argument(arg, "float", o);
  }
  double x = PyFloat_AsDouble(o);
  // -1.0 is a valid result, so it counts as failure only when an error is also pending.
  if (x == -1.0 && PyErr_Occurred()) throw ErrorAlreadySet{};
  return x;
}

bool arg_bool(ArgRef arg, PyObject* o) {
  // Only True and False are accepted; 0 and 1 are refused.
  if (!PyBool_Check(o)) bad_argument(arg, "bool", o);
  return o == Py_True;
}

std::vector<std::string> arg_str_list(ArgRef arg, PyObject* o) {
  // A str is a sequence but is refused, since it would be split into one-character strings.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) bad_argument(arg, "a sequence of str", o);
  // PySequence_Fast gives a list or tuple that can be indexed directly. A non-str item raises an
  // error that names the whole argument, not the item.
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
// True and False are singletons; each call returns one of them with a new reference.
Ref to_py_bool(bool v) { return Ref::incref(v ? Py_True : Py_False); }

// ---- the argument conventions of the speech submodules ----------------------

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string name_list(const std::vector<const char*>& names) {
  // For i > 0, a comma is added only when there are more than two names, then " and " before the
  // last name and " " otherwise. With three names this gives "'a', 'b', and 'c'".
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ",";
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

[[noreturn]] void missing(const Signature& sig, const std::vector<const char*>& names,
                          const char* what) {
  // For example, fname "AgentSpec.__new__()", names {id, model} and what "positional" give
  // "AgentSpec.__new__() missing 2 required positional arguments: 'id' and 'model'". In this
  // convention fname carries its own parentheses.
  std::string text = std::string(sig.fname) + " missing " + std::to_string(names.size()) +
                     " required " + what + " argument" + (names.size() == 1 ? "" : "s") + ": " +
                     name_list(names);
  raise(PyExc_TypeError, text);
}

void take_keyword_full(const Signature& sig, Py_ssize_t nargs, PyObject* key, PyObject* value,
                       PyObject** out) {
  if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "keywords must be strings");
  std::size_t i = find_name(sig, key);
  if (i == SIZE_MAX) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.fname, key);
    throw ErrorAlreadySet{};
  }
  // Unlike take_keyword, this also rejects a slot already set by an earlier keyword, reporting
  // both kinds of clash as "got multiple values".
  if (static_cast<Py_ssize_t>(i) < nargs || out[i]) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.fname,
                 sig.names.begin()[i]);
    throw ErrorAlreadySet{};
  }
  out[i] = value;
}

}  // namespace

void parse_args_full(const Signature& sig, const RawArgs& raw, PyObject** out) {
  const std::size_t n = sig.names.size();
  const std::size_t maxpos = std::min(n, sig.kwonly_from);
  // minpos and maxpos give the count in the error. For example, required 2, maxpos 6 and 7 given
  // yields "takes from 2 to 6 positional arguments but 7 were given".
  const std::size_t minpos = std::min(sig.required, maxpos);
  std::fill(out, out + n, nullptr);
  if (raw.nargs > static_cast<Py_ssize_t>(maxpos)) {
    std::string count = minpos == maxpos ? std::to_string(maxpos)
                                         : "from " + std::to_string(minpos) + " to " +
                                               std::to_string(maxpos);
    std::string text = std::string(sig.fname) + " takes " + count +
                       " positional arguments but " + std::to_string(raw.nargs) +
                       (raw.nargs == 1 ? " was" : " were") + " given";
    raise(PyExc_TypeError, text);
  }
  for (Py_ssize_t i = 0; i < raw.nargs; ++i) out[i] = raw.args[i];
  if (raw.kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(raw.kwnames);
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      take_keyword_full(sig, raw.nargs, PyTuple_GET_ITEM(raw.kwnames, j),
                        raw.args[raw.nargs + j], out);
    }
  } else if (raw.kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(raw.kwargs, &pos, &key, &value))
      take_keyword_full(sig, raw.nargs, key, value, out);
  }
  // Every missing positional name is reported in one error. Keyword-only names are checked only if
  // none were missing, because `missing` throws; that is why `absent` is empty again when it is
  // reused below.
  std::vector<const char*> absent;
  for (std::size_t i = 0; i < std::min(sig.required, maxpos); ++i)
    if (!out[i]) absent.push_back(sig.names.begin()[i]);
  if (!absent.empty()) missing(sig, absent, "positional");
  for (std::size_t i = maxpos; i < sig.required; ++i)
    if (!out[i]) absent.push_back(sig.names.begin()[i]);
  if (!absent.empty()) missing(sig, absent, "keyword-only");
}

void cannot_convert(const char* name, PyObject* got, const char* target) {
  // The given object's class by its own name: a heap type's tp_name is the
  // dotted path, which would name a binding class by its module too.
  const char* given = Py_TYPE(got)->tp_name;
  if (const char* dot = std::strrchr(given, '.')) given = dot + 1;
  // The message names the parameter, the given object's short class name and the target, e.g.
  // "argument 'id': 'int' object cannot be converted to 'PyString'".
  PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to '%s'", name,
               given, target);
  throw ErrorAlreadySet{};
}

// Always throws. Only a pending TypeError is rewritten with the argument name; any other
// exception, OverflowError included, propagates unchanged.
void reraise_for(const char* name) {
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    Ref exc = fetch_pending();
    Ref text = Ref::checked(PyObject_Str(exc.get()));
    // The new TypeError carries only the prefixed text of the old one; the original exception
    // object is released.
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
  }
  throw ErrorAlreadySet{};
}

std::string conv_str(const char* name, PyObject* o) {
  if (!PyUnicode_Check(o)) cannot_convert(name, o, "PyString");
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(o, &len);
  if (!data) reraise_for(name);
  return std::string(data, static_cast<std::size_t>(len));
}

std::optional<std::string> conv_opt_str(const char* name, PyObject* o) {
  // Both None and an omitted argument give nullopt.
  if (is_none_or_missing(o)) return std::nullopt;
  return conv_str(name, o);
}

bool conv_bool(const char* name, PyObject* o) {
  if (!PyBool_Check(o)) cannot_convert(name, o, "PyBool");
  return o == Py_True;
}

namespace {

std::uint64_t conv_unsigned(const char* name, PyObject* o, std::uint64_t max) {
  // PyNumber_Index accepts ints and objects with __index__. A float raises TypeError, which
  // reraise_for prefixes with the argument name.
  PyObject* index = PyNumber_Index(o);
  if (!index) reraise_for(name);
  Ref v = Ref::steal(index);
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
  if (x == -1 && PyErr_Occurred()) reraise_for(name);
  // Values outside the long long range, negatives and values above `max` all raise OverflowError.
  // For example, conv_u16 of 70000 fails because 70000 > 65535.
  if (overflow != 0 || x < 0 || static_cast<unsigned long long>(x) > max)
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<std::uint64_t>(x);
}

}  // namespace

std::uint16_t conv_u16(const char* name, PyObject* o) {
  // The narrowing cast cannot truncate, because conv_unsigned has already checked the value
  // against UINT16_MAX.
  return static_cast<std::uint16_t>(conv_unsigned(name, o, UINT16_MAX));
}

std::uint32_t conv_u32(const char* name, PyObject* o) {
  return static_cast<std::uint32_t>(conv_unsigned(name, o, UINT32_MAX));
}

std::vector<std::uint8_t> conv_bytes(const char* name, PyObject* o) {
  // PyBytes_Check accepts bytes subclasses but not bytearray or memoryview; the contents are
  // copied.
  if (!PyBytes_Check(o)) cannot_convert(name, o, "PyBytes");
  const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
  return std::vector<std::uint8_t>(data, data + PyBytes_GET_SIZE(o));
}

std::string conv_path(const char* name, PyObject* o) {
  if (PyUnicode_Check(o)) return conv_str(name, o);
  // A non-str object goes through os.fspath. If its __fspath__ returns bytes, the conv_str call
  // below refuses it as not a 'PyString'.
  PyObject* fs = PyOS_FSPath(o);
  if (!fs) reraise_for(name);
  Ref path = Ref::steal(fs);
  return conv_str(name, path.get());
}

namespace {

// The sequence check of the conventions: a str is refused outright.
void check_sequence(const char* name, PyObject* o) {
  if (PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': Can't extract `str` to `Vec`", name);
    throw ErrorAlreadySet{};
  }
  if (!PySequence_Check(o)) cannot_convert(name, o, "Sequence");
}

// The first reservation of a sequence that is not a list or a tuple holds at
// most this many items; the vector grows past it as iteration yields more.
constexpr Py_ssize_t kFirstReservationCap = 4096;

// The hint of conv_length_hint from a length already known.
std::size_t hint_from_length(PyObject* o, Py_ssize_t n) {
  // Exact lists and tuples report their true length, so it is used in full; other sequences report
  // a length that is only a hint.
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) return static_cast<std::size_t>(n);
  if (n <= kFirstReservationCap) return static_cast<std::size_t>(n);
  // list() sets aside one reference per reported item before it iterates and
  // fails with MemoryError when that cannot be had: the same block is asked
  // for and given back at once, so a length list() refuses is refused here.
  if (static_cast<std::size_t>(n) > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject*)) {
    PyErr_NoMemory();
    throw ErrorAlreadySet{};
  }
  // A probe allocation. For example, n = 10,000,000 on a 64-bit build asks for 80,000,000 bytes,
  // frees them at once, and then reserves only 4096.
  void* block = PyMem_Malloc(static_cast<std::size_t>(n) * sizeof(PyObject*));
  if (!block) {
    PyErr_NoMemory();
    throw ErrorAlreadySet{};
  }
  PyMem_Free(block);
  return static_cast<std::size_t>(kFirstReservationCap);
}

// Reserves room from the length hint; a failing length query reserves nothing.
template <class T>
void reserve_for(std::vector<T>& out, PyObject* o) {
  // A failing length query is cleared, and iteration goes ahead without reserving.
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    PyErr_Clear();
    return;
  }
  out.reserve(hint_from_length(o, n));
}

// Uses the iterator protocol, so any iterable sequence works. Each item is held by a Ref during
// the callback, so a throwing callback still releases it.
template <class F>
void for_each_item(const char* name, PyObject* o, F&& f) {
  PyObject* it = PyObject_GetIter(o);
  if (!it) reraise_for(name);
  Ref iter = Ref::steal(it);
  while (PyObject* item = PyIter_Next(iter.get())) {
    Ref held = Ref::steal(item);
    f(held.get());
  }
  // A null from PyIter_Next with no pending error means the end; with an error pending, the error
  // is rewritten for the argument.
  if (PyErr_Occurred()) reraise_for(name);
}

}  // namespace

std::vector<std::string> conv_str_list(const char* name, PyObject* o) {
  check_sequence(name, o);
  std::vector<std::string> out;
  reserve_for(out, o);
  // An item that is not a str raises an error naming the whole argument, not the item's position.
  for_each_item(name, o, [&](PyObject* item) { out.push_back(conv_str(name, item)); });
  return out;
}

std::vector<float> conv_f32_list(const char* name, PyObject* o) {
  check_sequence(name, o);
  std::vector<float> out;
  reserve_for(out, o);
  for_each_item(name, o, [&](PyObject* item) {
    double v;
    // Exact floats are read directly. Other items go through __float__ or __index__, and each
    // value is then rounded to single precision.
    if (PyFloat_CheckExact(item)) {
      v = PyFloat_AS_DOUBLE(item);
    } else {
      v = PyFloat_AsDouble(item);
      if (v == -1.0 && PyErr_Occurred()) reraise_for(name);
    }
    out.push_back(static_cast<float>(v));
  });
  return out;
}

// ---- further converters of the same conventions ---------------------------

std::string_view conv_str_view(const char* name, PyObject* o) {
  if (!PyUnicode_Check(o)) cannot_convert(name, o, "PyString");
  Py_ssize_t len = 0;
  // The view borrows the str's UTF-8 buffer and is valid only while `o` is alive.
  const char* data = PyUnicode_AsUTF8AndSize(o, &len);
  if (!data) reraise_for(name);
  return {data, static_cast<std::size_t>(len)};
}

std::uint8_t conv_u8(const char* name, PyObject* o) {
  return static_cast<std::uint8_t>(conv_unsigned(name, o, UINT8_MAX));
}

std::uint64_t conv_u64(const char* name, PyObject* o) {
  // Covers the full 64-bit range. A negative value raises OverflowError, which reraise_for passes
  // on without the argument-name prefix.
  PyObject* index = PyNumber_Index(o);
  if (!index) reraise_for(name);
  Ref v = Ref::steal(index);
  unsigned long long x = PyLong_AsUnsignedLongLong(v.get());
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) reraise_for(name);
  return x;
}

double conv_f64(const char* name, PyObject* o) {
  // There is no type check up front, unlike arg_f64; a non-number gets PyFloat_AsDouble's
  // TypeError, prefixed with the argument name.
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  double x = PyFloat_AsDouble(o);
  if (x == -1.0 && PyErr_Occurred()) reraise_for(name);
  return x;
}

// The double is rounded to single precision.
float conv_f32(const char* name, PyObject* o) { return static_cast<float>(conv_f64(name, o)); }

void conv_check_class(const char* name, PyObject* o, PyTypeObject* type) {
  // The check is by identity, so instances of subclasses are refused.
  if (Py_TYPE(o) == type) return;
  // tp_name of a heap type is the dotted path; errors show the class name.
  const char* full = type->tp_name;
  const char* dot = std::strrchr(full, '.');
  cannot_convert(name, o, dot ? dot + 1 : full);
}

void conv_check_sequence(const char* name, PyObject* o) { check_sequence(name, o); }

std::size_t conv_length_hint(const char* name, PyObject* o) {
  Py_ssize_t n = PySequence_Size(o);
  // Unlike reserve_for, a failing length query raises here; a TypeError gets the argument name as
  // a prefix.
  if (n < 0) reraise_for(name);
  return hint_from_length(o, n);
}

}  // namespace velto::py
