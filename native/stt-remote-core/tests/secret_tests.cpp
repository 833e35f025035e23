#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "velto/runtime/runtime.hpp"
#include "velto/stt-remote-core/secret.hpp"

namespace velto::stt {
namespace {

class KeyFile : public ::testing::Test {
 protected:
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                               ("velto-secret-" + std::to_string(::getpid()) + "-" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
};

struct FileCase {
  std::string content;
  std::string key;  // empty: resolving fails
};

TEST_F(KeyFile, FirstNonBlankLineTrimmed) {
  const FileCase cases[] = {
      {"\n  \t \n   sk-123  \r\nother\n", "sk-123"},
      {"sk-abc", "sk-abc"},
      {"\xC2\xA0key\xE2\x80\x83\n", "key"},  // Unicode blanks are trimmed too
      {"a b\n", "a b"},
      {"", ""},
      {"\n \r\n\t\n", ""},
      {"\xFF\xFEkey\n", ""},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto r = SecretRef::file(write("key", c.content)).resolve();
    if (c.key.empty()) {
      ASSERT_FALSE(r) << c.content;
      EXPECT_EQ(r.error().to_string(), "authentication failed");
    } else {
      ASSERT_TRUE(r) << c.content;
      EXPECT_EQ(r->view(), c.key);
    }
  }
}

TEST_F(KeyFile, MissingOrDirectoryFails) {
  for (const auto& path : {(dir_ / "absent").string(), dir_.string()}) {
    auto r = SecretRef::file(path).resolve();
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), SttError::authentication());
  }
}

// A file that never ends, or one far longer than any key, is not read to its
// end: it fails like any other unreadable key file.
TEST_F(KeyFile, EndlessOrHugeFileFails) {
  const std::string huge = "sk-first-line\n" + std::string(std::size_t{2} << 20, 'x');
  for (const auto& path : {std::string("/dev/zero"), write("huge", huge)}) {
    auto r = SecretRef::file(path).resolve();
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), SttError::authentication());
  }
  // Just under the bound still reads.
  auto r = SecretRef::file(write("big", "sk-ok\n" + std::string(std::size_t{1} << 19, 'x'))).resolve();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->view(), "sk-ok");
}

// A name holding '=' would find the tail of another variable ("SVC=KEY"
// inside "SVC=KEY=hunter2"); one holding NUL would be cut short.
TEST_F(KeyFile, ResolvedOnTheBlockingPoolForACall) {
  const auto path = write("key", "\n  file-key \n");
  auto key = rt::block_on(resolve_key(SecretRef::file(path), {}));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->view(), "file-key");
  EXPECT_EQ(rt::block_on(resolve_key(SecretRef::inline_key(" k "), {})).value().view(), " k ");
  EXPECT_FALSE(rt::block_on(resolve_key(SecretRef::file((dir_ / "missing").string()), {})));
}

// A FIFO nobody writes: the read waits on the pool, and the caller that
// gives up is released at once, whatever the read does later.
TEST_F(KeyFile, ACallerGivesUpAKeyFileThatNeverAnswers) {
  using namespace boost::asio::experimental::awaitable_operators;
  using namespace std::chrono_literals;
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto race = [&]() -> boost::asio::awaitable<int> {
    auto winner = co_await (resolve_key(SecretRef::file(fifo), {}) || rt::sleep_for(200ms));
    co_return static_cast<int>(winner.index());
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(rt::block_on(race()), 1);  // the timer won
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The read left on the pool gets its line and ends.
  int fd = -1;
  for (int i = 0; i < 200 && fd < 0; ++i) {
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(fd, 0);  // the pool's read had the FIFO open
  [[maybe_unused]] auto n = ::write(fd, "late-key\n", 9);
  ::close(fd);
}

TEST(Secret, VariableNamesWithEqualsOrNulFail) {
  ::setenv("VELTO_TEST_SVC", "KEY=hunter2", 1);
  for (const std::string& name : {std::string("VELTO_TEST_SVC=KEY"), std::string("=VELTO_TEST_SVC"),
                                 std::string("VELTO_TEST_SVC\0X", 16), std::string("VELTO_TEST_SVC=")}) {
    auto r = SecretRef::env(name).resolve();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), SttError::authentication());
  }
  EXPECT_EQ(SecretRef::env("VELTO_TEST_SVC").resolve()->view(), "KEY=hunter2");
  ::unsetenv("VELTO_TEST_SVC");
}

TEST(Secret, InlineAndEnvAreUnchanged) {
  EXPECT_EQ(SecretRef::inline_key("  spaced  ").resolve()->view(), "  spaced  ");
  EXPECT_EQ(SecretRef::inline_key("").resolve()->view(), "");
  ::setenv("VELTO_TEST_KEY", "value\n", 1);
  EXPECT_EQ(SecretRef::env("VELTO_TEST_KEY").resolve()->view(), "value\n");
  ::setenv("VELTO_TEST_KEY", "second", 1);  // read again at every call
  EXPECT_EQ(SecretRef::env("VELTO_TEST_KEY").resolve()->view(), "second");
  ::setenv("VELTO_TEST_KEY", "\xC3\x28", 1);
  EXPECT_FALSE(SecretRef::env("VELTO_TEST_KEY").resolve());
  ::unsetenv("VELTO_TEST_KEY");
  EXPECT_EQ(SecretRef::env("VELTO_TEST_KEY").resolve().error(), SttError::authentication());
}

TEST(Secret, ArgumentPrefixes) {
  EXPECT_EQ(secret_ref_from("env:NAME"), SecretRef::env("NAME"));
  EXPECT_EQ(secret_ref_from("file:/k"), SecretRef::file("/k"));
  EXPECT_EQ(secret_ref_from("sk-env:x"), SecretRef::inline_key("sk-env:x"));
}

TEST(SecretText, WipesOnMoveAndWipe) {
  SecretText a(std::string("short"));
  SecretText b(std::move(a));
  EXPECT_EQ(b.view(), "short");
  EXPECT_TRUE(a.empty());  // NOLINT: moved-from is defined as wiped
  SecretText c = SecretText::concat("Bearer ", "k");
  EXPECT_EQ(c.view(), "Bearer k");
  c.wipe();
  EXPECT_TRUE(c.empty());
}

}  // namespace
}  // namespace velto::stt
