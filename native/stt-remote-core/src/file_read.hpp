#pragma once
// Reads of files that callers name (key files, audio files), off the
// runtime's threads.
#include <unistd.h>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "velto/runtime/runtime.hpp"
#include "velto/stt-core/error.hpp"

namespace velto::stt::detail {

// Closes a file descriptor on every way out of a scope, out of memory
// included.
struct ScopedFd {
  explicit ScopedFd(int f) noexcept : fd(f) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// True when a read of `path` may wait for good: it names something other than
// a regular file (a FIFO nobody writes, a terminal, a device). A path that
// cannot be looked up counts as a regular file: its read fails at once.
bool read_may_never_end(const std::string& path) noexcept;

// Runs `read`, a read of the file at `path` in steps (each call reads a part
// and gives the Result once the read is done, an empty optional until then),
// on a thread for blocking calls: on the runtime's threads for file reads
// when `path` names a regular file, and on a thread of its own otherwise,
// since such a read may wait for good (see rt::BlockingWork). When no thread
// can be had for it, or memory runs out, the read fails with the I/O error
// "background task failed: " and the cause. A cancelled caller is resumed at
// once (see rt::run_blocking_steps), and the read stops at its next step.
template <class S>
boost::asio::awaitable<rt::detail::StepValue<S>> read_off_thread(std::string path, S read) {
  using R = rt::detail::StepValue<S>;
  // Copies, not references: a cancelled caller's frame may be gone before the
  // read ends. (Named function objects: GCC 12 mishandles lambda temporaries
  // inside a co_await expression.) The first step looks the path up: a read
  // of anything but a regular file is moved to a thread of its own (an
  // engaged optional holding none), before anything is read.
  auto read_if_regular = [path, read, looked_up = false]() mutable -> std::optional<std::optional<R>> {
    std::optional<std::optional<R>> out;
    if (!std::exchange(looked_up, true) && read_may_never_end(path)) {
      out.emplace();
      return out;
    }
    if (std::optional<R> done = read()) out.emplace(std::move(done));
    return out;
  };
  std::optional<SttError> failure;
  try {
    std::optional<R> done = co_await rt::run_blocking_steps(std::move(read_if_regular));
    if (done) co_return std::move(*done);
    co_return co_await rt::run_blocking_steps(std::move(read), rt::BlockingWork::may_never_end);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(std::current_exception())) throw;  // the caller gave up
    failure = SttError::background_task_failed(e);
  }
  co_return std::unexpected(std::move(*failure));
}

}  // namespace velto::stt::detail
