// Values of the framework vocabularies that no Python operation creates, and
// the native side that makes their Python objects.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velto/cache/inmem.hpp"
#include "velto/infer-core/tokens.hpp"
#include "velto/py/ref.hpp"
#include "velto/state/checkpointer.hpp"
#include "velto/tool/parser.hpp"

namespace velto::py {

namespace agent {

// What one model turn produced.
struct TurnResult {
  std::string text;
  velto_infer_core::tokens::TokenUsage usage;
  std::optional<velto_infer_core::tokens::FinishReason> finish_reason;
  std::vector<velto::tool::ParsedToolCall> tool_calls;
};

// A new `agent.TurnResult` holding `result`.
Ref wrap_turn_result(TurnResult result);

}  // namespace agent

namespace state {

// A new `state.Snapshot` / `state.CheckpointMeta` holding the value.
Ref wrap_snapshot(velto::state::Snapshot snapshot);
Ref wrap_checkpoint_meta(velto::state::CheckpointMeta meta);

}  // namespace state

namespace cache {

// `cache.CachedTurn` objects are laid out as Object<velto::cache::CachedTurn>.
inline constexpr const char* kCachedTurnName = "velto_agents._native.cache.CachedTurn";

}  // namespace cache

}  // namespace velto::py
