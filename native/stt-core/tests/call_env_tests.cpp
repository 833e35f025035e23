// What a call reads of the environment: the values at the moment it was
// read, whatever the environment holds afterwards.
#include "velto/stt-core/call_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using velto::stt::CallEnv;

TEST(CallEnv, HoldsTheValuesSetWhenItWasRead) {
  ::setenv("https_proxy", "http://p.example:3128", 1);
  ::setenv("NO_PROXY", "", 1);
  ::unsetenv("all_proxy");
  ::setenv("VELTO_TEST_CALL_KEY", "sk-1", 1);
  const std::string_view extra[] = {"VELTO_TEST_CALL_KEY", "VELTO_TEST_CALL_UNSET", "A=B", ""};
  const CallEnv env = CallEnv::capture(extra);
  const CallEnv routes_only = CallEnv::capture();

  ::setenv("https_proxy", "http://other.example:1", 1);
  ::setenv("all_proxy", "http://late.example:1", 1);
  ::setenv("VELTO_TEST_CALL_KEY", "sk-2", 1);

  EXPECT_STREQ(env.get("https_proxy"), "http://p.example:3128");
  EXPECT_STREQ(env.get("NO_PROXY"), "");  // set, empty: not the same as unset
  EXPECT_EQ(env.get("all_proxy"), nullptr);
  EXPECT_STREQ(env.get("VELTO_TEST_CALL_KEY"), "sk-1");
  EXPECT_EQ(env.get("VELTO_TEST_CALL_UNSET"), nullptr);
  EXPECT_EQ(env.get("A=B"), nullptr);
  EXPECT_EQ(env.get("PATH"), nullptr);  // not read
  EXPECT_EQ(routes_only.get("VELTO_TEST_CALL_KEY"), nullptr);
  EXPECT_STREQ(routes_only.get("https_proxy"), "http://p.example:3128");
  EXPECT_EQ(CallEnv().get("https_proxy"), nullptr);

  for (const char* name : {"https_proxy", "NO_PROXY", "all_proxy", "VELTO_TEST_CALL_KEY"}) ::unsetenv(name);
}

}  // namespace
