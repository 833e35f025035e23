#pragma once
// A concurrent hash map split over shards, each behind its own reader-writer
// lock. Every operation holds one shard lock at a time and only for the map
// operation itself; values that leave the map (replaced or cleared) are handed
// back to the caller, so their destruction happens after the lock is released.
#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velto::registry {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ShardedMap {
 public:
  static constexpr std::size_t kShards = 16;
  using Map = std::unordered_map<K, V, Hash, Eq>;

  // Stores `value` under `key`; returns the value it replaced, if any. An
  // existing key keeps its stored key object.
  std::optional<V> insert_or_assign(K key, V value) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) {
      s.map.emplace(std::move(key), std::move(value));
      return std::nullopt;
    }
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }

  // A copy of the value stored under `key`.
  std::optional<V> get(const K& key) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Calls fn(key, value) for every entry, shard by shard, each under its read
  // lock. `fn` must not touch this map.
  template <class F>
  void for_each(F&& fn) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (const auto& [k, v] : s.map) fn(k, v);
    }
  }

  // Entries counted shard by shard.
  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }

  // Empties every shard (one write lock at a time) and hands the removed
  // entries to the caller.
  std::vector<Map> take_all() {
    std::vector<Map> out;
    out.reserve(kShards);
    for (Shard& s : shards_) {
      Map taken;
      {
        std::unique_lock lock(s.mutex);
        taken.swap(s.map);
      }
      out.push_back(std::move(taken));
    }
    return out;
  }

 private:
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    Map map;
  };

  Shard& shard_for(const K& key) { return shards_[index(key)]; }
  const Shard& shard_for(const K& key) const { return shards_[index(key)]; }
  std::size_t index(const K& key) const {
    std::size_t h = Hash{}(key);
    h ^= h >> 29;  // mix the high bits in: some hashes vary little in the low ones
    return (h * 0x9E3779B97F4A7C15ull >> 32) % kShards;
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace velto::registry
