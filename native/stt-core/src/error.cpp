/*
 * Builds the errors that need formatting and renders each kind as its message: a fixed prefix,
 * then the text, the status or the wait in milliseconds.
 */
#include "velto/stt-core/error.hpp"

#include <new>

namespace velto::stt {

SttError SttError::io(const std::error_code& error) {
  // to_string then prefixes "io: ", giving "io: No such file or directory (os error 2)" for code
  // 2.
  return io(error.message() + " (os error " + std::to_string(error.value()) + ")");
}

SttError SttError::background_task_failed(const std::exception& cause) {
  // An allocation failure is reported as "out of memory" whatever its what() says; a derived type
  // such as bad_array_new_length counts too.
  const bool no_memory = dynamic_cast<const std::bad_alloc*>(&cause) != nullptr;
  return io(std::string("background task failed: ") + (no_memory ? "out of memory" : cause.what()));
}

std::string SttError::to_string() const {
  switch (kind_) {
    case Kind::decode: return "audio decode failed: " + text_;
    case Kind::unsupported_format: return "unsupported audio format: " + text_;
    case Kind::backend_rejected:
      return "backend rejected request (" + std::to_string(status()) + "): " + text_;
    case Kind::transport: return "transport error: " + text_;
    case Kind::authentication: return "authentication failed";
    case Kind::rate_limited:
      return "rate limited; retry after " + std::to_string(number_) + " ms";
    case Kind::unsupported: return "capability not supported by backend: " + text_;
    case Kind::model_load: return "model load failed: " + text_;
    case Kind::io: return "io: " + text_;
    case Kind::serialization: return "serialization: " + text_;
    case Kind::internal: return "internal: " + text_;
  }
  return "internal: " + text_;
}

}  // namespace velto::stt
