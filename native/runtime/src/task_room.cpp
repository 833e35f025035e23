#include "velto/runtime/detail/task_room.hpp"

#include "velto/runtime/runtime.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace velto::rt::detail {

namespace {

// The lines of `text`, one at a time.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  bool next(std::string_view& line) {
    if (rest_.empty()) return false;
    const auto end = rest_.find('\n');
    line = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

// The fields of `line` split at `sep`.
std::vector<std::string_view> split(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto end = line.find(sep);
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return out;
    line.remove_prefix(end + 1);
  }
}

bool lists(std::string_view items, std::string_view item) {
  for (auto each : split(items, ','))
    if (each == item) return true;
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

template <class T>
std::optional<T> number(std::string_view s, int base = 10) {
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// A path field of mountinfo, whose blanks, tabs, newlines and backslashes
// are written as octal escapes (\040, \011, \012, \134).
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      if (const auto code = number<unsigned>(field.substr(i + 1, 3), 8); code && *code < 256) {
        out.push_back(static_cast<char>(*code));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The mounts of the v1 hierarchy with the pids controller (`v2` false), or of
// the unified hierarchy (`v2` true), in mountinfo's order.
std::vector<CgroupMount> mounts_of(std::string_view mountinfo, bool v2) {
  std::vector<CgroupMount> out;
  Lines lines(mountinfo);
  std::string_view line;
  while (lines.next(line)) {
    // ID parent major:minor root mount-point options [optional...] - type source super-options
    const auto fields = split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 4 || dash - fields.begin() < 6) continue;
    const std::string_view type = dash[1];
    const bool fits = v2 ? type == "cgroup2" : type == "cgroup" && lists(dash[3], "pids");
    if (fits) out.push_back({unescape(fields[3]), unescape(fields[4])});
  }
  return out;
}

// The folders of `path` (a cgroup, as /proc/self/cgroup names it) and of its
// ancestors under the first of `mounts` that shows it, innermost first.
void add_folders(std::string_view path, const std::vector<CgroupMount>& mounts, std::vector<std::string>& out) {
  if (path.empty() || path.front() != '/') return;
  for (const auto& mount : mounts) {
    std::string_view root = mount.root;
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);  // "/" becomes ""
    if (path.substr(0, root.size()) != root) continue;
    std::string_view rel = path.substr(root.size());
    if (!rel.empty() && rel.front() != '/') continue;  // "/a/bc" is not under "/a/b"
    while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
    // A cgroup outside the namespace's own ("/../x") has no folder here.
    if (rel.find("/..") != std::string_view::npos) return;
    std::string at = mount.at;
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    for (;;) {
      out.push_back(at + std::string(rel));
      if (rel.empty()) return;
      rel = rel.substr(0, rel.rfind('/'));
    }
  }
}

// Reads the small file at `path` into `buf`; the bytes read, or -1.
ssize_t read_small(const char* path, char* buf, std::size_t size) noexcept {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return static_cast<ssize_t>(got);
}

// The whole text of the file at `path` (empty when it cannot be read).
std::string read_text(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::uint64_t> read_pids_number(const std::string& path) noexcept {
  char buf[64];
  const ssize_t n = read_small(path.c_str(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return pids_number(std::string_view(buf, static_cast<std::size_t>(n)));
}

// What is found once per process, at its first check: the mounts of the
// cgroup hierarchies (the cgroup the process is in is read at each check:
// process managers and job schedulers move running processes), and whether
// it runs in the first user namespace.
struct TaskLimits {
  TaskLimits() {
    try {
      mounts = cgroup_mounts(read_text("/proc/self/mountinfo"));
    } catch (...) {
      mounts = {};  // out of memory: no cgroup limit is known
    }
    char buf[256];
    const ssize_t n = read_small("/proc/self/uid_map", buf, sizeof buf);
    first_user_namespace = n <= 0 || identity_uid_map(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  CgroupMounts mounts;
  bool first_user_namespace = true;
};

PerProcess<TaskLimits> g_task_limits;

std::atomic<bool (*)(std::size_t)> g_room_check{nullptr};

// The tasks of the real user `uid` in the processes this one can see.
std::optional<std::uint64_t> user_tasks(std::uint64_t uid) noexcept {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::uint64_t tasks = 0;
  char path[64];
  char status[4096];
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%.20s/status", entry->d_name);
    const ssize_t n = read_small(path, status, sizeof status);
    if (n <= 0) continue;  // it has ended
    try {
      if (const auto s = task_status(std::string_view(status, static_cast<std::size_t>(n))); s && s->real_uid == uid)
        tasks += s->threads;
    } catch (...) {
      ::closedir(proc);
      return std::nullopt;
    }
  }
  ::closedir(proc);
  return tasks;
}

// The tasks the real user may still start under RLIMIT_NPROC; nullopt when
// it does not apply or its count cannot be had. The kernel counts every task
// of the process's real user against the soft limit, and spares root and a
// process with CAP_SYS_RESOURCE or CAP_SYS_ADMIN (in the first user
// namespace: those of another do not count). The count walks /proc, so it is
// taken only when the whole system's tasks (/proc/loadavg, one read) come
// near the limit.
std::optional<std::uint64_t> nproc_tasks_left(std::size_t reserve, bool first_user_namespace) noexcept {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const std::uint64_t most = limit.rlim_cur;
  const uid_t uid = getuid();
  if (first_user_namespace) {
    if (uid == 0) return std::nullopt;
    char status[4096];
    const ssize_t n = read_small("/proc/self/status", status, sizeof status);
    try {
      if (n > 0 && spared_from_nproc(std::string_view(status, static_cast<std::size_t>(n)))) return std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
  }
  char loadavg[128];
  if (const ssize_t n = read_small("/proc/loadavg", loadavg, sizeof loadavg); n > 0) {
    if (const auto all = loadavg_tasks(std::string_view(loadavg, static_cast<std::size_t>(n)));
        all && *all < most && most - *all > reserve)
      return most - *all;  // the user's tasks are among these: at least that many are left
  }
  const auto used = user_tasks(uid);
  if (!used) return std::nullopt;
  return *used < most ? most - *used : 0;
}

}  // namespace

std::optional<std::uint64_t> pids_number(std::string_view text) {
  text = trim(text);
  if (text == "max") return kNoTaskLimit;
  return number<std::uint64_t>(text);
}

CgroupMounts cgroup_mounts(std::string_view mountinfo) {
  return {mounts_of(mountinfo, false), mounts_of(mountinfo, true)};
}

std::vector<std::string> pids_cgroup_folders(std::string_view cgroups, std::string_view mountinfo) {
  return pids_cgroup_folders(cgroups, cgroup_mounts(mountinfo));
}

std::vector<std::string> pids_cgroup_folders(std::string_view cgroups, const CgroupMounts& mounts) {
  std::vector<std::string> out;
  Lines lines(cgroups);
  std::string_view line;
  while (lines.next(line)) {
    // hierarchy-ID:controllers:path (the path may hold ':' itself)
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      add_folders(path, mounts.unified, out);
    } else if (lists(controllers, "pids")) {
      add_folders(path, mounts.pids, out);
    }
  }
  return out;
}

std::optional<std::uint64_t> cgroup_tasks_left(const std::vector<std::string>& folders) noexcept {
  std::optional<std::uint64_t> left;
  try {
    for (const auto& folder : folders) {
      const auto most = read_pids_number(folder + "/pids.max");
      if (!most || *most == kNoTaskLimit) continue;
      const auto now = read_pids_number(folder + "/pids.current");
      if (!now) continue;
      const std::uint64_t here = *now < *most ? *most - *now : 0;
      left = left ? std::min(*left, here) : here;
    }
  } catch (...) {
    // Out of memory for a path: what was read so far stands.
  }
  return left;
}

std::optional<std::uint64_t> cgroup_tasks_left(const char* cgroup_file, const CgroupMounts& mounts) noexcept {
  if (mounts.pids.empty() && mounts.unified.empty()) return std::nullopt;
  try {
    return cgroup_tasks_left(pids_cgroup_folders(read_text(cgroup_file), mounts));
  } catch (...) {
    return std::nullopt;  // out of memory: no cgroup limit is known
  }
}

std::optional<TaskStatus> task_status(std::string_view status) {
  std::optional<std::uint64_t> uid, threads;
  Lines lines(status);
  std::string_view line;
  while (lines.next(line)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (key == "Uid") {
      // real, effective, saved, file system
      uid = number<std::uint64_t>(value.substr(0, value.find_first_of(" \t")));
    } else if (key == "Threads") {
      threads = number<std::uint64_t>(value);
    }
  }
  if (!uid || !threads) return std::nullopt;
  return TaskStatus{*uid, *threads};
}

bool spared_from_nproc(std::string_view status) {
  Lines lines(status);
  std::string_view line;
  while (lines.next(line)) {
    if (line.substr(0, 7) != "CapEff:") continue;
    const auto caps = number<std::uint64_t>(trim(line.substr(7)), 16);
    if (!caps) return false;
    constexpr std::uint64_t kSysAdmin = std::uint64_t{1} << 21;
    constexpr std::uint64_t kSysResource = std::uint64_t{1} << 24;
    return (*caps & (kSysAdmin | kSysResource)) != 0;
  }
  return false;
}

std::optional<std::uint64_t> loadavg_tasks(std::string_view loadavg) {
  // "0.52 0.40 0.31 2/389 12345": runnable/all, then the last pid.
  const auto slash = loadavg.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view rest = loadavg.substr(slash + 1);
  return number<std::uint64_t>(rest.substr(0, rest.find_first_of(" \n")));
}

bool identity_uid_map(std::string_view uid_map) {
  Lines lines(uid_map);
  std::string_view line;
  std::vector<std::uint64_t> fields;
  while (lines.next(line)) {
    for (auto f : split(line, ' ')) {
      if (f.empty()) continue;
      const auto n = number<std::uint64_t>(trim(f));
      if (!n) return false;
      fields.push_back(*n);
    }
  }
  return fields.size() == 3 && fields[0] == 0 && fields[1] == 0 && fields[2] == 4294967295u;
}

void set_task_room_check(bool (*check)(std::size_t reserve)) noexcept { g_room_check.store(check); }

bool room_for_tasks(std::size_t reserve) noexcept {
  if (const auto check = g_room_check.load()) return check(reserve);
  try {
    const TaskLimits& limits = g_task_limits.get();
    std::optional<std::uint64_t> left = cgroup_tasks_left("/proc/self/cgroup", limits.mounts);
    if (!left || *left > reserve) {
      if (const auto nproc = nproc_tasks_left(reserve, limits.first_user_namespace))
        left = left ? std::min(*left, *nproc) : *nproc;
    }
    return !left || *left > reserve;
  } catch (...) {
    return true;  // out of memory for the per-process record: no limit is known
  }
}

}  // namespace velto::rt::detail
