/*
 * Keeps published artifact records in a ShardedMap keyed by kind, id and full version, including
 * build metadata. Each record is stored as a shared pointer to a const record, so replacing a key
 * never changes a record already handed out. `publish` is the single write path; `publish_gated`
 * runs a pass-rate check first and then calls it. `get` is an exact lookup, while `list` and
 * `latest` scan every shard one lock at a time. Kind names and hashes come from one table whose
 * position is the enum ordinal.
 */
#include "velto/registry/registry.hpp"

#include <array>
#include <cstdio>
#include <functional>

#include "velto/core/hash.hpp"
#include "velto/registry/sharded_map.hpp"

namespace velto::registry {

namespace {

// Indexed by the kind's ordinal, so the names must stay in the enum's order.
constexpr std::array<std::string_view, kArtifactKinds> kNames = {
    "tool_set", "skill", "persona", "agent", "workflow", "harness", "harness_set"};

struct Key {
  ArtifactKind kind;
  std::string id;
  agents_core::Version version;
  // Compares every field, including build metadata, so "1.0.0" and "1.0.0+b" are different keys.
  friend bool operator==(const Key&, const Key&) = default;
};

// Folds `h` into `seed`. The result depends on call order, so fields are always hashed in the same
// fixed sequence.
void mix(std::size_t& seed, std::size_t h) {
  seed ^= h + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
}

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    std::hash<std::string_view> text;
    std::size_t seed = static_cast<std::size_t>(k.kind);
    mix(seed, text(k.id));
    mix(seed, k.version.major);
    mix(seed, k.version.minor);
    mix(seed, k.version.patch);
    for (const auto& p : k.version.pre) mix(seed, text(p));
    mix(seed, 0xFF);  // keeps "1.0.0-a+b" and "1.0.0-a.b" apart
    for (const auto& b : k.version.build) mix(seed, text(b));
    return seed;
  }
};

}  // namespace

std::string_view name(ArtifactKind kind) noexcept {
  // The modulo keeps an out-of-range ordinal inside the table instead of reading past it.
  return kNames[static_cast<std::size_t>(kind) % kArtifactKinds];
}

std::optional<ArtifactKind> artifact_kind_from_name(std::string_view text) noexcept {
  // The match is exact and case-sensitive: "Skill" or "" gives nullopt.
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<ArtifactKind>(i);
  }
  return std::nullopt;
}

std::int64_t artifact_kind_hash(ArtifactKind kind) noexcept {
  const std::uint64_t ordinal = static_cast<std::uint8_t>(kind);
  unsigned char bytes[8];
  // Writes the ordinal as 8 little-endian bytes, whatever the host byte order.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(ordinal >> (8 * i));
  const auto h = static_cast<std::int64_t>(agents_core::siphash13(bytes, sizeof bytes, 0, 0));
  // -1 is never returned; it becomes -2, as the test's reference values expect.
  return h == -1 ? -2 : h;
}

std::string three_places(float value) {
  // The float widened exactly, then rounded to three places by its decimal value.
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(value));
  // A failed snprintf returns a negative count, which yields an empty string.
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string gate_refusal(float current, float baseline, float tolerance) {
  return "regression: pass_rate " + three_places(current) + " < baseline " + three_places(baseline) +
         " - tol " + three_places(tolerance);
}

struct Registry::Impl {
  ShardedMap<Key, RecordPtr, KeyHash> map;
};

Registry::Registry() : impl_(std::make_unique<Impl>()) {}
Registry::~Registry() = default;

// Returns the same shared record the map now holds.
RecordPtr Registry::publish(ArtifactRecord record) {
  // The key copies id and version before `record` is moved into the shared pointer below.
  Key key{record.kind, record.id, record.version};
  auto stored = std::make_shared<const ArtifactRecord>(std::move(record));
  // The replaced record (if any) is released here, after the shard lock.
  auto replaced = impl_->map.insert_or_assign(std::move(key), stored);
  return stored;
}

std::expected<RecordPtr, agents_core::AgentError> Registry::publish_gated(
    ArtifactRecord record, std::optional<float> baseline, float current, float tolerance) {
  if (baseline) {
    // Refusal needs baseline > current + tolerance. For example, 0.84 + 0.05 falls below 0.9 and
    // is refused. Any NaN makes the comparison false, so the record is published.
    const float floor = current + tolerance;  // rounded to the nearest float
    if (*baseline > floor) {
      return std::unexpected(
          agents_core::AgentError::policy_denied(gate_refusal(current, *baseline, tolerance)));
    }
  }
  // Only records that pass the gate, or have no baseline, get their rates written; a missing
  // baseline is stored as nullopt.
  record.baseline_pass_rate = baseline;
  record.current_pass_rate = current;
  return publish(std::move(record));
}

RecordPtr Registry::get(ArtifactKind kind, std::string_view id, const agents_core::Version& version) const {
  // Builds a temporary key with a copied id, because Key owns a std::string.
  auto found = impl_->map.get(Key{kind, std::string(id), version});
  return found ? std::move(*found) : nullptr;
}

std::vector<RecordPtr> Registry::list(ArtifactKind kind) const {
  std::vector<RecordPtr> out;
  // Scans every shard and filters by kind. The order follows shard and hash placement, not publish
  // order, and an entry published mid-scan may or may not appear.
  impl_->map.for_each([&](const Key& key, const RecordPtr& record) {
    if (key.kind == kind) out.push_back(record);
  });
  return out;
}

RecordPtr Registry::latest(ArtifactKind kind, std::string_view id) const {
  const ArtifactRecord* best = nullptr;
  RecordPtr best_ptr;
  impl_->map.for_each([&](const Key& key, const RecordPtr& record) {
    if (key.kind != kind || key.id != id) return;
    // Strict `>` keeps the first record seen when versions are equal. `best` is used only for
    // comparing; `best_ptr` keeps it alive and is returned, or null when nothing matched.
    if (!best || key.version > best->version) {
      best = record.get();
      best_ptr = record;
    }
  });
  return best_ptr;
}

}  // namespace velto::registry
