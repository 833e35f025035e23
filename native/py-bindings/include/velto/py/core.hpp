// What the other submodules use of `core`: wrapping native token usage and
// finish reasons into their Python classes.
#pragma once

#include <optional>

#include "velto/infer-core/tokens.hpp"
#include "velto/py/ref.hpp"

namespace velto::py::core {

// A new `core.TokenUsage` holding a copy of `usage`.
Ref wrap_token_usage(const velto_infer_core::tokens::TokenUsage& usage);
// A new `core.FinishReason` holding the reason's name, or None when absent.
Ref wrap_finish_reason(std::optional<velto_infer_core::tokens::FinishReason> reason);

// The classes that other submodules take or make. The budgets and
// `TokenUsage` are laid out as MutableObject<T> (they carry borrow state),
// `FinishReason` and `MemoryNamespace` as Object<T>.
PyTypeObject* token_budget_type();
PyTypeObject* time_budget_type();
PyTypeObject* money_budget_type();
PyTypeObject* iteration_budget_type();
PyTypeObject* token_usage_type();
PyTypeObject* finish_reason_type();
PyTypeObject* memory_namespace_type();

}  // namespace velto::py::core
