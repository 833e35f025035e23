#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "velto/core/quoted.hpp"

namespace agents_core {

// A lowercase random version-4 UUID (36 characters) from the operating
// system's random source. Throws std::runtime_error("could not retrieve
// random bytes for uuid: ...") if the source fails: an internal fault.
std::string uuid_v4();

namespace detail {
// Writes a random version-4 UUID into out[0..36); throws as uuid_v4 does.
void write_uuid_v4(char* out);
}  // namespace detail

// A typed text identifier. Any text is valid; two identifiers of the same
// type are equal when their texts are equal byte for byte.
template <class Tag>
class Id {
 public:
  explicit Id(std::string value) noexcept : value_(std::move(value)) {}

  const std::string& value() const noexcept { return value_; }

  // The type's prefix followed by a fresh random UUID.
  static Id generate() {
    constexpr std::string_view prefix = Tag::prefix;
    std::string text(prefix.size() + 36, '\0');
    prefix.copy(text.data(), prefix.size());
    detail::write_uuid_v4(text.data() + prefix.size());
    return Id(std::move(text));
  }

  friend bool operator==(const Id&, const Id&) = default;

 private:
  std::string value_;
};

#define VELTO_IDENTIFIER(Type, text_prefix)                    \
  struct Type##Tag {                                           \
    static constexpr std::string_view prefix = text_prefix;    \
    static constexpr std::string_view class_name = #Type;      \
  };                                                           \
  using Type = Id<Type##Tag>;

VELTO_IDENTIFIER(AgentId, "agent-")
VELTO_IDENTIFIER(TeamId, "team-")
VELTO_IDENTIFIER(DepartmentId, "dept-")
VELTO_IDENTIFIER(OrgId, "org-")
VELTO_IDENTIFIER(WorkflowId, "wf-")
VELTO_IDENTIFIER(HarnessId, "harness-")
VELTO_IDENTIFIER(ToolId, "tool-")
VELTO_IDENTIFIER(ToolSetId, "toolset-")
VELTO_IDENTIFIER(SkillId, "skill-")
VELTO_IDENTIFIER(PersonaId, "persona-")
VELTO_IDENTIFIER(RunId, "run-")

#undef VELTO_IDENTIFIER

// ClassName("value") with the value in the quoted text form.
template <class Tag>
std::string repr(const Id<Tag>& id) {
  constexpr std::string_view name = Tag::class_name;
  std::string out;
  out.reserve(name.size() + id.value().size() + 4);
  out.append(name);
  out.push_back('(');
  append_quoted(out, id.value());
  out.push_back(')');
  return out;
}

}  // namespace agents_core
