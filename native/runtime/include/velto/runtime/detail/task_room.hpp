#pragma once
// How many more tasks (threads) this process may start under the limits put
// on its tasks: the pids cgroups that hold it (cgroup v1 and v2) and
// RLIMIT_NPROC. The runtime's pools that grow with demand ask before each
// thread they start, so that a burst of their work never takes the tasks
// that the application's own threads, and the package's other pools, need.
//
// The parsing is split from the reading so that it can be checked on texts
// of /proc files written by hand.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::rt::detail {

// The value of a pids.max that holds "max": no limit.
inline constexpr std::uint64_t kNoTaskLimit = UINT64_MAX;

// The number a pids.max or pids.current file holds (kNoTaskLimit for
// "max"), with or without its newline; nullopt when it holds none.
std::optional<std::uint64_t> pids_number(std::string_view text);

// One mount of a cgroup hierarchy: the hierarchy's folder it shows (its
// root) and where.
struct CgroupMount {
  std::string root;
  std::string at;
};

// The mounts of the hierarchies that may bound tasks, in mountinfo's order:
// those of a cgroup v1 hierarchy with the pids controller, and those of the
// unified hierarchy (cgroup v2).
struct CgroupMounts {
  std::vector<CgroupMount> pids;
  std::vector<CgroupMount> unified;
};

// The mounts above, from the text of /proc/self/mountinfo.
CgroupMounts cgroup_mounts(std::string_view mountinfo);

// The folders whose pids.max and pids.current bound this process's tasks,
// innermost first, given the text of /proc/self/cgroup (`cgroups`) and the
// hierarchies' mounts: for a cgroup v1 hierarchy with the pids controller
// (its line lists "pids") and for the unified hierarchy (cgroup v2: the
// "0::" line), the folder of the process's cgroup under the hierarchy's
// mount, then those of its ancestors up to the mount's own folder. A
// hierarchy with no mount that shows the process's cgroup gives none. A
// folder may lack the files (the root cgroup, a v2 cgroup whose parent does
// not hand it the pids controller): those bound nothing.
std::vector<std::string> pids_cgroup_folders(std::string_view cgroups, const CgroupMounts& mounts);
// The same, given the text of /proc/self/mountinfo.
std::vector<std::string> pids_cgroup_folders(std::string_view cgroups, std::string_view mountinfo);

// The tasks that may still start in the cgroups of `folders`: the least of
// pids.max - pids.current over those whose pids.max holds a number (0 when
// one is full or over its limit); nullopt when none does.
std::optional<std::uint64_t> cgroup_tasks_left(const std::vector<std::string>& folders) noexcept;

// The tasks that may still start in the cgroups of the process whose
// /proc/<pid>/cgroup file is at `cgroup_file`, as it reads now (a process may
// be moved to another cgroup at any time), under `mounts`: as
// cgroup_tasks_left, of the folders pids_cgroup_folders gives.
std::optional<std::uint64_t> cgroup_tasks_left(const char* cgroup_file, const CgroupMounts& mounts) noexcept;

// What /proc/<pid>/status tells of a process: its real user and its tasks.
struct TaskStatus {
  std::uint64_t real_uid = 0;
  std::uint64_t threads = 0;
};
std::optional<TaskStatus> task_status(std::string_view status);

// Whether the capabilities in a /proc/self/status text (its CapEff line)
// spare the process RLIMIT_NPROC (CAP_SYS_RESOURCE or CAP_SYS_ADMIN).
bool spared_from_nproc(std::string_view status);

// The tasks of the whole system, from a /proc/loadavg text (the number after
// the '/').
std::optional<std::uint64_t> loadavg_tasks(std::string_view loadavg);

// Whether a /proc/self/uid_map text maps every user to itself (the process
// is in the first user namespace, where root and the capabilities above are
// spared RLIMIT_NPROC).
bool identity_uid_map(std::string_view uid_map);

// Whether this process may start one more thread and still leave `reserve`
// tasks for the rest of it, under every limit on its tasks that can be read.
// True when none can. Reads a few small files under /proc and /sys each
// time (/proc/self/cgroup among them: the cgroup the process is in now);
// what does not change for a process (the mounts of the cgroup hierarchies,
// its user namespace) is found once per process. The files may be slow to
// read: call it holding no lock that other threads wait for.
bool room_for_tasks(std::size_t reserve) noexcept;

// For tests: while set, room_for_tasks gives what `check` gives for its
// reserve instead of reading the limits; nullptr puts the reading back.
void set_task_room_check(bool (*check)(std::size_t reserve)) noexcept;

}  // namespace velto::rt::detail
