// Argument extraction with the interpreter's own argument-error messages.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velto/py/ref.hpp"

namespace velto::py {

// The parameters of one callable: its display name as errors show it (e.g.
// "consume" or "TokenBudget"), the parameter names in order, and how many of
// the leading ones are required. Every parameter is positional-or-keyword
// unless `kwonly_from` marks where keyword-only ones start.
struct Signature {
  const char* fname;
  std::initializer_list<const char*> names;
  std::size_t required = 0;
  std::size_t kwonly_from = SIZE_MAX;
};

// The raw arguments of a vectorcall (`kwnames` may be null), or of a tuple and
// dictionary call.
struct RawArgs {
  PyObject* const* args = nullptr;
  Py_ssize_t nargs = 0;
  PyObject* kwnames = nullptr;
  PyObject* kwargs = nullptr;  // dictionary form, used by tp_new
  static RawArgs from_tuple(PyObject* tuple, PyObject* dict) {
    return {&PyTuple_GET_ITEM(tuple, 0), PyTuple_GET_SIZE(tuple), nullptr, dict};
  }
};

// Fills `out` (one borrowed slot per name, null when not given) or throws
// ErrorAlreadySet with the interpreter's TypeError.
void parse_args(const Signature& sig, const RawArgs& raw, PyObject** out);

template <std::size_t N>
std::array<PyObject*, N> parse(const Signature& sig, const RawArgs& raw) {
  std::array<PyObject*, N> out{};
  parse_args(sig, raw, out.data());
  return out;
}

// An argument in error messages: its owner's name and its own.
struct ArgRef {
  const char* fname;
  const char* name;
};

// "<fname>() argument '<name>' must be <expected>, not <type>".
[[noreturn]] void bad_argument(ArgRef arg, const char* expected, PyObject* got);

// Converters: each raises the interpreter's TypeError naming the argument, or
// OverflowError for an int outside the target range.
std::string arg_str(ArgRef arg, PyObject* o);
std::string_view arg_str_view(ArgRef arg, PyObject* o);  // valid while `o` lives
std::uint32_t arg_u32(ArgRef arg, PyObject* o);
std::uint64_t arg_u64(ArgRef arg, PyObject* o);
std::int64_t arg_i64(ArgRef arg, PyObject* o);
double arg_f64(ArgRef arg, PyObject* o);
bool arg_bool(ArgRef arg, PyObject* o);
// A sequence of str (a single str is refused).
std::vector<std::string> arg_str_list(ArgRef arg, PyObject* o);

// Optional variants: None (or a missing argument) gives nullopt.
inline bool is_none_or_missing(PyObject* o) { return o == nullptr || o == Py_None; }

// UTF-8 text of a str object (raises UnicodeEncodeError for lone surrogates).
std::string_view utf8_view(PyObject* str);

// New Python objects from native values.
Ref to_py(std::string_view s);
Ref to_py_u64(std::uint64_t v);
Ref to_py_i64(std::int64_t v);
Ref to_py_f64(double v);
Ref to_py_bool(bool v);

}  // namespace velto::py
