/*
 * Implements the in-memory cache as a hash map guarded by a reader-writer lock. Lookups take a
 * shared lock and copy the stored turn out, while stores take an exclusive lock and insert or
 * overwrite. The coroutine get and put just call lookup and store, so they finish without
 * suspending and put always reports success.
 */
#include "velto/cache/inmem.hpp"

#include <mutex>

#include "velto/core/hash.hpp"

namespace velto::cache {

// The variable-length model name is reduced to one 64-bit word first. That word and both caller
// hashes are then hashed together as a single 24-byte block with the zero key.
std::size_t CacheKeyHash::operator()(const CacheKey& key) const noexcept {
  std::uint64_t h = agents_core::siphash13(key.model.data(), key.model.size());
  const std::uint64_t words[3] = {h, key.messages_hash, key.sampling_hash};
  return static_cast<std::size_t>(agents_core::siphash13(words, sizeof words));
}

std::optional<CachedTurn> InMemoryLlmCache::lookup(const CacheKey& key) const {
  std::shared_lock lock(mutex_);
  // An empty map returns a miss before the key is hashed.
  if (map_.empty()) return std::nullopt;
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  // Returns a copy of the stored turn, so later stores do not change what the caller holds.
  return it->second;
}

void InMemoryLlmCache::store(CacheKey key, CachedTurn turn) {
  std::unique_lock lock(mutex_);
  auto it = map_.find(key);
  if (it != map_.end()) {
    it->second = std::move(turn);  // the stored key stays
  } else {
    map_.emplace(std::move(key), std::move(turn));
  }
}

std::size_t InMemoryLlmCache::size() const {
  std::shared_lock lock(mutex_);
  return map_.size();
}

boost::asio::awaitable<Result<std::optional<CachedTurn>>> InMemoryLlmCache::get(const CacheKey& key) {
  co_return lookup(key);
}

boost::asio::awaitable<Result<void>> InMemoryLlmCache::put(CacheKey key, CachedTurn turn) {
  store(std::move(key), std::move(turn));
  co_return Result<void>{};
}

}  // namespace velto::cache
