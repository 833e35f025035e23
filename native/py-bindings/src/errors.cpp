/*
 * Creates the package's Python exception classes on first request, one per table entry, and
 * publishes them in an `errors` submodule. get_class caches each created class in a static slot
 * and builds the base class first, so every later class derives from it and the base derives from
 * Exception. The accessor functions and raise_mapped return those same cached objects. An `except`
 * on a class taken from the module therefore matches errors raised from native code.
 */
#include "velto/py/errors.hpp"

#include <array>
#include <stdexcept>
#include <string>

#include "velto/py/module.hpp"

namespace velto::py::errors {

namespace {

struct ClassDef {
  const char* name;      // bare name, also the attribute in `errors`
  const char* qualname;  // dotted name given to the interpreter
  const char* doc;
};

// In the order they are added to `errors`; the first is the base of the rest.
constexpr std::array<ClassDef, 11> kClasses{{
    {"AgentError", "velto_agents.AgentError", "Base velto-agents error."},
    {"RegistryError", "velto_agents.RegistryError",
     "Artifact registry lookup, publish, or eval-gate failure."},
    {"BudgetExhausted", "velto_agents.BudgetExhausted",
     "Token / time / money / iteration budget exceeded."},
    {"ToolError", "velto_agents.ToolError", "Tool invocation, descriptor, or registry failure."},
    {"StrategyError", "velto_agents.StrategyError", "Strategy resolution failure."},
    {"WorkflowError", "velto_agents.WorkflowError", "Workflow / DAG execution failure."},
    {"HarnessError", "velto_agents.HarnessError", "Persistent harness loop failure."},
    {"EvalError", "velto_agents.EvalError", "Eval suite, scorer, or regression-gate failure."},
    {"MemoryError", "velto_agents.MemoryError", "Memory store / long store / namespace failure."},
    {"ParserError", "velto_agents.ParserError", "Output parser / schema validation failure."},
    {"CacheError", "velto_agents.CacheError", "LLM cache get / put failure."},
}};

// index must be below kClasses.size(). The first request for, say, index 3 builds class 0 through
// the recursive call, then class 3 with class 0 as its base. A created class stays in its cell for
// the life of the process. If creation fails, the Python error is cleared and a C++ exception is
// thrown in its place.
PyObject* get_class(std::size_t index) {
  static std::array<PyObject*, kClasses.size()> cells{};
  if (!cells[index]) {
    PyObject* base = index == 0 ? PyExc_Exception : get_class(0);
    const ClassDef& def = kClasses[index];
    PyObject* type = PyErr_NewExceptionWithDoc(def.qualname, def.doc, base, nullptr);
    if (!type) {
      PyErr_Clear();
      throw std::runtime_error("Failed to initialize new exception type.");
    }
    cells[index] = type;
  }
  return cells[index];
}

}  // namespace

PyObject* agent_error() { return get_class(0); }
PyObject* registry_error() { return get_class(1); }
PyObject* budget_exhausted() { return get_class(2); }

// Every core error maps to the base class, whatever its kind; only the text from to_string tells
// them apart.
void raise_mapped(agents_core::AgentError error) {
  std::string text = error.to_string();
  raise(agent_error(), text);
}

// Adds each class under its bare name, in table order, to a fresh module and then attaches it to
// root. The loop also forces creation of all eleven classes.
void build(PyObject* root) {
  Ref module = new_module("errors");
  for (std::size_t i = 0; i < kClasses.size(); ++i) add(module.get(), kClasses[i].name, get_class(i));
  add(root, "errors", module.get());
}

}  // namespace velto::py::errors
