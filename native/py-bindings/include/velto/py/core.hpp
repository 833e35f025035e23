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

}  // namespace velto::py::core
