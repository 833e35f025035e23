#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

boost::asio::awaitable<Result<SharedBytes>> read_audio_file(std::filesystem::path path) {
  std::string name = path.native();
  // A named function object: GCC 12 mishandles lambda temporaries inside a
  // co_await expression.
  auto read = [path = std::move(path)]() -> Result<SharedBytes> {
    const detail::ScopedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int fd = file.fd;
    if (fd < 0) return std::unexpected(SttError::io(std::error_code(errno, std::system_category())));
    try {
      std::vector<std::uint8_t> data;
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) data.reserve(static_cast<std::size_t>(st.st_size));
      std::uint8_t buffer[65536];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(SttError::io(std::error_code(errno, std::system_category())));
        }
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
      }
      return SharedBytes(std::move(data));
    } catch (const std::exception& e) {
      return std::unexpected(SttError::background_task_failed(e));
    }
  };
  Result<SharedBytes> bytes = co_await detail::read_off_thread(std::move(name), std::move(read));
  co_return bytes;
}

bool detail::read_may_never_end(const std::string& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

}  // namespace velto::stt
