// Skill and persona records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velto/core/ids.hpp"
#include "velto/core/memory.hpp"
#include "velto/core/semver.hpp"

namespace velto::skill {

// A named instruction fragment with its tool overlay, optional memory
// namespace, keywords and priority.
struct Skill {
  std::string id;
  std::string name;
  std::string instruction_fragment;
  std::vector<agents_core::ToolId> tool_overlay;
  std::optional<agents_core::MemoryNamespace> memory_namespace;
  std::vector<std::string> keywords;
  std::uint8_t priority = 5;
};

// A versioned collection of skills.
struct SkillSet {
  std::string id;
  agents_core::Version version;
  std::vector<Skill> skills;
};

// The finished identity text of a persona with the caller's token estimate.
struct RenderedPersona {
  std::string identity;
  std::uint32_t estimated_tokens = 0;
};

}  // namespace velto::skill
