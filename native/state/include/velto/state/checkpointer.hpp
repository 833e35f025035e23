// Workflow state vocabulary: checkpoint keys and metadata, snapshots, the
// in-memory checkpointer and the reducer markers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "velto/json/json.hpp"

namespace velto::state {

// One super-step of one run of one workflow.
struct CheckpointKey {
  std::string workflow_id;
  std::string run_id;
  std::uint64_t super_step = 0;
};

struct CheckpointMeta {
  std::string workflow_id;
  std::string run_id;
  std::uint64_t super_step = 0;
  std::int64_t timestamp_ms = 0;  // Unix epoch, UTC
};

// The checkpointer's record of one checkpoint: one value per state field.
struct Snapshot {
  CheckpointKey key;
  std::string label;
  std::unordered_map<std::string, velto::json::Value> values;
  std::int64_t timestamp_ms = 0;

  // The values as one JSON object (members ordered by key).
  velto::json::Value values_object() const;
};

// Snapshots in the order they were stored, behind a reader-writer lock.
class InMemoryCheckpointer {
 public:
  std::size_t len() const;
  bool is_empty() const { return len() == 0; }
  void store(Snapshot snapshot);

 private:
  mutable std::shared_mutex mutex_;
  std::vector<Snapshot> snapshots_;
};

// Names of how a state field is merged; nothing here applies them.
struct LastWriteWins {};
struct AppendList {};
struct AppendMessages {};
struct MergeMap {};
struct MaxByTimestamp {};

}  // namespace velto::state
