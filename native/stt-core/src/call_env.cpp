#include "velto/stt-core/call_env.hpp"

#include <string.h>

#include <array>
#include <cstdlib>

namespace velto::stt {

// Values may hold an API key: wiped when the last call holding them ends.
struct CallEnv::Values {
  std::vector<std::pair<std::string, std::string>> set;

  Values() = default;
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;
  ~Values() {
    for (auto& [name, value] : set) {
      value.resize(value.capacity());
      explicit_bzero(value.data(), value.size());
    }
  }
};

namespace {

constexpr std::array<std::string_view, 9> kRouteNames = {
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
    "ALL_PROXY",  "no_proxy",   "NO_PROXY",    "REQUEST_METHOD",
};

}  // namespace

CallEnv CallEnv::capture(std::span<const std::string_view> extra) {
  auto values = std::make_shared<Values>();
  auto read = [&](std::string_view name) {
    // A name holding '=' would match the tail of another variable's entry
    // ("A=B" finds "A=B=value"); one holding NUL would be cut short.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return;
    for (const auto& [known, value] : values->set)
      if (known == name) return;
    std::string key(name);
    if (const char* value = std::getenv(key.c_str())) values->set.emplace_back(std::move(key), value);
  };
  for (std::string_view name : kRouteNames) read(name);
  for (std::string_view name : extra) read(name);
  CallEnv env;
  env.values_ = std::move(values);
  return env;
}

const char* CallEnv::get(std::string_view name) const noexcept {
  if (!values_) return nullptr;
  for (const auto& [known, value] : values_->set)
    if (known == name) return value.c_str();
  return nullptr;
}

}  // namespace velto::stt
