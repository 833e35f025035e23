/*
 * Groups shared tools under an id, with metadata, the tools' ids, permission entries and a
 * version; shared_ptr lets several sets hold the same Tool.
 */
#pragma once
// A versioned, immutable set of shared tools.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velto/core/ids.hpp"
#include "velto/core/semver.hpp"
#include "velto/tool/trait.hpp"

namespace velto::tool {

struct ToolSetMeta {
  std::string description;
  std::optional<std::string> author;
};

// A plain list of permission strings; no format is checked here.
struct PermissionSpec {
  std::vector<std::string> entries;
};

struct ToolSet {
  std::string id;
  std::vector<std::shared_ptr<Tool>> tools;
  ToolSetMeta meta;
  std::vector<agents_core::ToolId> tool_ids;
  PermissionSpec permissions;
  agents_core::Version version;
  std::uint64_t revision = 0;  // reserved; always zero
};

}  // namespace velto::tool
