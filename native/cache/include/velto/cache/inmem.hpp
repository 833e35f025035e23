// The LLM response cache: answers of model calls keyed by model name and two
// caller-computed hashes (of the messages and of the sampling settings).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "velto/core/error.hpp"
#include "velto/infer-core/tokens.hpp"

namespace velto::cache {

struct CacheKey {
  std::string model;  // compared byte for byte
  std::uint64_t messages_hash = 0;
  std::uint64_t sampling_hash = 0;

  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

// Covers all three fields.
struct CacheKeyHash {
  std::size_t operator()(const CacheKey& key) const noexcept;
};

struct CachedTurn {
  std::string text;
  velto_infer_core::tokens::TokenUsage usage;
  std::optional<velto_infer_core::tokens::FinishReason> finish_reason;
};

template <class T>
using Result = std::expected<T, agents_core::AgentError>;

class LlmCache {
 public:
  virtual ~LlmCache() = default;
  // The key must stay alive until the returned awaitable completes.
  virtual boost::asio::awaitable<Result<std::optional<CachedTurn>>> get(const CacheKey& key) = 0;
  virtual boost::asio::awaitable<Result<void>> put(CacheKey key, CachedTurn turn) = 0;
};

// An unbounded in-memory cache: no eviction, no expiry, entries only grow or
// have their turn replaced. Neither operation fails or suspends.
class InMemoryLlmCache final : public LlmCache {
 public:
  boost::asio::awaitable<Result<std::optional<CachedTurn>>> get(const CacheKey& key) override;
  boost::asio::awaitable<Result<void>> put(CacheKey key, CachedTurn turn) override;

  // The same operations without a coroutine frame.
  std::optional<CachedTurn> lookup(const CacheKey& key) const;
  void store(CacheKey key, CachedTurn turn);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<CacheKey, CachedTurn, CacheKeyHash> map_;
};

}  // namespace velto::cache
