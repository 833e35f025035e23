// The reading of the limits on a process's tasks, on /proc and cgroup files
// written by hand (tests/data/task_room).
#include "velto/runtime/detail/task_room.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velto::rt::detail {
namespace {

const std::string kData = VELTO_RUNTIME_TEST_DATA "/task_room/";

std::string fixture(const std::string& name) {
  std::ifstream in(kData + name);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> folders_of(const std::string& setup) {
  return pids_cgroup_folders(fixture(setup + "_cgroup"), fixture(setup + "_mountinfo"));
}

using Folders = std::vector<std::string>;

TEST(TaskRoom, PidsFilesHoldANumberOrMax) {
  EXPECT_EQ(pids_number("max\n"), kNoTaskLimit);
  EXPECT_EQ(pids_number("max"), kNoTaskLimit);
  EXPECT_EQ(pids_number("42\n"), 42u);
  EXPECT_EQ(pids_number("0"), 0u);
  EXPECT_EQ(pids_number(""), std::nullopt);
  EXPECT_EQ(pids_number("\n"), std::nullopt);
  EXPECT_EQ(pids_number("maximum\n"), std::nullopt);
  EXPECT_EQ(pids_number("12x\n"), std::nullopt);
  EXPECT_EQ(pids_number("-1\n"), std::nullopt);
}

// v1: the pids line's cgroup under the pids hierarchy's mount, then its
// ancestors; the memory line, the systemd line and the empty v2 hierarchy's
// "0::/" (whose folder bounds nothing) change nothing but that last folder.
TEST(TaskRoom, V1FoldersComeFromThePidsLineAndItsMount) {
  EXPECT_EQ(folders_of("v1"), (Folders{"/sys/fs/cgroup/pids/app/worker", "/sys/fs/cgroup/pids/app",
                                       "/sys/fs/cgroup/pids", "/sys/fs/cgroup/unified"}));
}

TEST(TaskRoom, V2FoldersComeFromTheZeroLineAndTheCgroup2Mount) {
  EXPECT_EQ(folders_of("v2"),
            (Folders{"/sys/fs/cgroup/user.slice/user-1000.slice/app.scope", "/sys/fs/cgroup/user.slice/user-1000.slice",
                     "/sys/fs/cgroup/user.slice", "/sys/fs/cgroup"}));
}

// A container's mount shows a folder of the hierarchy (its root field), at a
// mount point with an escaped blank; the pids controller shares its
// hierarchy with another; the walk stops at the mount's own folder.
TEST(TaskRoom, AMountOfASubfolderGivesTheFoldersBelowIt) {
  EXPECT_EQ(folders_of("container"),
            (Folders{"/mnt/my cgroups/jobs/one", "/mnt/my cgroups/jobs", "/mnt/my cgroups"}));
}

// A cgroup that no mount shows (outside the mounted folder, or outside the
// cgroup namespace: "/..") gives no folder.
TEST(TaskRoom, ACgroupNoMountShowsGivesNone) {
  EXPECT_EQ(folders_of("outside"), Folders{});
  EXPECT_EQ(pids_cgroup_folders(fixture("v1_cgroup"), ""), Folders{});
  EXPECT_EQ(pids_cgroup_folders("", fixture("v1_mountinfo")), Folders{});
  // "/app/workers" is not under a mount of "/app/worker".
  EXPECT_EQ(pids_cgroup_folders("3:pids:/app/workers\n",
                                "40 32 0:37 /app/worker /x rw - cgroup cgroup rw,pids\n"),
            Folders{});
  // A path that holds ':' itself.
  EXPECT_EQ(pids_cgroup_folders("3:pids:/a:b\n", "40 32 0:37 / /p rw - cgroup cgroup rw,pids\n"),
            (Folders{"/p/a:b", "/p"}));
}

TEST(TaskRoom, TheLeastRoomOverTheFoldersWithALimitCounts) {
  const std::string tree = kData + "tree/";
  struct Case {
    Folders folders;
    std::optional<std::uint64_t> left;
  };
  const std::vector<Case> cases = {
      // inner: 100 - 12; worker: 20 - 7; app: no limit.
      {{tree + "app/worker/inner", tree + "app/worker", tree + "app"}, 13},
      {{tree + "app/worker/inner"}, 88},
      {{tree + "app", tree + "bare", tree + "missing"}, std::nullopt},
      {{}, std::nullopt},
      // Over its limit (moved in, or the limit lowered): none left.
      {{tree + "app/worker", tree + "full"}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cgroup_tasks_left(c.folders), c.left) << ::testing::PrintToString(c.folders);
}

// The mounts, found once, give the folders of whichever cgroup the process
// is in: those of each hierarchy from its own mounts.
TEST(TaskRoom, MountsFoundOnceGiveTheFoldersOfEachCgroup) {
  const CgroupMounts mounts = cgroup_mounts(fixture("v1_mountinfo"));
  ASSERT_EQ(mounts.pids.size(), 1u);
  EXPECT_EQ(mounts.pids[0].at, "/sys/fs/cgroup/pids");
  ASSERT_EQ(mounts.unified.size(), 1u);
  EXPECT_EQ(mounts.unified[0].at, "/sys/fs/cgroup/unified");
  EXPECT_EQ(pids_cgroup_folders(fixture("v1_cgroup"), mounts), folders_of("v1"));
  EXPECT_EQ(pids_cgroup_folders("8:pids:/moved\n0::/\n", mounts),
            (Folders{"/sys/fs/cgroup/pids/moved", "/sys/fs/cgroup/pids", "/sys/fs/cgroup/unified"}));
  const CgroupMounts container = cgroup_mounts(fixture("container_mountinfo"));
  EXPECT_TRUE(container.unified.empty());
  ASSERT_EQ(container.pids.size(), 1u);
  EXPECT_EQ(container.pids[0].root, "/docker/4f2a");
  EXPECT_EQ(container.pids[0].at, "/mnt/my cgroups");
  EXPECT_TRUE(cgroup_mounts("").pids.empty());
}

// The cgroup file is read at each count: a process moved to another cgroup
// is counted against the limits of the one it is in now. The hierarchy here
// is the tree of tests/data/task_room, mounted (as mountinfo tells) as the
// unified one.
TEST(TaskRoom, TheRoomIsOfTheCgroupTheProcessIsInNow) {
  const std::string tree = kData + "tree";
  const CgroupMounts mounts = cgroup_mounts("30 24 0:26 / " + tree + " rw,relatime shared:4 - cgroup2 cgroup2 rw\n");
  const std::string cgroup_file = ::testing::TempDir() + "task_room_cgroup";
  const auto move_to = [&](const std::string& text) {
    std::ofstream out(cgroup_file, std::ios::trunc);
    out << text;
  };
  struct Case {
    std::string cgroup;
    std::optional<std::uint64_t> left;
  };
  const std::vector<Case> cases = {
      // inner: 100 - 12; worker: 20 - 7; app: no limit.
      {"0::/app/worker/inner\n", 13},
      {"0::/full\n", 0},
      {"0::/app\n", std::nullopt},
      {"0::/app/worker\n", 13},
      {"0::/../elsewhere\n", std::nullopt},
  };
  for (const auto& c : cases) {
    move_to(c.cgroup);
    EXPECT_EQ(cgroup_tasks_left(cgroup_file.c_str(), mounts), c.left) << c.cgroup;
  }
  std::remove(cgroup_file.c_str());
  EXPECT_EQ(cgroup_tasks_left(cgroup_file.c_str(), mounts), std::nullopt);  // no file: no limit known
  EXPECT_EQ(cgroup_tasks_left("/proc/self/cgroup", CgroupMounts{}), std::nullopt);
}

TEST(TaskRoom, StatusGivesTheRealUserTheThreadsAndTheCapabilities) {
  const auto user = task_status(fixture("status_user"));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->real_uid, 1000u);  // the real one, not the effective 0
  EXPECT_EQ(user->threads, 17u);
  EXPECT_EQ(task_status("Name:\tx\nThreads:\t3\n"), std::nullopt);
  EXPECT_FALSE(spared_from_nproc(fixture("status_user")));
  EXPECT_TRUE(spared_from_nproc(fixture("status_resource")));
  EXPECT_TRUE(spared_from_nproc(fixture("status_admin")));
  EXPECT_FALSE(spared_from_nproc("Uid:\t0\t0\t0\t0\n"));
}

TEST(TaskRoom, LoadavgGivesTheSystemsTasks) {
  EXPECT_EQ(loadavg_tasks("0.52 0.40 0.31 2/389 12345\n"), 389u);
  EXPECT_EQ(loadavg_tasks("0.52 0.40 0.31\n"), std::nullopt);
}

TEST(TaskRoom, OnlyTheIdentityMapIsTheFirstUserNamespace) {
  EXPECT_TRUE(identity_uid_map("         0          0 4294967295\n"));
  EXPECT_FALSE(identity_uid_map("         0     100000      65536\n"));
  EXPECT_FALSE(identity_uid_map("         0       1000          1\n      1000     100000  65536\n"));
}

}  // namespace
}  // namespace velto::rt::detail
