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

std::size_t RunTreeBuilder::SeededHash::operator()(std::string_view s) const noexcept {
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

RunTreeBuilder::RunTreeBuilder() : hash_{draw_seed()}, index_(16) {}

void RunTreeBuilder::attach(const std::shared_ptr<RunTreeBuilder>& builder, const EventBus& bus) {
  bus.subscribe([builder](const EventEnvelope& envelope) { builder->ingest(envelope); });
}

const RunNode* RunTreeBuilder::find_locked(std::string_view run_id) const {
  const std::size_t hash = hash_(run_id);
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = index_[i];
    if (!slot.node) return nullptr;
    if (slot.hash == hash && slot.node->run_id.value() == run_id) return slot.node;
  }
}

template <class Make>
RunNode* RunTreeBuilder::find_or_add_locked(const RunId& run_id, RunNode*& last, bool& added, Make&& make) {
  // Envelopes of one run tend to come one after another: the run looked up
  // last is checked before the index. Nodes are never removed or moved, so
  // the pointer stays good for the builder's life.
  added = false;
  if (last && last->run_id == run_id) return last;
  const std::string_view id = run_id.value();
  const std::size_t hash = hash_(id);
  std::size_t mask = index_.size() - 1;
  std::size_t i = hash & mask;
  for (; index_[i].node; i = (i + 1) & mask) {
    if (index_[i].hash == hash && index_[i].node->run_id.value() == id) {
      last = index_[i].node;
      return last;
    }
  }
  // A new run. Everything that can fail comes before the node is in the
  // index, so a failure leaves the builder as it was.
  if (2 * (storage_.size() + 1) > index_.size()) {
    std::vector<Slot> grown(2 * index_.size());
    mask = grown.size() - 1;
    for (const Slot& slot : index_) {
      if (!slot.node) continue;
      std::size_t j = slot.hash & mask;
      while (grown[j].node) j = (j + 1) & mask;
      grown[j] = slot;
    }
    index_ = std::move(grown);
    i = hash & mask;
    while (index_[i].node) i = (i + 1) & mask;
  }
  RunNode& node = storage_.emplace_back(make());
  try {
    append_order_locked(&node);
  } catch (...) {
    storage_.pop_back();
    throw;
  }
  index_[i] = Slot{hash, &node};
  added = true;
  last = &node;
  return last;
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
  RunNode* found = find_or_add_locked(run_id, last_run_, created, [&] {
    FirstSight sight = first_sight(envelope.event);
    RunNode node{run_id,       envelope.parent_run_id, sight.kind, std::move(sight.name), envelope.timestamp_ms,
                 std::nullopt, envelope.tags,          {},         {},                    std::nullopt};
    // Most runs see a few envelopes: start with room for them.
    node.events.reserve(4);
    return node;
  });
  if (!created && !found->parent_run_id && envelope.parent_run_id) {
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
    bool placeholder = false;
    RunNode* parent = find_or_add_locked(parent_id, last_parent_, placeholder, [&] {
      return RunNode{parent_id,    std::nullopt, RunKind::Other, "(parent)", envelope.timestamp_ms,
                     std::nullopt, {},           {},             {},         std::nullopt};
    });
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
  const RunNode* node = find_locked(run_id);
  if (!node) return std::nullopt;
  return *node;
}

std::optional<RunNode> RunTreeBuilder::get(const RunId& run_id) const {
  return get(std::string_view(run_id.value()));
}

std::vector<RunNode> RunTreeBuilder::snapshot() const {
  std::shared_lock lock(nodes_mutex_);
  std::vector<RunNode> out;
  out.reserve(storage_.size());
  // In the order of the index, which follows the seeded hash.
  for (const Slot& slot : index_) {
    if (slot.node) out.push_back(*slot.node);
  }
  return out;
}

}  // namespace velto::observability
