#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>
#include <charconv>
#include <system_error>

#include "velto/json/utf8.hpp"
#include "velto/runtime/runtime.hpp"
#include "velto/stt-remote-core/http.hpp"

#include "file_read.hpp"

namespace velto::stt {

std::string multipart_filename_for(const std::optional<std::filesystem::path>& path,
                                   const AudioFormat& format) {
  if (path) {
    // The last normal component, as a path library names it: trailing
    // separators and "." components do not count; "..", a root or nothing
    // gives no name.
    std::string_view s = path->native();
    for (;;) {
      while (!s.empty() && s.back() == '/') s.remove_suffix(1);
      if (s == ".") {
        s = {};
      } else if (s.ends_with("/.")) {
        s.remove_suffix(2);
        continue;
      }
      break;
    }
    const std::size_t slash = s.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (!name.empty() && name != ".." && json::valid_utf8(name)) return std::string(name);
  }
  return "audio." + std::string(extension(format));
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // The longest valid prefix of a sequence is replaced by one U+FFFD.
    const json::Utf8Sequence seq = json::utf8_sequence_at(s, i);
    if (seq.complete) {
      out.append(s.substr(i, seq.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += seq.length;
  }
  return out;
}

std::optional<std::uint64_t> retry_after_secs(const HttpResponse& response) {
  const std::string* value = response.header("retry-after");
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint64_t secs = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return secs;
}

std::uint64_t secs_to_ms_saturating(std::uint64_t secs) {
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(secs, std::uint64_t{1000}, &ms)) return UINT64_MAX;
  return ms;
}

SttError reply_status_error(const HttpResponse& reply, std::string body) {
  if (reply.status == 401 || reply.status == 403) return SttError::authentication();
  if (reply.status == 429) {
    const auto retry_after = retry_after_secs(reply);
    return SttError::rate_limited(retry_after ? secs_to_ms_saturating(*retry_after) : 1000);
  }
  return SttError::backend_rejected(reply.status, std::move(body));
}

namespace {

// A read of an audio file in steps of about kChunk bytes, so that the threads
// for file reads can take up other reads between two of them (see
// rt::run_blocking_steps). Copied before its first step only.
class AudioFileRead {
 public:
  explicit AudioFileRead(std::filesystem::path path) : path_(std::move(path)) {}

  std::optional<Result<SharedBytes>> operator()() {
    try {
      if (!state_) {
        auto state = std::make_shared<State>();
        state->file.fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (state->file.fd < 0) return fail(errno);
        struct stat st {};
        if (::fstat(state->file.fd, &st) == 0 && S_ISREG(st.st_mode)) state->size = static_cast<std::size_t>(st.st_size);
        state->data.reserve(std::min(state->size, kEarly));
        state_ = std::move(state);
      }
      State& s = *state_;
      // The whole size is set aside only once the read has gone past its
      // first steps: a burst of large reads, whose first steps all come
      // first, does not take the address space of every file at once.
      if (s.data.size() >= kEarly && s.data.capacity() < s.size) s.data.reserve(s.size);
      // One read call a step: on a slow mount each may take long, and a
      // step is how long other reads wait. Straight into the room set aside;
      // once that is full (the file's size reached), a small read tells
      // whether the file has grown.
      const std::size_t had = s.data.size();
      const std::size_t room = std::min(s.data.capacity() - had, kChunk);
      if (room == 0) {
        std::uint8_t spill[65536];
        const ssize_t n = read_some(s.file.fd, spill, sizeof spill);
        if (n < 0) return fail(errno);
        if (n == 0) return Result<SharedBytes>(SharedBytes(std::move(s.data)));
        s.data.insert(s.data.end(), spill, spill + n);
        return std::nullopt;
      }
      s.data.resize(had + room);
      const ssize_t n = read_some(s.file.fd, s.data.data() + had, room);
      s.data.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0) return fail(errno);
      if (n == 0) return Result<SharedBytes>(SharedBytes(std::move(s.data)));
      return std::nullopt;
    } catch (const std::exception& e) {
      return Result<SharedBytes>(std::unexpected(SttError::background_task_failed(e)));
    }
  }

 private:
  static constexpr std::size_t kChunk = detail::kReadStep;
  static constexpr std::size_t kEarly = 4 * kChunk;

  struct State {
    detail::ScopedFd file{-1};
    std::size_t size = 0;  // of a regular file, as it was at the start
    std::vector<std::uint8_t> data;
  };

  // One read call, tried again when a signal interrupts it.
  static ssize_t read_some(int fd, void* into, std::size_t size) {
    ssize_t n;
    do {
      n = ::read(fd, into, size);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  static Result<SharedBytes> fail(int error) {
    return std::unexpected(SttError::io(std::error_code(error, std::system_category())));
  }

  std::filesystem::path path_;
  std::shared_ptr<State> state_;
};

}  // namespace

boost::asio::awaitable<Result<SharedBytes>> read_audio_file(std::filesystem::path path) {
  std::string name = path.native();
  // A named function object: GCC 12 mishandles lambda temporaries inside a
  // co_await expression.
  AudioFileRead read(std::move(path));
  Result<SharedBytes> bytes = co_await detail::read_off_thread(std::move(name), std::move(read));
  co_return bytes;
}

detail::ReadOutlook detail::look_up_read(const std::string& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return {.may_never_end = true};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return {.large = size > kReadStep, .size = size};
}

}  // namespace velto::stt
