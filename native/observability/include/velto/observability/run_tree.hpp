#pragma once
// The run-tree builder: folds every envelope that carries a run id into the
// node of that run, linking runs to the parents their envelopes name.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velto/observability/bus.hpp"

namespace velto::observability {

enum class RunKind : std::uint8_t { Chain, Llm, Tool, Retriever, Parser, Agent, Workflow, Harness, Other };

// "Chain", "Llm", ... as the console tree shows it.
std::string_view display_name(RunKind kind) noexcept;
// "chain", "llm", ... as run-node lines write it.
std::string_view json_name(RunKind kind) noexcept;
// The run type of a LangSmith record: chain, llm, tool, retriever or parser.
std::string_view langsmith_run_type(RunKind kind) noexcept;

struct RunNode {
  RunId run_id;
  std::optional<RunId> parent_run_id;
  RunKind kind = RunKind::Other;
  std::string name;
  std::int64_t started_at_ms = 0;
  std::optional<std::int64_t> ended_at_ms;
  std::vector<std::string> tags;
  std::vector<EventEnvelope> events;
  std::vector<RunId> children;
  std::optional<std::string> error;
};

class RunTreeBuilder {
 public:
  RunTreeBuilder();
  RunTreeBuilder(const RunTreeBuilder&) = delete;
  RunTreeBuilder& operator=(const RunTreeBuilder&) = delete;

  // Subscribes `builder` to `bus`: every envelope the bus delivers is
  // ingested. The subscription keeps the builder alive as long as the bus.
  static void attach(const std::shared_ptr<RunTreeBuilder>& builder, const EventBus& bus);

  // Folds one envelope into the forest; an envelope without a run id is
  // ignored.
  void ingest(const EventEnvelope& envelope);

  // Copies of the runs without a parent, in first-seen order.
  std::vector<RunNode> roots() const;
  // A copy of one run, or none.
  std::optional<RunNode> get(const RunId& run_id) const;
  std::optional<RunNode> get(std::string_view run_id) const;
  // A copy of every run, in the map's arbitrary order.
  std::vector<RunNode> snapshot() const;

  // The ids of the runs `roots()` would return, in the same order.
  std::vector<RunId> root_ids() const;
  // The nodes of those runs, in the same order. A node stays where it is for
  // the builder's whole life, but changes: read it only through read_node.
  std::vector<const RunNode*> root_nodes() const;
  // Calls `read(*node)` under the read lock, for a node from root_nodes() or
  // one handed to `read`. `read` must not call back into the builder.
  template <class F>
  void read_node(const RunNode* node, F&& read) const {
    std::shared_lock lock(nodes_mutex_);
    read(*node);
  }
  // Calls `read(node)` under the read lock, without copying the node; false
  // when the run has no node. `read` must not call back into the builder.
  template <class F>
  bool read(std::string_view run_id, F&& read) const {
    std::shared_lock lock(nodes_mutex_);
    auto it = nodes_.find(run_id);
    if (it == nodes_.end()) return false;
    read(static_cast<const RunNode&>(it->second));
    return true;
  }
  // Calls `read(node)` for every run under one read lock, in the map's order.
  template <class F>
  void read_all(F&& read) const {
    std::shared_lock lock(nodes_mutex_);
    for (const auto& entry : nodes_) read(static_cast<const RunNode&>(entry.second));
  }

 private:
  // Hash of run ids mixed with a seed drawn per builder, so nothing can come
  // to depend on the iteration order of the map. Deliberately not noexcept:
  // the standard map then keeps each entry's hash code with it, so a lookup
  // compares stored codes along a bucket instead of hashing every key there.
  struct SeededHash {
    using is_transparent = void;
    std::uint64_t seed;
    std::size_t operator()(std::string_view s) const;
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };

  // Under the write lock of nodes_: the node of `run_id`, added (with only
  // its id set, `added` true) when there was none. `last` remembers the
  // node, to be checked first next time.
  RunNode* find_or_add_locked(const RunId& run_id, RunNode*& last, bool& added);
  // Under the write lock of nodes_: takes back a node just added.
  void drop_added_locked(const RunId& run_id);
  // Under the write lock of nodes_: puts a new run at the end of order_.
  void append_order_locked(const RunNode* node);

  // Lock order: nodes_mutex_, then order_mutex_.
  mutable std::shared_mutex nodes_mutex_;
  std::unordered_map<std::string, RunNode, SeededHash, Equal> nodes_;
  // The runs ingest looked up last, as run and as parent; guarded by
  // nodes_mutex_.
  RunNode* last_run_ = nullptr;
  RunNode* last_parent_ = nullptr;
  mutable std::shared_mutex order_mutex_;
  std::vector<RunId> order_;
  // The node of each run of order_, at the same place, so that walking the
  // runs in order needs no lookups; guarded by order_mutex_.
  std::vector<const RunNode*> order_nodes_;
};

}  // namespace velto::observability
