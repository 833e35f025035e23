// The `eval` submodule: outcomes of pairwise comparisons and of reviews.
#include <array>
#include <string_view>

#include "velto/py/module.hpp"
#include "velto/py/named.hpp"
#include "velto/py/submodules.hpp"

namespace velto::py::eval {
namespace {

// Compile-time description read by NamedClass: the class name, the dotted qualname, a docstring
// whose first line is a text signature, a message prefix, the accepted names and, for this class,
// three methods named after those names.
struct PairwiseChoiceNames {
  static constexpr const char* kClass = "PairwiseChoice";
  static constexpr const char* kQualname = "velto_agents._native.eval.PairwiseChoice";
  static constexpr const char* kDoc = "PairwiseChoice(name)\n--\n\n";
  static constexpr const char* kUnknown = "unknown pairwise choice: ";
  static constexpr std::array<std::string_view, 3> kNames = {"a", "b", "tie"};
  static constexpr std::array<const char*, 3> kMethods = {"a", "b", "tie"};
  static constexpr std::array<const char*, 3> kMethodDocs = {"a()\n--\n\n", "b()\n--\n\n", "tie()\n--\n\n"};
};

struct VerdictNames {
  static constexpr const char* kClass = "Verdict";
  static constexpr const char* kQualname = "velto_agents._native.eval.Verdict";
  static constexpr const char* kDoc = "Verdict(name)\n--\n\n";
  static constexpr const char* kUnknown = "unknown verdict: ";
  static constexpr std::array<std::string_view, 3> kNames = {"approved", "rejected", "needs_review"};
  // Verdict accepts three names but declares no methods, so both method arrays have length zero.
  static constexpr std::array<const char*, 0> kMethods = {};
  static constexpr std::array<const char*, 0> kMethodDocs = {};
};

}  // namespace

// Each type comes from the NamedClass instantiation for its description; the module is attached to
// root only after both types are added.
void build(PyObject* root) {
  Ref module = new_module("eval");
  add_type(module.get(), "PairwiseChoice", NamedClass<PairwiseChoiceNames>::type());
  add_type(module.get(), "Verdict", NamedClass<VerdictNames>::type());
  add(root, "eval", module.get());
}

}  // namespace velto::py::eval
