#pragma once
// API keys: held as references (inline text, an environment variable or a key
// file) and resolved into wiping text only when a request needs them.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "velto/stt-core/call_env.hpp"
#include "velto/stt-core/error.hpp"

namespace velto::stt {

// Text that overwrites its bytes with zeros when it is destroyed, assigned
// over or moved from. Used for resolved keys and the header values made from
// them. Build it at its final size (appending may reallocate and leave the
// old buffer unwiped).
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) noexcept : text_(std::move(text)) {}
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  // `prefix` followed by `secret`, e.g. "Bearer " and a key.
  static SecretText concat(std::string_view prefix, std::string_view secret);

  std::string_view view() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }
  // Zeroes every byte (including what a short-string buffer held) and empties the text.
  void wipe() noexcept;

 private:
  std::string text_;
};

// How an API key is held. A plain value: copied with the configuration that
// carries it, never replaced by the resolved key.
struct SecretRef {
  enum class Kind { inline_key, env, file };
  Kind kind = Kind::env;
  std::string text;  // the key, the variable's name or the key file's path

  static SecretRef inline_key(std::string key) { return {Kind::inline_key, std::move(key)}; }
  static SecretRef env(std::string name) { return {Kind::env, std::move(name)}; }
  static SecretRef file(std::string path) { return {Kind::file, std::move(path)}; }

  // The key text: inline text unchanged; the variable's value as `env`
  // holds it (unset or not UTF-8 fails); the first line of the key file,
  // read now, that is not empty after trimming white space, trimmed. Every
  // failure is SttError::Authentication, without its cause.
  Result<SecretText> resolve(const CallEnv& env) const;
  // resolve() with the environment read now.
  Result<SecretText> resolve() const { return resolve(read_environment()); }

  // What a call using this key reads of the environment, read now: the
  // proxy variables, and the key's variable when it names one. libcurl's
  // global set-up reads the environment as well: the process's first call
  // does it here (see set_up_http_library), so that no thread of the
  // runtime does it later.
  CallEnv read_environment() const;

  friend bool operator==(const SecretRef&, const SecretRef&) = default;
};

// SecretRef::resolve for a call on the runtime, with what the call read of
// the environment where it started: a key file is read with
// `rt::run_blocking`, on a thread for blocking calls (a file that never
// answers, a FIFO nobody writes say, holds up that read and its thread alone,
// never the caller's thread, the connections it serves or other reads);
// inline keys and variables are resolved at once. Cancelling the caller
// gives up the wait at once (the read, once it ends, wipes what it read).
boost::asio::awaitable<Result<SecretText>> resolve_key(SecretRef ref, CallEnv env);

// An API-key argument: "env:NAME" names a variable, "file:PATH" a key file,
// any other text is the key itself.
SecretRef secret_ref_from(std::string_view argument);

}  // namespace velto::stt
