/*
 * Tests the identifier helpers. uuid_v4 must give 36-character lowercase version-4 UUIDs, each
 * typed id's generate() must give its prefix followed by such a UUID, and ids must keep any text
 * and compare it byte for byte. expect_uuid_v4 is the shared format check, used both on bare UUIDs
 * and on the part after a prefix.
 */
#include <gtest/gtest.h>

#include <string>

#include "velto/core/ids.hpp"

namespace agents_core {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// 8-4-4-4-12 lowercase hex, version 4, variant 8/9/a/b.
void expect_uuid_v4(std::string_view u) {
  // ASSERT stops here on a wrong length, so the index checks below never read past the end of the
  // view.
  ASSERT_EQ(u.size(), 36u) << u;
  for (std::size_t i = 0; i < u.size(); ++i) {
    // Offsets 8, 13, 18 and 23 are the dashes of the 8-4-4-4-12 layout; every other offset must be
    // a lowercase hex digit.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(u[i], '-') << u;
    } else {
      EXPECT_TRUE(is_lower_hex(u[i])) << u;
    }
  }
  EXPECT_EQ(u[14], '4') << u;
  // Offset 19 is the first digit of the fourth group, which must be one of 8, 9, a or b.
  EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
}

TEST(Uuid, FormatAndRandomness) {
  const std::string a = uuid_v4();
  const std::string b = uuid_v4();
  expect_uuid_v4(a);
  expect_uuid_v4(b);
  EXPECT_NE(a, b);
}

template <class T>
void check_generated(std::string_view prefix, std::size_t length) {
  const T id = T::generate();
  EXPECT_EQ(id.value().size(), length);
  EXPECT_TRUE(id.value().starts_with(prefix)) << id.value();
  expect_uuid_v4(std::string_view(id.value()).substr(prefix.size()));
  EXPECT_NE(T::generate(), id);
}

TEST(Ids, GeneratedValuesHaveTheTypePrefix) {
  check_generated<AgentId>("agent-", 42);
  check_generated<TeamId>("team-", 41);
  check_generated<DepartmentId>("dept-", 41);
  check_generated<OrgId>("org-", 40);
  check_generated<WorkflowId>("wf-", 39);
  check_generated<HarnessId>("harness-", 44);
  check_generated<ToolId>("tool-", 41);
  check_generated<ToolSetId>("toolset-", 44);
  check_generated<SkillId>("skill-", 42);
  check_generated<PersonaId>("persona-", 44);
  check_generated<RunId>("run-", 40);
}

TEST(Ids, AnyTextIsKeptAndComparedByBytes) {
  EXPECT_EQ(AgentId("x").value(), "x");
  EXPECT_EQ(AgentId(""), AgentId(""));
  EXPECT_EQ(AgentId("abc"), AgentId("abc"));
  EXPECT_NE(AgentId("abc"), AgentId("abC"));
  // The std::string built with an explicit length keeps the embedded NUL, so it differs from "a"
  // by a second byte.
  EXPECT_NE(AgentId("a"), AgentId(std::string("a\0", 2)));
}

TEST(Ids, Repr) {
  EXPECT_EQ(repr(AgentId("")), R"(AgentId(""))");
  EXPECT_EQ(repr(HarnessId("h-1")), R"(HarnessId("h-1"))");
  EXPECT_EQ(repr(ToolSetId("a\"b\\c\nd")), R"(ToolSetId("a\"b\\c\nd"))");
  EXPECT_EQ(repr(RunId("it's caf\xc3\xa9")), "RunId(\"it's caf\xc3\xa9\")");
  EXPECT_EQ(repr(DepartmentId("d")), R"(DepartmentId("d"))");
}

}  // namespace
}  // namespace agents_core
