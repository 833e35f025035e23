#pragma once
// The one error of every speech operation.
#include "velto/json/error.hpp"

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace velto::stt {

class SttError {
 public:
  enum class Kind {
    decode,              // "audio decode failed: {}"
    unsupported_format,  // "unsupported audio format: {}"
    backend_rejected,    // "backend rejected request ({status}): {body}"
    transport,           // "transport error: {}"
    authentication,      // "authentication failed"
    rate_limited,        // "rate limited; retry after {} ms"
    unsupported,         // "capability not supported by backend: {}"
    model_load,          // "model load failed: {}"
    io,                  // "io: {}"
    serialization,       // "serialization: {}"
    internal,            // "internal: {}"
  };

  static SttError decode(std::string text) { return {Kind::decode, std::move(text)}; }
  static SttError unsupported_format(std::string text) {
    return {Kind::unsupported_format, std::move(text)};
  }
  static SttError backend_rejected(std::uint16_t status, std::string body) {
    return {Kind::backend_rejected, std::move(body), status};
  }
  static SttError transport(std::string text) { return {Kind::transport, std::move(text)}; }
  static SttError authentication() { return {Kind::authentication, {}}; }
  static SttError rate_limited(std::uint64_t retry_after_ms) {
    return {Kind::rate_limited, {}, retry_after_ms};
  }
  // `capability` is a fixed name such as "streaming_push".
  static SttError unsupported(std::string_view capability) {
    return {Kind::unsupported, std::string(capability)};
  }
  static SttError model_load(std::string text) { return {Kind::model_load, std::move(text)}; }
  // An operating-system error: its text and code, e.g.
  // "No such file or directory (os error 2)".
  static SttError io(const std::error_code& error);
  static SttError io(std::string text) { return {Kind::io, std::move(text)}; }
  // The I/O error of a task for blocking work that could not run or failed
  // (no thread could be started for it, memory ran out): "background task
  // failed: " and the cause.
  static SttError background_task_failed(const std::exception& cause);
  static SttError serialization(const json::Error& error) {
    return {Kind::serialization, error.to_string()};
  }
  static SttError internal(std::string text) { return {Kind::internal, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The text payload (the body of a rejection); empty for the kinds without one.
  const std::string& text() const { return text_; }
  std::uint16_t status() const { return static_cast<std::uint16_t>(number_); }
  std::uint64_t retry_after_ms() const { return number_; }

  std::string to_string() const;

  friend bool operator==(const SttError&, const SttError&) = default;

 private:
  SttError(Kind kind, std::string text, std::uint64_t number = 0)
      : kind_(kind), text_(std::move(text)), number_(number) {}

  Kind kind_;
  std::string text_;
  std::uint64_t number_;
};

template <class T>
using Result = std::expected<T, SttError>;

}  // namespace velto::stt
