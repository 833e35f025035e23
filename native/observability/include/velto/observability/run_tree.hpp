#pragma once
// The run-tree builder: folds every envelope that carries a run id into the
// node of that run, linking runs to the parents their envelopes name.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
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
    const RunNode* node = find_locked(run_id);
    if (!node) return false;
    read(*node);
    return true;
  }
  // Calls `read(node)` for every run under one read lock, in the map's order.
  template <class F>
  void read_all(F&& read) const {
    std::shared_lock lock(nodes_mutex_);
    for (const Slot& slot : index_) {
      if (slot.node) read(static_cast<const RunNode&>(*slot.node));
    }
  }

 private:
  // Hash of run ids mixed with a seed drawn per builder, so nothing can come
  // to depend on the iteration order of the index.
  struct SeededHash {
    std::uint64_t seed;
    std::size_t operator()(std::string_view s) const noexcept;
  };
  // One place of the index: a node with its id's hash, or empty.
  struct Slot {
    std::size_t hash = 0;
    RunNode* node = nullptr;
  };

  // Under a lock of nodes_: the node of `run_id`, or null.
  const RunNode* find_locked(std::string_view run_id) const;
  // Under the write lock of nodes_: the node of `run_id`, or, when there is
  // none, a new node made by `make()` (and `added` true). `last` remembers
  // the node, to be checked first next time.
  template <class Make>
  RunNode* find_or_add_locked(const RunId& run_id, RunNode*& last, bool& added, Make&& make);
  // Under the write lock of nodes_: puts a new run at the end of order_.
  void append_order_locked(const RunNode* node);

  // Lock order: nodes_mutex_, then order_mutex_.
  mutable std::shared_mutex nodes_mutex_;
  // The runs: nodes live in `storage_`, which never moves them, and are found
  // through `index_`, open addressing with linear probing over a power-of-two
  // number of slots, at most half full. The index keeps each id's hash next
  // to its node, so a probe reads nodes only on a full hash match.
  SeededHash hash_;
  std::deque<RunNode> storage_;
  std::vector<Slot> index_;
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
