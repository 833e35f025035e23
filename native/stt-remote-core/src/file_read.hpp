#pragma once
// Reads of files that callers name (key files, audio files), off the
// runtime's threads.
#include <unistd.h>

#include <cstdint>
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

// What a look-up of a path tells of a read of it.
struct ReadOutlook {
  // It names something other than a regular file (a FIFO nobody writes, a
  // terminal, a device): its read may wait for good.
  bool may_never_end = false;
  // A regular file larger than one step of a read (kReadStep).
  bool large = false;
  // The file's size, when it is a regular file.
  std::uint64_t size = 0;
};

// The most that one step of a read of a large file reads.
inline constexpr std::size_t kReadStep = std::size_t{1} << 20;

// Looks `path` up. A path that cannot be looked up counts as a small regular
// file: its read fails at once.
ReadOutlook look_up_read(const std::string& path) noexcept;

// A read in steps of a file that is regular as far as its look-up tells: the
// first step looks the path up and ends the job with an engaged optional
// holding none when the read may never end (it is then moved to a thread of
// its own, before anything is read); the later steps run `read`.
template <class S>
class RegularFileRead {
 public:
  using R = rt::detail::StepValue<S>;

  RegularFileRead(std::string path, S read) : path_(std::move(path)), read_(std::move(read)) {}

  std::optional<std::optional<R>> operator()() {
    std::optional<std::optional<R>> out;
    if (!looked_up_) {
      looked_up_ = true;
      const ReadOutlook outlook = look_up_read(path_);
      if (outlook.may_never_end) out.emplace();
      large_ = outlook.large;
      size_ = outlook.size;
      return out;
    }
    if (std::optional<R> done = read_()) out.emplace(std::move(done));
    return out;
  }

  // A large file waits behind short reads (see rt::BlockingJob::large).
  bool large() const noexcept { return large_; }
  // The bytes a large file's read holds by its end.
  std::uint64_t size() const noexcept { return size_; }

 private:
  std::string path_;
  S read_;
  bool looked_up_ = false;
  bool large_ = false;
  std::uint64_t size_ = 0;
};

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
  // inside a co_await expression.)
  RegularFileRead<S> read_if_regular(std::move(path), read);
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
