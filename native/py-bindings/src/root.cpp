// The module entry's work and the initialiser of velto_agents._native.
#include <openssl/crypto.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "velto/py/args.hpp"
#include "velto/py/bridge.hpp"
#include "velto/py/errors.hpp"
#include "velto/py/module.hpp"
#include "velto/py/submodules.hpp"
#include "velto/runtime/runtime.hpp"

namespace velto::py {
namespace {

constexpr const char* kVersion = "0.6.0";

// Stops the runtime's threads before the C library's exit handlers run (see
// rt::stop_for_exit). The interpreter runs its Py_AtExit functions at the end
// of its finalization, after the exit hooks and finalizers that may still
// await native work. An exit that skips finalization (the C library's exit
// called directly) still runs the C library's handlers, latest registered
// first: this one is registered once OpenSSL has registered its cleanup, and
// so runs before it. That first step of OpenSSL's set-up reads no settings.
void stop_runtime_at_exit() {
  static bool registered = false;  // under the interpreter lock
  if (registered) return;
  registered = true;
  Py_AtExit(&rt::stop_for_exit);  // fails only when the interpreter's table is full
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  std::atexit(&rt::stop_for_exit);
}

}  // namespace

PyObject* module_entry(PyModuleDef& def, void (*init)(PyObject*), PyObject*& cell) {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) throw ErrorAlreadySet{};
  static std::atomic<std::int64_t> first_interpreter{-1};
  std::int64_t expected = -1;
  if (!first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    raise(PyExc_ImportError,
          "velto_agents._native does not support sub-interpreters: it was first imported by "
          "another interpreter of this process");
  }
  stop_runtime_at_exit();
  if (!cell) {
    Ref module = Ref::checked(PyModule_Create2(&def, PYTHON_API_VERSION));
    init(module.get());  // on failure the new module is dropped with `module`
    cell = module.release();
  }
  return Py_NewRef(cell);
}

void initialise_root(PyObject* root) {
  prepare_for_calls();
  Ref version = to_py(kVersion);
  add(root, "__version__", version.get());
  errors::build(root);
  core::build(root);
  context::build(root);
  state::build(root);
  observability::build(root);
  registry::build(root);
  tool::build(root);
  skill::build(root);
  persona::build(root);
  parser::build(root);
  cache::build(root);
  agent::build(root);
  workflow::build(root);
  harness::build(root);
  eval::build(root);
  guest::build(root);
  stt::build(root);
  tts::build(root);
  voice::build(root);
}

}  // namespace velto::py
