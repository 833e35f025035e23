/*
 * Checks kind names and hashes, replacement on republish, the version order that `latest` uses,
 * and the pass-rate gate. Helpers build records with a payload number so that a replaced record
 * can be told apart from its replacement.
 */
#include "velto/registry/registry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vr = velto::registry;
using agents_core::AgentError;

namespace {

// Dereferences the parse result unchecked, so only valid version texts may be passed.
agents_core::Version v(const char* text) { return *agents_core::parse_version(text); }

// `payload` marks which publish a stored record came from.
vr::ArtifactRecord record(vr::ArtifactKind kind, std::string id, const char* version, int payload = 0) {
  vr::ArtifactRecord r;
  r.kind = kind;
  r.id = std::move(id);
  r.version = v(version);
  r.payload = payload;
  return r;
}

std::string latest_version(const vr::Registry& reg, vr::ArtifactKind kind, const char* id) {
  auto r = reg.latest(kind, id);
  // "none" stands for a null result, so a missing record compares as a string.
  return r ? r->version.to_string() : "none";
}

}  // namespace

TEST(ArtifactKind, NamesAndHash) {
  EXPECT_EQ(vr::name(vr::ArtifactKind::HarnessSet), "harness_set");
  EXPECT_EQ(vr::artifact_kind_from_name("tool_set"), vr::ArtifactKind::ToolSet);
  EXPECT_FALSE(vr::artifact_kind_from_name("Skill"));
  EXPECT_FALSE(vr::artifact_kind_from_name(""));
  // hash(n.to_bytes(8, "little")) under PYTHONHASHSEED=0
  EXPECT_EQ(vr::artifact_kind_hash(vr::ArtifactKind::ToolSet), -4800647303603446203);
  // The first and last kinds pin down both ends of the name table's ordinal range.
  EXPECT_EQ(vr::artifact_kind_hash(vr::ArtifactKind::HarnessSet), -299222885823625816);
}

TEST(Registry, RepublishReplacesTheWholeRecord) {
  vr::Registry reg;
  auto first = reg.publish(record(vr::ArtifactKind::Skill, "a", "1.0.0", 1));
  auto second = reg.publish(record(vr::ArtifactKind::Skill, "a", "1.0.0", 2));
  EXPECT_EQ(reg.get(vr::ArtifactKind::Skill, "a", v("1.0.0"))->payload, 2);
  // `first` still points at the old const record: replacement swaps the map's pointer and leaves
  // the object alone.
  EXPECT_EQ(first->payload, 1);  // a reference handed out earlier is unchanged
  EXPECT_EQ(reg.list(vr::ArtifactKind::Skill).size(), 1u);
  // Each of these differs from the stored key in only one part: kind, id case, or build metadata.
  EXPECT_EQ(reg.get(vr::ArtifactKind::Agent, "a", v("1.0.0")), nullptr);
  EXPECT_EQ(reg.get(vr::ArtifactKind::Skill, "A", v("1.0.0")), nullptr);
  EXPECT_EQ(reg.get(vr::ArtifactKind::Skill, "a", v("1.0.0+b")), nullptr);
}

TEST(Registry, LatestOrder) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  // Several pairs differ only in build metadata, which `latest` must still rank.
  const Case cases[] = {
      {"1.0.0", "1.0.0+build.2"}, {"1.0.0+1", "1.0.0+01"},       {"1.0.0-rc.1", "1.0.0"},
      {"1.9.0", "1.10.0"},        {"1.0.0-alpha.9", "1.0.0-alpha.10"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0+1", "1.0.0+a"},  {"1.0.0+a", "1.0.0+a.0"},
      {"1.0.0-rc.1+zzz", "1.0.0"},
  };
  for (const Case& c : cases) {
    // Each pair is published in both orders, so the winner cannot depend on publish order or scan
    // order.
    for (bool reversed : {false, true}) {
      vr::Registry reg;
      reg.publish(record(vr::ArtifactKind::Agent, "x", reversed ? c.higher : c.lower));
      reg.publish(record(vr::ArtifactKind::Agent, "x", reversed ? c.lower : c.higher));
      EXPECT_EQ(latest_version(reg, vr::ArtifactKind::Agent, "x"), c.higher) << c.lower << " vs " << c.higher;
    }
  }
  vr::Registry reg;
  reg.publish(record(vr::ArtifactKind::Agent, "x", "9.0.0"));
  // A different kind or a differently cased id finds nothing.
  EXPECT_EQ(latest_version(reg, vr::ArtifactKind::Skill, "x"), "none");
  EXPECT_EQ(latest_version(reg, vr::ArtifactKind::Agent, "X"), "none");
}

TEST(Registry, Gate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float current;
    std::optional<float> baseline;
    float tolerance;
    const char* refusal;  // null when published
  };
  const Case cases[] = {
      {0.85f, 0.9f, 0.05f, nullptr},
      {0.84f, 0.9f, 0.05f, "policy denied: regression: pass_rate 0.840 < baseline 0.900 - tol 0.050"},
      {0.95f, 0.9f, -0.1f, "policy denied: regression: pass_rate 0.950 < baseline 0.900 - tol -0.100"},
      {0.1f, std::nullopt, 0.05f, nullptr},
      {nan, 0.9f, 0.05f, nullptr},
      {0.1f, nan, 0.05f, nullptr},
      {0.1f, 0.9f, nan, nullptr},
  };
  for (const Case& c : cases) {
    vr::Registry reg;
    auto r = reg.publish_gated(record(vr::ArtifactKind::Skill, "s", "1.0.0"), c.baseline, c.current, c.tolerance);
    auto stored = reg.get(vr::ArtifactKind::Skill, "s", v("1.0.0"));
    if (c.refusal) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), AgentError::Kind::PolicyDenied);
      EXPECT_EQ(r.error().to_string(), c.refusal);
      // A refused record is never stored.
      EXPECT_EQ(stored, nullptr);
    } else {
      ASSERT_TRUE(r);
      ASSERT_NE(stored, nullptr);
      // The baseline is stored exactly when one was given.
      EXPECT_EQ(stored->baseline_pass_rate.has_value(), c.baseline.has_value());
      ASSERT_TRUE(stored->current_pass_rate);
      // The current rate is always stored, even when it is NaN.
      EXPECT_EQ(std::isnan(*stored->current_pass_rate), std::isnan(c.current));
    }
  }
}
