#pragma once
// What a call reads of the process environment: the proxy variables,
// REQUEST_METHOD and the variable an API key names, read once where the call
// starts and carried with it, so that every attempt of the call uses the same
// values and no thread of the runtime reads the environment while calls run.
// (Another thread's setenv may move the environment while getenv walks it: a
// Python program writing os.environ does that under its interpreter lock, so
// the bindings read it while they hold the lock.)
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::stt {

class CallEnv {
 public:
  // Nothing set.
  CallEnv() = default;

  // The proxy variables (http_proxy, HTTP_PROXY, https_proxy, HTTPS_PROXY,
  // all_proxy, ALL_PROXY, no_proxy, NO_PROXY) and REQUEST_METHOD, and the
  // variables named in `extra`, read now. The caller makes sure that no
  // other thread changes the environment meanwhile.
  static CallEnv capture(std::span<const std::string_view> extra = {});
  static CallEnv capture(std::string_view extra) { return capture(std::span<const std::string_view>(&extra, 1)); }

  // The value `name` had (possibly empty), or nullptr when it was unset or
  // not read.
  const char* get(std::string_view name) const noexcept;

 private:
  struct Values;
  std::shared_ptr<const Values> values_;
};

}  // namespace velto::stt
