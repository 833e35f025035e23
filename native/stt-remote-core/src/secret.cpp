#include "velto/stt-remote-core/secret.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "velto/runtime/runtime.hpp"

#include "file_read.hpp"
#include "text.hpp"
#include "velto/stt-remote-core/http.hpp"
#include "velto/json/utf8.hpp"

namespace velto::stt {
namespace {

// A key file is a line of text: anything longer than this is not one (and a
// file that never ends, /dev/zero say, must not fill the memory).
constexpr std::size_t kMaxKeyFileBytes = std::size_t{1} << 20;

// Reads a whole regular file into wiping text; nullopt on any failure,
// including a file longer than kMaxKeyFileBytes.
std::optional<SecretText> read_key_file(const std::string& path) {
  const detail::ScopedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = file.fd;
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<SecretText> out;
  if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
    std::string buffer;
    // Room for the whole file up front, so the buffer never moves (and never
    // leaves an unwiped copy behind). Files that grow are read in steps.
    buffer.resize(std::min(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), kMaxKeyFileBytes) + 1);
    std::size_t used = 0;
    bool ok = true;
    for (;;) {
      if (used == buffer.size()) {
        if (used > kMaxKeyFileBytes) {
          ok = false;
          break;
        }
        SecretText old(std::move(buffer));
        buffer.resize(std::min(old.view().size() * 2, kMaxKeyFileBytes + 1));
        buffer.replace(0, old.view().size(), old.view());
      }
      const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    explicit_bzero(buffer.data() + used, buffer.size() - used);
    buffer.resize(used);
    SecretText text(std::move(buffer));
    if (ok) out = std::move(text);
  }
  return out;
}

}  // namespace

CallEnv SecretRef::read_environment() const {
  set_up_http_library();
  return CallEnv::capture(kind == Kind::env ? std::string_view(text) : "");
}

SecretText SecretText::concat(std::string_view prefix, std::string_view secret) {
  std::string text;
  text.reserve(prefix.size() + secret.size());
  text.append(prefix);
  text.append(secret);
  return SecretText(std::move(text));
}

void SecretText::wipe() noexcept {
  // Growing to the capacity zero-fills the spare bytes too (a moved-from short
  // string keeps its old characters there).
  text_.resize(text_.capacity());
  explicit_bzero(text_.data(), text_.size());
  text_.clear();
}

Result<SecretText> SecretRef::resolve(const CallEnv& env) const {
  switch (kind) {
    case Kind::inline_key:
      return SecretText::concat({}, text);
    case Kind::env: {
      // A name holding '=' would match the tail of another variable's entry
      // ("A=B" finds "A=B=value"); one holding NUL would be cut short.
      if (text.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
        return std::unexpected(SttError::authentication());
      }
      const char* value = env.get(text);
      if (value == nullptr) {
        return std::unexpected(SttError::authentication());
      }
      const std::string_view view(value);
      if (!json::valid_utf8(view)) return std::unexpected(SttError::authentication());
      return SecretText::concat({}, view);
    }
    case Kind::file: {
      if (text.find('\0') != std::string::npos) return std::unexpected(SttError::authentication());
      auto content = read_key_file(text);
      if (!content || !json::valid_utf8(content->view())) {
        return std::unexpected(SttError::authentication());
      }
      std::string_view rest = content->view();
      while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = detail::trim_unicode_space(line);
        if (!line.empty()) return SecretText::concat({}, line);
      }
      return std::unexpected(SttError::authentication());
    }
  }
  return std::unexpected(SttError::authentication());
}

boost::asio::awaitable<Result<SecretText>> resolve_key(SecretRef ref, CallEnv env) {
  if (ref.kind != SecretRef::Kind::file) co_return ref.resolve(env);
  // A named function object: GCC 12 mishandles lambda temporaries inside a
  // co_await expression.
  std::string path = ref.text;
  auto read = [r = std::move(ref)] { return std::optional<Result<SecretText>>(r.resolve(CallEnv{})); };
  Result<SecretText> key = co_await detail::read_off_thread(std::move(path), std::move(read));
  co_return key;
}

SecretRef secret_ref_from(std::string_view argument) {
  if (argument.starts_with("env:")) return SecretRef::env(std::string(argument.substr(4)));
  if (argument.starts_with("file:")) return SecretRef::file(std::string(argument.substr(5)));
  return SecretRef::inline_key(std::string(argument));
}

}  // namespace velto::stt
