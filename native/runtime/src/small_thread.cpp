#include "small_thread.hpp"

#include "velto/runtime/detail/task_room.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>

namespace velto::rt::detail {

namespace {

// The address space this process may still map, when RLIMIT_AS bounds it.
std::optional<std::size_t> address_space_left() noexcept {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  // /proc/self/statm: the first field is the size of the address space, in pages.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::size_t pages = 0;
  const auto [end, ec] = std::from_chars(text, text + n, pages);
  if (ec != std::errc()) return std::nullopt;
  const std::size_t used = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return used >= limit.rlim_cur ? 0 : static_cast<std::size_t>(limit.rlim_cur) - used;
}

constexpr std::size_t kStack = std::size_t{512} << 10;

}  // namespace

bool room_for_thread(ThreadRoom room) noexcept {
  if (const auto left = address_space_left(); left && *left < room.bytes + kStack) return false;
  // With no reserve the start itself is the check: pthread_create fails
  // when the limit has no room left.
  return room.tasks == 0 || room_for_tasks(room.tasks);
}

int start_small_thread(std::move_only_function<void()> run, ThreadRoom room) noexcept {
  if (const auto left = address_space_left(); left && *left < room.bytes + kStack) return ENOMEM;
  if (room.tasks > 0 && !room_for_tasks(room.tasks)) return EAGAIN;
  return start_small_thread(std::move(run));
}

int start_small_thread(std::move_only_function<void()> run) noexcept {
  using Run = std::move_only_function<void()>;
  Run* fn = nullptr;
  try {
    fn = new Run(std::move(run));
  } catch (...) {
    return ENOMEM;
  }
  pthread_attr_t attr;
  int error = pthread_attr_init(&attr);
  if (error == 0) {
    pthread_attr_setstacksize(&attr, kStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The new thread starts with the mask in force here.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    error = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          std::unique_ptr<Run> f(static_cast<Run*>(p));
          (*f)();
          return nullptr;
        },
        fn);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
  }
  if (error != 0) delete fn;
  return error;
}

}  // namespace velto::rt::detail
