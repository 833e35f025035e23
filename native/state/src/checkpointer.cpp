/*
 * Copies a snapshot's values into a JSON object and keeps snapshots in memory behind a
 * reader-writer lock: len shares it, store takes it exclusively.
 */
#include "velto/state/checkpointer.hpp"

#include <mutex>

namespace velto::state {

velto::json::Value Snapshot::values_object() const {
  velto::json::Value out = velto::json::Value::object();
  for (const auto& [k, v] : values) out[k] = v;
  return out;
}

std::size_t InMemoryCheckpointer::len() const {
  std::shared_lock lock(mutex_);
  return snapshots_.size();
}

void InMemoryCheckpointer::store(Snapshot snapshot) {
  std::unique_lock lock(mutex_);
  snapshots_.push_back(std::move(snapshot));
}

}  // namespace velto::state
