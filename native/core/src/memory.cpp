/*
 * Maps memory scope and kind enum values to fixed lowercase words by array index, parses kind
 * words back, and builds the repr strings for the memory types, quoting text through
 * append_quoted.
 */
#include "velto/core/memory.hpp"

#include <array>
#include <cmath>
#include <cstdio>

#include "velto/core/quoted.hpp"

namespace agents_core {
namespace {

// Indexed by the enum's integer value, so the entry order must match the order of the enums'
// values; a value outside the array's range has no entry.
constexpr std::array<std::string_view, 3> kScopes = {"agent", "team", "org"};
constexpr std::array<std::string_view, 4> kKinds = {"episodic", "semantic", "working",
                                                    "scratchpad"};

}  // namespace

std::string_view MemoryNamespace::scope_word() const noexcept {
  return kScopes[static_cast<std::size_t>(scope)];
}

std::string_view name(MemoryKind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)]; }

// A linear, exact and case-sensitive match; an unknown name returns nullopt.
std::optional<MemoryKind> memory_kind_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i] == name) return static_cast<MemoryKind>(i);
  }
  return std::nullopt;
}

std::string repr(const MemoryNamespace& ns) {
  std::string out = "MemoryNamespace(";
  out += ns.scope_word();
  out += '=';
  append_quoted(out, ns.id);
  out += ')';
  return out;
}

std::string repr(MemoryKind kind) {
  std::string out = "MemoryKind(";
  append_quoted(out, name(kind));
  out += ')';
  return out;
}

// Only the scope word of ns is shown, not its id.
std::string repr(const MemoryItem& item) {
  std::string out = "MemoryItem(id=";
  append_quoted(out, item.id);
  out += ", kind=";
  append_quoted(out, name(item.kind));
  out += ", ns_scope=";
  append_quoted(out, item.ns.scope_word());
  out += ", ts=";
  out += std::to_string(item.timestamp_ms);
  out += ')';
  return out;
}

std::string repr(const MemoryChunk& chunk) {
  std::string out = "MemoryChunk(source_id=";
  append_quoted(out, chunk.source_id);
  out += ", score=";
  // NaN and the infinities get fixed spellings instead of whatever printf would produce for them.
  if (std::isnan(chunk.score)) {
    out += "NaN";
  } else if (std::isinf(chunk.score)) {
    out += chunk.score < 0 ? "-inf" : "inf";
  } else {
    // Widening to double is exact, so this rounds the 32-bit value itself.
    char buf[64];
    // For example, a score of 0.12345f prints as 0.123.
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(chunk.score));
    out += buf;
  }
  out += ", est_tokens=";
  out += std::to_string(chunk.estimated_tokens);
  out += ')';
  return out;
}

}  // namespace agents_core
