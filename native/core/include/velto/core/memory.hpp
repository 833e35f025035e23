#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velto/json/json.hpp"

namespace agents_core {

// Where a memory lives: a scope and that scope's id (any text).
struct MemoryNamespace {
  enum class Scope : std::uint8_t { Agent, Team, Org };

  Scope scope = Scope::Agent;
  std::string id;

  static MemoryNamespace agent(std::string id) { return {Scope::Agent, std::move(id)}; }
  static MemoryNamespace team(std::string id) { return {Scope::Team, std::move(id)}; }
  static MemoryNamespace org(std::string id) { return {Scope::Org, std::move(id)}; }

  // "agent", "team" or "org".
  std::string_view scope_word() const noexcept;
};

enum class MemoryKind : std::uint8_t { Episodic, Semantic, Working, Scratchpad };

// "episodic", "semantic", "working", "scratchpad".
std::string_view name(MemoryKind kind) noexcept;
// Exact, case-sensitive inverse of name().
std::optional<MemoryKind> memory_kind_from_name(std::string_view name) noexcept;

struct MemoryItem {
  std::string id;
  MemoryKind kind = MemoryKind::Episodic;
  MemoryNamespace ns;
  velto::json::Value payload;
  std::int64_t timestamp_ms = 0;
  std::vector<std::string> tags;
};

struct MemoryChunk {
  std::string source_id;
  std::string text;
  float score = 0;
  std::uint32_t estimated_tokens = 0;
};

// MemoryNamespace(agent="id")
std::string repr(const MemoryNamespace& ns);
// MemoryKind("working")
std::string repr(MemoryKind kind);
// MemoryItem(id="x", kind="working", ns_scope="agent", ts=-5)
std::string repr(const MemoryItem& item);
// MemoryChunk(source_id="s", score=0.123, est_tokens=7); the score with
// three decimals (NaN, inf, -inf when not finite); the text is not shown.
std::string repr(const MemoryChunk& chunk);

}  // namespace agents_core
