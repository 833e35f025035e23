// Python values <-> JSON values go through JSON text and the interpreter's own
// json module, so Python always sees exactly what its encoder and decoder make.
#include "velto/py/conv.hpp"

#include "velto/py/args.hpp"

namespace velto::py {

namespace {

// `json.<name>`, looked up anew on every call so a replaced module is honoured.
// The module itself is imported with this one (see prepare_for_calls), so the
// lookup finds it in sys.modules and never imports on the caller's thread.
Ref json_function(const char* name) {
  Ref module = Ref::checked(PyImport_ImportModule("json"));
  return Ref::checked(PyObject_GetAttrString(module.get(), name));
}

}  // namespace

Ref json_to_py(const velto::json::Value& value) {
  std::string text = velto::json::write(value);
  Ref loads = json_function("loads");
  Ref arg = to_py(text);
  return Ref::checked(PyObject_CallOneArg(loads.get(), arg.get()));
}

velto::json::Value py_to_json(PyObject* obj) {
  Ref dumps = json_function("dumps");
  Ref text = Ref::checked(PyObject_CallOneArg(dumps.get(), obj));
  if (!PyUnicode_Check(text.get())) raise(PyExc_TypeError, "json.dumps did not return a str");
  auto parsed = velto::json::parse(utf8_view(text.get()));
  if (!parsed) raise(PyExc_RuntimeError, parsed.error().to_string());
  return std::move(*parsed);
}

agents_core::Version parse_version(std::string_view text) {
  auto parsed = agents_core::parse_version(text);
  if (!parsed) raise(PyExc_ValueError, parsed.error());
  return std::move(*parsed);
}

}  // namespace velto::py
