#pragma once
// The versioned artifact registry: records keyed by kind, id and version,
// kept in memory and shared by reference counting, with a regression gate on
// evaluation pass rates.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velto/core/error.hpp"
#include "velto/core/semver.hpp"
#include "velto/json/json.hpp"

namespace velto::registry {

enum class ArtifactKind : std::uint8_t {
  ToolSet = 0,
  Skill = 1,
  Persona = 2,
  Agent = 3,
  Workflow = 4,
  Harness = 5,
  HarnessSet = 6,
};
inline constexpr std::size_t kArtifactKinds = 7;

// "tool_set", "skill", "persona", "agent", "workflow", "harness", "harness_set".
std::string_view name(ArtifactKind kind) noexcept;
// Exact, case-sensitive match against the seven names.
std::optional<ArtifactKind> artifact_kind_from_name(std::string_view name) noexcept;
// SipHash-1-3 with the zero key over the ordinal as eight little-endian bytes,
// read as a signed value; -1 becomes -2.
std::int64_t artifact_kind_hash(ArtifactKind kind) noexcept;

struct ArtifactRecord {
  ArtifactKind kind = ArtifactKind::ToolSet;
  std::string id;
  agents_core::Version version;
  velto::json::Value payload;
  std::int64_t published_at_ms = 0;
  std::optional<float> baseline_pass_rate;
  std::optional<float> current_pass_rate;
};

using RecordPtr = std::shared_ptr<const ArtifactRecord>;

// "regression: pass_rate 0.840 < baseline 0.900 - tol 0.050"
std::string gate_refusal(float current, float baseline, float tolerance);
// "0.900": the value with exactly three digits after the point.
std::string three_places(float value);

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  static std::shared_ptr<Registry> create() { return std::make_shared<Registry>(); }

  // Stores the record under its own key, replacing any record stored there.
  RecordPtr publish(ArtifactRecord record);
  // The regression gate (32-bit arithmetic): refuses with PolicyDenied when
  // the baseline exceeds current + tolerance; otherwise stores the record
  // with both rates set.
  std::expected<RecordPtr, agents_core::AgentError> publish_gated(
      ArtifactRecord record, std::optional<float> baseline, float current, float tolerance);

  RecordPtr get(ArtifactKind kind, std::string_view id, const agents_core::Version& version) const;
  // Every record of the kind, in the map's order.
  std::vector<RecordPtr> list(ArtifactKind kind) const;
  // The record of that kind and id with the greatest version.
  RecordPtr latest(ArtifactKind kind, std::string_view id) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::registry
