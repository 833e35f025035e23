// The `workflow` submodule: the kinds of workflow steps.
#include <array>
#include <string_view>

#include "velto/py/module.hpp"
#include "velto/py/named.hpp"
#include "velto/py/submodules.hpp"

namespace velto::py::workflow {
namespace {

// Names and docs for the StepKind class; the three arrays below are parallel, so one index in each
// gives the same kind.
struct StepKindNames {
  static constexpr const char* kClass = "StepKind";
  static constexpr const char* kQualname = "velto_agents._native.workflow.StepKind";
  static constexpr const char* kDoc = "StepKind(name)\n--\n\n";
  static constexpr const char* kUnknown = "unknown step kind: ";
  static constexpr std::array<std::string_view, 6> kNames = {"invoke", "branch", "parallel",
                                                             "loop", "map", "human"};
  // Matches kNames by position, except the fourth: the kind "loop" gets the method "loop_".
  static constexpr std::array<const char*, 6> kMethods = {"invoke", "branch", "parallel",
                                                          "loop_", "map", "human"};
  // Each signature line repeats the method name at the same index in kMethods.
  static constexpr std::array<const char*, 6> kMethodDocs = {
      "invoke()\n--\n\n", "branch()\n--\n\n", "parallel()\n--\n\n",
      "loop_()\n--\n\n", "map()\n--\n\n", "human()\n--\n\n"};
};

}  // namespace

void build(PyObject* root) {
  Ref module = new_module("workflow");
  // This one type is added before the module is attached to the root.
  add_type(module.get(), "StepKind", NamedClass<StepKindNames>::type());
  add(root, "workflow", module.get());
}

}  // namespace velto::py::workflow
