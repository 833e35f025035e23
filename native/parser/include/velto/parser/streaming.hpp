#pragma once
// Partial JSON: the best value that a JSON text cut off at some point gives,
// repairing the end where containers are still open.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velto/json/json.hpp"

namespace velto::parser {

// Reads the trimmed text as one JSON value; failing that, the text up to the
// end of its last complete top-level array or object; failing that, the text
// with one "}" per open object and then one "]" per open array appended.
// Nothing when none of these reads.
std::optional<velto::json::Value> try_parse_partial(std::string_view text);

namespace detail {

// A strict JSON grammar automaton fed one byte at a time. It refuses exactly
// what the JSON reader refuses because of the grammar or the nesting limit;
// what the reader refuses for other reasons (numbers out of range, unpaired
// surrogate escapes, malformed UTF-8) it lets through, so its verdicts are
// "cannot read" or "may read".
class GrammarState {
 public:
  void feed(unsigned char c) noexcept;
  bool failed() const noexcept { return mode_ == Mode::Failed; }
  // The text so far may read as one complete value.
  bool complete() const noexcept;
  // Appending one "}" per open object and then one "]" per open array may
  // give one complete value.
  bool closable() const noexcept;

 private:
  enum class Mode : std::uint8_t {
    Start,        // before the top-level value
    Done,         // after the top-level value: white space only
    ArrayFirst,   // after "["
    ArrayNext,    // after "," in an array
    ArrayAfter,   // after an element
    ObjectFirst,  // after "{"
    ObjectNext,   // after "," in an object
    Colon,        // after a key
    ObjectValue,  // after ":"
    ObjectAfter,  // after a member's value
    String,
    Escape,
    Hex,          // inside \uXXXX, `hex_left_` digits to go
    Minus,        // after a leading "-"
    Zero,         // after a leading "0"
    Int,
    Dot,
    Frac,
    Exp,          // after "e" or "E"
    ExpSign,
    ExpDigits,
    Literal,      // inside true, false or null
    Failed,
  };
  static constexpr std::size_t kMaxDepth = 127;

  bool space(unsigned char c) const noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void value_start(unsigned char c) noexcept;
  void value_end() noexcept;
  void close() noexcept;
  bool number_can_end() const noexcept {
    return mode_ == Mode::Zero || mode_ == Mode::Int || mode_ == Mode::Frac || mode_ == Mode::ExpDigits;
  }
  bool in_object() const noexcept { return !stack_.empty() && stack_.back() == '{'; }

  Mode mode_ = Mode::Start;
  bool key_ = false;  // the open string is an object key
  std::uint8_t hex_left_ = 0;
  const char* literal_ = nullptr;  // the rest of the open literal
  std::vector<char> stack_;       // open containers, outermost first
  std::size_t objects_ = 0;
  std::size_t arrays_over_objects_ = 0;  // open arrays with an object below them
};

// The byte scan: depths, string state and the last complete top-level
// container.
struct ContainerScan {
  std::int64_t braces = 0;
  std::int64_t brackets = 0;
  bool in_string = false;
  bool escaped = false;
  std::optional<std::size_t> last_complete;  // end of the last complete container
  bool last_complete_reads = false;          // the text up to it may read

  // True when this byte completes a top-level container (both depths back
  // at zero after a closer).
  bool feed(unsigned char c) noexcept;
};

}  // namespace detail

// The incremental form of try_parse_partial over a growing text: each append
// scans only the new bytes (plus any white space at the end that they turn
// into inner text), and the JSON reader runs only on a reading that the scan
// found possible. Its results equal try_parse_partial(text()) at every step.
class PartialJson {
 public:
  void append(std::string_view chunk);
  std::optional<velto::json::Value> value() const;
  const std::string& text() const noexcept { return buffer_; }

 private:
  struct State {
    detail::GrammarState grammar;
    detail::ContainerScan scan;
  };
  void consume(State& state, std::size_t from, std::size_t to) const;
  std::optional<velto::json::Value> evaluate(const State& state, std::size_t begin, std::size_t end) const;

  std::string buffer_;
  // Trimmed text so far: buffer_[begin_, end_); begin_ is npos until a byte
  // that is not white space arrives. Bytes [end_, settled_) are white space,
  // and bytes after settled_ are the unfinished start of a character that
  // may still turn out to be white space.
  std::size_t begin_ = std::string::npos;
  std::size_t end_ = 0;
  std::size_t settled_ = 0;
  State state_;  // over buffer_[begin_, end_)
};

}  // namespace velto::parser
