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
// The same for optional values: None when absent.
inline Ref opt_text_py(const std::optional<std::string>& v) {
  return v ? to_py(*v) : Ref::incref(Py_None);
}
inline Ref opt_f32_py(const std::optional<float>& v) {
  return v ? to_py_f64(static_cast<double>(*v)) : Ref::incref(Py_None);
}
template <class T>
Ref opt_uint_py(const std::optional<T>& v) {
  return v ? to_py_u64(*v) : Ref::incref(Py_None);
}

// ---- the argument conventions of the speech and framework submodules --------
//
// Errors name the callable as given in `Signature::fname`, which here carries
// its full form ("SpeechToText.transcribe()", "audio_pcm()", and for a
// constructor "ContextFragment.__new__()"):
// "{} got an unexpected keyword argument '{}'", "{} got multiple values for
// argument '{}'", "{} takes {} positional arguments but {} {} given" and the
// missing-argument messages. A conversion failure of one argument is a
// TypeError "argument '{name}': {message}"; other exceptions (OverflowError)
// pass unchanged.
void parse_args_full(const Signature& sig, const RawArgs& raw, PyObject** out);

template <std::size_t N>
std::array<PyObject*, N> parse_full(const Signature& sig, const RawArgs& raw) {
  std::array<PyObject*, N> out{};
  parse_args_full(sig, raw, out.data());
  return out;
}

// TypeError "argument '{name}': '{type}' object cannot be converted to '{target}'".
[[noreturn]] void cannot_convert(const char* name, PyObject* got, const char* target);
// Re-raises a pending TypeError as "argument '{name}': {its message}"; any
// other pending exception is left as it is. Always throws ErrorAlreadySet.
[[noreturn]] void reraise_for(const char* name);

// Converters of these conventions ("PyString", "PyBool", "PyBytes",
// "Sequence"); integers through the interpreter's index conversion, out of
// range as OverflowError "out of range integral type conversion attempted".
std::string conv_str(const char* name, PyObject* o);
std::optional<std::string> conv_opt_str(const char* name, PyObject* o);  // None or missing: nullopt
bool conv_bool(const char* name, PyObject* o);
std::uint16_t conv_u16(const char* name, PyObject* o);
std::uint32_t conv_u32(const char* name, PyObject* o);
// A bytes object (subclasses too), copied.
std::vector<std::uint8_t> conv_bytes(const char* name, PyObject* o);
// A str, or a path-like object whose file-system path is a str.
std::string conv_path(const char* name, PyObject* o);
// A sequence (not a str) of str.
std::vector<std::string> conv_str_list(const char* name, PyObject* o);
// A sequence (not a str) of numbers, each narrowed to the nearest 32-bit float.
std::vector<float> conv_f32_list(const char* name, PyObject* o);

// ---- further converters of the same conventions, used by the framework ----

// Unsigned integers through the interpreter's index conversion: a narrower
// field refuses a value outside its width with OverflowError "out of range
// integral type conversion attempted"; the 64-bit field keeps the
// interpreter's own OverflowError.
// Text without a copy, valid while `o` lives.
std::string_view conv_str_view(const char* name, PyObject* o);
std::uint8_t conv_u8(const char* name, PyObject* o);
std::uint64_t conv_u64(const char* name, PyObject* o);
// Anything the interpreter converts to a float; the 32-bit form is rounded to
// the nearest 32-bit float.
double conv_f64(const char* name, PyObject* o);
float conv_f32(const char* name, PyObject* o);
// Refuses an object that is not an instance of `type` (the binding classes are
// final, so the exact type is checked) naming the class's Python name.
void conv_check_class(const char* name, PyObject* o, PyTypeObject* type);
// The sequence check of the list conversions: a str is refused with "Can't
// extract `str` to `Vec`", an object failing the sequence check names
// "Sequence".
void conv_check_sequence(const char* name, PyObject* o);

// How many items a conversion of the sequence `o` sets room aside for before
// it has seen any. A reported length is a promise iteration need not keep
// (`__len__` may overstate or understate it): the items converted are always
// exactly those iteration yields, and the length only sizes the first
// reservation, capped unless `o` is a list or a tuple. A length the
// interpreter's own list() could not set room aside for is refused up front
// with MemoryError, as list() refuses it, so no conversion starts that could
// never finish. A failing length query raises, a TypeError named after the
// argument.
std::size_t conv_length_hint(const char* name, PyObject* o);

// Converts a sequence argument item by item: checks it as a sequence, hands
// its length hint (above) to `start`, then every item in iteration order to
// `each` (alive while `each` runs), until iteration ends. A TypeError of the
// iteration is named after the argument; running out of memory on the way is
// MemoryError.
template <class Start, class Each>
void conv_each(const char* name, PyObject* o, Start&& start, Each&& each) {
  conv_check_sequence(name, o);
  start(conv_length_hint(name, o));
  PyObject* it = PyObject_GetIter(o);
  if (!it) reraise_for(name);
  Ref iter = Ref::steal(it);
  while (PyObject* item = PyIter_Next(iter.get())) {
    Ref held = Ref::steal(item);
    each(held.get());
  }
  if (PyErr_Occurred()) reraise_for(name);
}

}  // namespace velto::py
