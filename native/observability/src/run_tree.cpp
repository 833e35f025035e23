#include "velto/observability/run_tree.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

namespace velto::observability {
namespace {

using namespace agents_core;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// The name and kind a run takes from the first envelope seen for it, and
// whether an envelope of this variant ends the run.
struct FirstSight {
  std::string name;
  RunKind kind;
};

FirstSight first_sight(const Event& event) {
  return std::visit(
      Overload{
          [](const StrategyResolved& e) { return FirstSight{"strategy:" + e.strategy, RunKind::Chain}; },
          [](const ToolInvoked& e) { return FirstSight{"tool:" + e.tool_id, RunKind::Tool}; },
          [](const ToolCallStreamed& e) {
            return FirstSight{"tool-call-stream:" + e.tool_name + "#" + std::to_string(e.iteration),
                              RunKind::Tool};
          },
          [](const AgentTurn& e) { return FirstSight{"agent:" + e.agent_id, RunKind::Agent}; },
          [](const WorkflowStep& e) { return FirstSight{"step:" + e.step_id, RunKind::Workflow}; },
          [](const HarnessIteration& e) {
            return FirstSight{"harness:" + e.harness_id + "#" + std::to_string(e.iteration),
                              RunKind::Harness};
          },
          [](const Backpressure& e) { return FirstSight{"backpressure:" + e.actor_path, RunKind::Other}; },
      },
      event);
}

bool ends_run(const Event& event) {
  return !std::holds_alternative<ToolCallStreamed>(event) && !std::holds_alternative<Backpressure>(event);
}

std::uint64_t draw_seed() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

std::string_view display_name(RunKind kind) noexcept {
  switch (kind) {
    case RunKind::Chain: return "Chain";
    case RunKind::Llm: return "Llm";
    case RunKind::Tool: return "Tool";
    case RunKind::Retriever: return "Retriever";
    case RunKind::Parser: return "Parser";
    case RunKind::Agent: return "Agent";
    case RunKind::Workflow: return "Workflow";
    case RunKind::Harness: return "Harness";
    case RunKind::Other: return "Other";
  }
  return "Other";
}

std::string_view json_name(RunKind kind) noexcept {
  switch (kind) {
    case RunKind::Chain: return "chain";
    case RunKind::Llm: return "llm";
    case RunKind::Tool: return "tool";
    case RunKind::Retriever: return "retriever";
    case RunKind::Parser: return "parser";
    case RunKind::Agent: return "agent";
    case RunKind::Workflow: return "workflow";
    case RunKind::Harness: return "harness";
    case RunKind::Other: return "other";
  }
  return "other";
}

std::string_view langsmith_run_type(RunKind kind) noexcept {
  switch (kind) {
    case RunKind::Llm: return "llm";
    case RunKind::Tool: return "tool";
    case RunKind::Retriever: return "retriever";
    case RunKind::Parser: return "parser";
    default: return "chain";
  }
}

std::size_t RunTreeBuilder::SeededHash::operator()(std::string_view s) const {
  // Eight bytes at a time, each word folded in with a multiply and a shift,
  // then a final mix; the seed and the length start the state.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::uint64_t h = seed ^ (static_cast<std::uint64_t>(n) * 0x9e3779b97f4a7c15ULL);
  auto fold = [&h](std::uint64_t w) {
    h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
  };
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    fold(w);
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    fold(w ^ (std::uint64_t{0xff} << 56));
  }
  h ^= h >> 32;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

RunTreeBuilder::RunTreeBuilder() : nodes_(16, SeededHash{draw_seed()}, Equal{}) {}

void RunTreeBuilder::attach(const std::shared_ptr<RunTreeBuilder>& builder, const EventBus& bus) {
  bus.subscribe([builder](const EventEnvelope& envelope) { builder->ingest(envelope); });
}

RunNode* RunTreeBuilder::find_or_add_locked(const RunId& run_id, RunNode*& last, bool& added) {
  // Envelopes of one run tend to come one after another: the run looked up
  // last is checked before the map. Nodes are never removed and a rehash
  // does not move them, so the pointer stays good for the builder's life.
  added = false;
  if (last && last->run_id == run_id) return last;
  // One walk of the map both finds a node and makes room for a new one.
  auto [it, inserted] = nodes_.try_emplace(
      run_id.value(),
      RunNode{run_id, std::nullopt, RunKind::Other, {}, 0, std::nullopt, {}, {}, {}, std::nullopt});
  added = inserted;
  last = &it->second;
  return last;
}

void RunTreeBuilder::drop_added_locked(const RunId& run_id) {
  // Only a node that was just added, and that nothing refers to yet.
  if (last_run_ && last_run_->run_id == run_id) last_run_ = nullptr;
  if (last_parent_ && last_parent_->run_id == run_id) last_parent_ = nullptr;
  nodes_.erase(run_id.value());
}

void RunTreeBuilder::append_order_locked(const RunNode* node) {
  std::unique_lock order_lock(order_mutex_);
  order_.push_back(node->run_id);
  try {
    order_nodes_.push_back(node);
  } catch (...) {
    order_.pop_back();
    throw;
  }
}

void RunTreeBuilder::ingest(const EventEnvelope& envelope) {
  if (!envelope.run_id) return;
  const RunId& run_id = *envelope.run_id;
  std::unique_lock nodes_lock(nodes_mutex_);

  bool created = false;
  RunNode* found = find_or_add_locked(run_id, last_run_, created);
  if (created) {
    try {
      FirstSight sight = first_sight(envelope.event);
      found->parent_run_id = envelope.parent_run_id;
      found->kind = sight.kind;
      found->name = std::move(sight.name);
      found->started_at_ms = envelope.timestamp_ms;
      found->tags = envelope.tags;
      // Most runs see a few envelopes: start with room for them.
      found->events.reserve(4);
      append_order_locked(found);
    } catch (...) {
      // Out of memory: the run stays unseen.
      drop_added_locked(run_id);
      throw;
    }
  } else if (!found->parent_run_id && envelope.parent_run_id) {
    found->parent_run_id = envelope.parent_run_id;
  }
  RunNode& node = *found;
  // Past eight envelopes the list grows by half rather than doubling: a
  // run's envelopes are large, and most runs end soon after.
  if (node.events.size() == node.events.capacity() && node.events.size() >= 8) {
    node.events.reserve(node.events.size() + node.events.size() / 2);
  }
  node.events.push_back(envelope);
  if (ends_run(envelope.event)) node.ended_at_ms = envelope.timestamp_ms;
  // On first sight the tags were copied as they stand, duplicates included;
  // later envelopes add only the tags not yet present.
  if (!created) {
    for (const auto& tag : envelope.tags) {
      if (std::find(node.tags.begin(), node.tags.end(), tag) == node.tags.end()) node.tags.push_back(tag);
    }
  }

  if (envelope.parent_run_id && node.parent_run_id && *envelope.parent_run_id == *node.parent_run_id) {
    const RunId& parent_id = *envelope.parent_run_id;
    // A rehash keeps references to elements valid, so `node` stays usable.
    bool placeholder = false;
    RunNode* parent = find_or_add_locked(parent_id, last_parent_, placeholder);
    if (placeholder) {
      try {
        parent->name = "(parent)";
        parent->started_at_ms = envelope.timestamp_ms;
        append_order_locked(parent);
      } catch (...) {
        drop_added_locked(parent_id);
        throw;
      }
    }
    // Searched from the end: a run's envelopes usually follow each other,
    // so a child already linked is most often the last one.
    auto& children = parent->children;
    if (std::find(children.rbegin(), children.rend(), run_id) == children.rend()) children.push_back(run_id);
  }
}

std::vector<RunNode> RunTreeBuilder::roots() const {
  std::shared_lock nodes_lock(nodes_mutex_);
  std::shared_lock order_lock(order_mutex_);
  std::vector<RunNode> out;
  for (const RunNode* node : order_nodes_) {
    if (!node->parent_run_id) out.push_back(*node);
  }
  return out;
}

std::vector<RunId> RunTreeBuilder::root_ids() const {
  std::shared_lock nodes_lock(nodes_mutex_);
  std::shared_lock order_lock(order_mutex_);
  std::vector<RunId> out;
  for (const RunNode* node : order_nodes_) {
    if (!node->parent_run_id) out.push_back(node->run_id);
  }
  return out;
}

std::vector<const RunNode*> RunTreeBuilder::root_nodes() const {
  std::shared_lock nodes_lock(nodes_mutex_);
  std::shared_lock order_lock(order_mutex_);
  std::vector<const RunNode*> out;
  for (const RunNode* node : order_nodes_) {
    if (!node->parent_run_id) out.push_back(node);
  }
  return out;
}

std::optional<RunNode> RunTreeBuilder::get(std::string_view run_id) const {
  std::shared_lock lock(nodes_mutex_);
  auto it = nodes_.find(run_id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

std::optional<RunNode> RunTreeBuilder::get(const RunId& run_id) const {
  return get(std::string_view(run_id.value()));
}

std::vector<RunNode> RunTreeBuilder::snapshot() const {
  std::shared_lock lock(nodes_mutex_);
  std::vector<RunNode> out;
  out.reserve(nodes_.size());
  for (const auto& [id, node] : nodes_) out.push_back(node);
  return out;
}

}  // namespace velto::observability
