#pragma once

#include <cstddef>
#include <string>

namespace velto::json {

// A failure to read or write JSON text. Positions count from 1; a line of 0
// means the error has no position (writing errors, or errors raised before
// any text was looked at).
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}", or the bare message when
  // line is 0.
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace velto::json
