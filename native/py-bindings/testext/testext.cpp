// A test-only extension module, built for the test suite and never installed.
// It reaches parts of the binding layer that the shipped module does not
// expose directly; it adds no behaviour of its own. It links the library the
// shipped module links (libvelto_native.so), and its entry checks that the
// file it loaded is the one beside velto_agents._native.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "velto/core/error.hpp"
#include "velto/py/boundary.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/core.hpp"
#include "velto/py/errors.hpp"
#include "velto/py/module.hpp"
#include "velto/py/type.hpp"
#include "testext.hpp"

namespace velto::py::testext {
namespace {

// json_roundtrip(obj): py_to_json then json_to_py.
Ref json_roundtrip(PyObject*, const RawArgs& raw) {
  auto [obj] = parse<1>({"json_roundtrip", {"obj"}, 1}, raw);
  return json_to_py(py_to_json(obj));
}

// json_text(obj): the compact JSON text of py_to_json(obj).
Ref json_text(PyObject*, const RawArgs& raw) {
  auto [obj] = parse<1>({"json_text", {"obj"}, 1}, raw);
  return to_py(velto::json::write(py_to_json(obj)));
}

// json_loads(text): the strict reader's value, handed to Python through json_to_py.
Ref json_loads(PyObject*, const RawArgs& raw) {
  auto [text] = parse<1>({"json_loads", {"text"}, 1}, raw);
  auto value = velto::json::parse(arg_str_view({"json_loads", "text"}, text));
  if (!value) raise(PyExc_RuntimeError, value.error().to_string());
  return json_to_py(*value);
}

// parse_version(text) -> (major, minor, patch, pre, build, display)
Ref parse_version_probe(PyObject*, const RawArgs& raw) {
  auto [text] = parse<1>({"parse_version", {"text"}, 1}, raw);
  agents_core::Version v = parse_version(arg_str_view({"parse_version", "text"}, text));
  auto list = [](const std::vector<std::string>& ids) {
    Ref out = Ref::checked(PyList_New(0));
    for (const auto& id : ids) check(PyList_Append(out.get(), to_py(id).get()));
    return out;
  };
  return Ref::checked(Py_BuildValue("(KKKNNN)", static_cast<unsigned long long>(v.major),
                                    static_cast<unsigned long long>(v.minor),
                                    static_cast<unsigned long long>(v.patch), list(v.pre).release(),
                                    list(v.build).release(), to_py(v.to_string()).release()));
}

// compare_versions(a, b) -> -1, 0 or 1
Ref compare_versions(PyObject*, const RawArgs& raw) {
  auto [a, b] = parse<2>({"compare_versions", {"a", "b"}, 2}, raw);
  auto va = parse_version(arg_str_view({"compare_versions", "a"}, a));
  auto vb = parse_version(arg_str_view({"compare_versions", "b"}, b));
  auto c = va <=> vb;
  return to_py_i64(c < 0 ? -1 : (c > 0 ? 1 : 0));
}

// raise_agent_error(kind, payload): raises errors::map of the framework error.
Ref raise_agent_error(PyObject*, const RawArgs& raw) {
  auto [kind, payload] = parse<2>({"raise_agent_error", {"kind", "payload"}, 2}, raw);
  std::string k = arg_str({"raise_agent_error", "kind"}, kind);
  std::string p = arg_str({"raise_agent_error", "payload"}, payload);
  using E = agents_core::AgentError;
  if (k == "budget") errors::raise_mapped(E::budget_exceeded("tokens"));
  if (k == "tool") errors::raise_mapped(E::tool_invocation(p));
  if (k == "serialization") errors::raise_mapped(E::serialization(velto::json::Error{p, 0, 0}));
  if (k == "serialization_at") errors::raise_mapped(E::serialization(velto::json::Error{p, 3, 7}));
  if (k == "internal") errors::raise_mapped(E::internal(p));
  raise(PyExc_ValueError, "unknown kind");
}

// fault(message): a C++ exception escaping a native call.
Ref fault(PyObject*, const RawArgs& raw) {
  auto [message] = parse<1>({"fault", {"message"}, 1}, raw);
  throw std::runtime_error(arg_str({"fault", "message"}, message));
}

// A root module of the probe's own, built by the same entry work and root
// initialiser as velto_agents._native, with one more registration after the
// built-in ones that fails while `g_failing` is set.
PyModuleDef g_root_def = {PyModuleDef_HEAD_INIT, "_probe_root", nullptr, 0, nullptr,
                          nullptr, nullptr, nullptr, nullptr};
PyObject* g_root = nullptr;
bool g_failing = false;
long g_root_builds = 0;

void probe_root_initialiser(PyObject* root) {
  ++g_root_builds;
  initialise_root(root);
  if (g_failing) raise(PyExc_RuntimeError, "registration failed");
  Ref extra = new_module("extra");
  add(root, "extra", extra.get());
}

// import_root(fail): one import attempt of the probe root; returns the module.
Ref import_root(PyObject*, const RawArgs& raw) {
  auto [fail] = parse<1>({"import_root", {"fail"}, 1}, raw);
  g_failing = arg_bool({"import_root", "fail"}, fail);
  return Ref::steal(module_entry(g_root_def, &probe_root_initialiser, g_root));
}

// root_builds(): how many times the probe root's initialiser has started.
Ref root_builds(PyObject*, const RawArgs& raw) {
  parse<0>({"root_builds", {}}, raw);
  return to_py_i64(g_root_builds);
}

// borrow_conflict(kind): takes one access to a fresh borrow state, then a
// conflicting one, which raises: "read" asks for shared access while the
// state is held exclusively, "change" for exclusive access while it is
// shared. "release" takes shared, shared, then exclusive access one after
// the other (each released first) and returns None.
Ref borrow_conflict(PyObject*, const RawArgs& raw) {
  auto [kind] = parse<1>({"borrow_conflict", {"kind"}, 1}, raw);
  std::string k = arg_str({"borrow_conflict", "kind"}, kind);
  BorrowFlag flag;
  if (k == "read") {
    ExclusiveBorrow writer(flag);
    SharedBorrow reader(flag);
  } else if (k == "change") {
    SharedBorrow reader(flag);
    SharedBorrow second(flag);
    ExclusiveBorrow writer(flag);
  } else if (k == "release") {
    { SharedBorrow a(flag); SharedBorrow b(flag); }
    { ExclusiveBorrow w(flag); }
    { SharedBorrow c(flag); }
    return Ref::incref(Py_None);
  }
  raise(PyExc_ValueError, "unknown kind");
}

// wrap_usage(input, output, reasoning, cached): a native usage wrapped for Python.
Ref wrap_usage(PyObject*, const RawArgs& raw) {
  constexpr const char* f = "wrap_usage";
  auto [i, o, r, c] = parse<4>({f, {"input", "output", "reasoning", "cached"}, 4}, raw);
  return core::wrap_token_usage({arg_u32({f, "input"}, i), arg_u32({f, "output"}, o),
                                 arg_u32({f, "reasoning"}, r), arg_u32({f, "cached"}, c)});
}

// wrap_reason(index): the native reason of that discriminant wrapped for
// Python; -1 stands for an absent reason.
Ref wrap_reason(PyObject*, const RawArgs& raw) {
  auto [index] = parse<1>({"wrap_reason", {"index"}, 1}, raw);
  const std::int64_t i = arg_i64({"wrap_reason", "index"}, index);
  if (i < 0) return core::wrap_finish_reason(std::nullopt);
  return core::wrap_finish_reason(static_cast<velto_infer_core::tokens::FinishReason>(i));
}

std::string real_path(const std::filesystem::path& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p.string();
}

// Imports velto_agents._native and refuses to go on unless the shared library
// this module runs is the file beside it: a test extension built for another
// installation would test other code than the one imported.
void check_one_library() {
  Ref native = Ref::checked(PyImport_ImportModule("velto_agents._native"));
  Ref file = Ref::checked(PyObject_GetAttrString(native.get(), "__file__"));
  const char* text = PyUnicode_AsUTF8(file.get());
  if (!text) throw ErrorAlreadySet{};
  const std::filesystem::path beside =
      std::filesystem::path(real_path(text)).parent_path() / "libvelto_native.so";
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&new_module), &info) || !info.dli_fname) {
    raise(PyExc_ImportError, "cannot locate libvelto_native.so");
  }
  const std::string loaded = real_path(info.dli_fname);
  if (loaded != real_path(beside)) {
    raise(PyExc_ImportError, "_velto_testext loaded " + loaded + ", not " + beside.string() +
                                 " beside velto_agents._native: build the test extension with the package");
  }
}

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_velto_testext", "Test probes.", 0, nullptr,
                     nullptr, nullptr, nullptr, nullptr};

PyMethodDef* method_table() {
  auto* table = new std::vector<PyMethodDef>{
      function_def<json_roundtrip>("json_roundtrip"),
      function_def<json_text>("json_text"),
      function_def<json_loads>("json_loads"),
      function_def<parse_version_probe>("parse_version"),
      function_def<compare_versions>("compare_versions"),
      function_def<raise_agent_error>("raise_agent_error"),
      function_def<fault>("fault"),
      function_def<import_root>("import_root"),
      function_def<root_builds>("root_builds"),
      function_def<borrow_conflict>("borrow_conflict"),
      function_def<wrap_usage>("wrap_usage"),
      function_def<wrap_reason>("wrap_reason"),
  };
  add_bridge_probes(*table);
  add_stt_probes(*table);
  add_stt_record_probes(*table);
  add_voice_probes(*table);
  add_tts_probes(*table);
  add_tts_a_probes(*table);
  add_realtime_probes(*table);
  add_vocab_probes(*table);
  add_guest_probes(*table);
  add_ws_probes(*table);
  add_tts_b_probes(*table);
  table->push_back({nullptr, nullptr, 0, nullptr});
  return table->data();
}

}  // namespace
}  // namespace velto::py::testext

PyMODINIT_FUNC PyInit__velto_testext(void) {
  return velto::py::guard([]() -> PyObject* {
    using namespace velto::py::testext;
    check_one_library();
    g_def.m_methods = method_table();
    return velto::py::check(PyModule_Create(&g_def));
  });
}
