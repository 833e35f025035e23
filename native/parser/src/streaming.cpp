/*
 * Recovers a JSON value from text that may stop mid-stream, in two forms: try_parse_partial scans
 * the whole text on each call, while PartialJson keeps a ContainerScan and a GrammarState fed from
 * chunks as they arrive. Both try the trimmed text, then the prefix up to the last point where
 * every brace and bracket had closed, then the text with the missing '}' and ']' appended.
 * ContainerScan only counts depth outside strings. GrammarState follows the JSON grammar, so
 * PartialJson can tell which of those reads may succeed before calling the reader. value() works
 * on a copy and leaves the kept state to append.
 */
#include "velto/parser/streaming.hpp"

#include <algorithm>

#include "velto/parser/text.hpp"

namespace velto::parser {

using velto::json::Value;

namespace {

std::optional<Value> read(std::string_view text) {
  auto value = velto::json::parse(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// All '}' come before all ']', so the result is valid only when every open array encloses every
// open object: [{"a": 1 becomes [{"a": 1}], but {"a": [1 would become {"a": [1}]. Negative counts,
// left by stray closers, add nothing.
std::string repaired(std::string_view text, std::int64_t braces, std::int64_t brackets) {
  std::string out(text);
  out.append(static_cast<std::size_t>(std::max<std::int64_t>(braces, 0)), '}');
  out.append(static_cast<std::size_t>(std::max<std::int64_t>(brackets, 0)), ']');
  return out;
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Example: {"a": 1} word fails as a whole, the scan marks 8 bytes, and {"a": 1} reads; in [1, 2 no
// container ever closes, so the repair [1, 2] is read.
std::optional<Value> try_parse_partial(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  if (auto v = read(t)) return v;

  detail::ContainerScan scan;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (scan.feed(static_cast<unsigned char>(t[i]))) scan.last_complete = i + 1;
  }
  if (scan.last_complete) {
    if (auto v = read(t.substr(0, *scan.last_complete))) return v;
  }
  return read(repaired(t, scan.braces, scan.brackets));
}

namespace detail {

// Returns true when a closer brings both counts to zero. Brackets inside strings are ignored, and
// an escaped quote does not end a string. A stray closer leaves a count below zero, so a later
// balanced object never marks: ] {"a": 1} gives no mark.
bool ContainerScan::feed(unsigned char c) noexcept {
  if (in_string) {
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = false;
    }
    return false;
  }
  switch (c) {
    case '"': in_string = true; return false;
    case '{': ++braces; return false;
    case '[': ++brackets; return false;
    case '}': --braces; return braces == 0 && brackets == 0;
    case ']': --brackets; return braces == 0 && brackets == 0;
    default: return false;
  }
}

void GrammarState::value_end() noexcept {
  if (stack_.empty()) {
    mode_ = Mode::Done;
  } else {
    mode_ = stack_.back() == '{' ? Mode::ObjectAfter : Mode::ArrayAfter;
  }
}

void GrammarState::close() noexcept {
  const char top = stack_.back();
  stack_.pop_back();
  if (top == '{') --objects_;
  if (top == 'A') --arrays_over_objects_;
  value_end();
}

void GrammarState::value_start(unsigned char c) noexcept {
  switch (c) {
    case '{':
    case '[':
      // The check runs before the push, so the stack never grows past kMaxDepth; deeper text fails
      // instead.
      if (stack_.size() == kMaxDepth) {
        mode_ = Mode::Failed;
        return;
      }
      if (c == '{') {
        stack_.push_back('{');
        ++objects_;
        mode_ = Mode::ObjectFirst;
      } else {
        // 'A' marks an array with an object below it: closing it after the
        // objects above cannot be repaired.
        stack_.push_back(objects_ ? 'A' : '[');
        if (objects_) ++arrays_over_objects_;
        mode_ = Mode::ArrayFirst;
      }
      return;
    case '"': key_ = false; mode_ = Mode::String; return;
    case '-': mode_ = Mode::Minus; return;
    case '0': mode_ = Mode::Zero; return;
    case 't': literal_ = "rue"; mode_ = Mode::Literal; return;
    case 'f': literal_ = "alse"; mode_ = Mode::Literal; return;
    case 'n': literal_ = "ull"; mode_ = Mode::Literal; return;
    default: mode_ = is_digit(c) ? Mode::Int : Mode::Failed; return;
  }
}

void GrammarState::feed(unsigned char c) noexcept {
  switch (mode_) {
    case Mode::Failed: return;
    case Mode::Start:
    case Mode::ArrayNext:
    case Mode::ObjectValue:
      if (!space(c)) value_start(c);
      return;
    case Mode::ArrayFirst:
      if (space(c)) return;
      if (c == ']') return close();
      return value_start(c);
    case Mode::Done:
      if (!space(c)) mode_ = Mode::Failed;
      return;
    case Mode::ArrayAfter:
      if (space(c)) return;
      if (c == ',') mode_ = Mode::ArrayNext;
      else if (c == ']') close();
      else mode_ = Mode::Failed;
      return;
    case Mode::ObjectFirst:
    case Mode::ObjectNext:
      if (space(c)) return;
      if (c == '"') {
        key_ = true;
        mode_ = Mode::String;
      } else if (c == '}' && mode_ == Mode::ObjectFirst) {
        close();
      } else {
        mode_ = Mode::Failed;
      }
      return;
    case Mode::Colon:
      if (space(c)) return;
      mode_ = c == ':' ? Mode::ObjectValue : Mode::Failed;
      return;
    case Mode::ObjectAfter:
      if (space(c)) return;
      if (c == ',') mode_ = Mode::ObjectNext;
      else if (c == '}') close();
      else mode_ = Mode::Failed;
      return;
    case Mode::String:
      if (c == '"') {
        if (key_) {
          key_ = false;
          mode_ = Mode::Colon;
        } else {
          value_end();
        }
      } else if (c == '\\') {
        mode_ = Mode::Escape;
      } else if (c < 0x20) {
        mode_ = Mode::Failed;
      }
      return;
    case Mode::Escape:
      switch (c) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          mode_ = Mode::String;
          return;
        case 'u':
          hex_left_ = 4;
          mode_ = Mode::Hex;
          return;
        default: mode_ = Mode::Failed; return;
      }
    case Mode::Hex:
      if (!is_hex(c)) mode_ = Mode::Failed;
      else if (--hex_left_ == 0) mode_ = Mode::String;
      return;
    case Mode::Minus:
      if (c == '0') mode_ = Mode::Zero;
      else mode_ = is_digit(c) ? Mode::Int : Mode::Failed;
      return;
    case Mode::Zero:
    case Mode::Int:
      if (is_digit(c)) {
        if (mode_ == Mode::Zero) mode_ = Mode::Failed;  // one leading zero only
        return;
      }
      if (c == '.') {
        mode_ = Mode::Dot;
        return;
      }
      [[fallthrough]];
    case Mode::Frac:
    case Mode::ExpDigits:
      if (is_digit(c)) return;
      if ((c == 'e' || c == 'E') && mode_ != Mode::ExpDigits) {
        mode_ = Mode::Exp;
        return;
      }
      // The number ends here; the byte belongs to what follows it.
      value_end();
      // value_end leaves Done, ObjectAfter or ArrayAfter, none of which come back here, so this
      // recurses once: in [12] the ']' ends the number and then closes the array.
      return feed(c);
    case Mode::Dot:
      mode_ = is_digit(c) ? Mode::Frac : Mode::Failed;
      return;
    case Mode::Exp:
      if (c == '+' || c == '-') mode_ = Mode::ExpSign;
      else mode_ = is_digit(c) ? Mode::ExpDigits : Mode::Failed;
      return;
    case Mode::ExpSign:
      mode_ = is_digit(c) ? Mode::ExpDigits : Mode::Failed;
      return;
    case Mode::Literal:
      if (c != static_cast<unsigned char>(*literal_)) {
        mode_ = Mode::Failed;
      } else if (*++literal_ == '\0') {
        value_end();
      }
      return;
  }
}

// A top-level number never reaches Done until a byte after it arrives, so "4" alone must count
// through number_can_end.
bool GrammarState::complete() const noexcept {
  return mode_ == Mode::Done || (stack_.empty() && number_can_end());
}

// True when the text stops right after an opener, a whole element or a number, where appending
// closers gives valid JSON. False inside a string, after a comma, key or colon, and while any 'A'
// entry is open: [1, 2 closes, but [1, 2, and {"a": [1 do not.
bool GrammarState::closable() const noexcept {
  if (stack_.empty() || arrays_over_objects_ != 0) return false;
  switch (mode_) {
    case Mode::ArrayFirst:
    case Mode::ArrayAfter:
    case Mode::ObjectFirst:
    case Mode::ObjectAfter: return true;
    default: return number_can_end();
  }
}

}  // namespace detail

// last_complete_reads records whether the grammar accepted the text when the scan balanced, so
// evaluate can skip a read that would fail. In {"a": 1} {"b": 2} the mark at 8 reads; the final
// mark does not, because the second { already failed the grammar.
void PartialJson::consume(State& state, std::size_t from, std::size_t to) const {
  for (std::size_t i = from; i < to; ++i) {
    const auto c = static_cast<unsigned char>(buffer_[i]);
    state.grammar.feed(c);
    if (state.scan.feed(c)) {
      state.scan.last_complete = i + 1;
      state.scan.last_complete_reads = state.grammar.complete();
    }
  }
}

void PartialJson::append(std::string_view chunk) {
  buffer_ += chunk;
  std::size_t p = settled_;
  while (p < buffer_.size()) {
    if (const std::size_t n = space_at(buffer_, p)) {
      p += n;
      continue;
    }
    if (space_prefix_at(buffer_, p)) break;  // more bytes may make it white space
    // begin_ is the first non-space byte and end_ the byte after the last one consumed. Trailing
    // white space stays outside [begin_, end_) until a later byte pulls it in, which matches trim
    // in try_parse_partial.
    if (begin_ == std::string::npos) begin_ = end_ = p;
    // White space before this byte is inside the text now.
    consume(state_, end_, p + 1);
    end_ = ++p;
  }
  // settled_ stops before a tail that may still become multi-byte white space, so the next append
  // looks at it again.
  settled_ = p;
}

std::optional<Value> PartialJson::value() const {
  if (settled_ < buffer_.size()) {
    // The unfinished character at the end counts as text until it is known.
    State state = state_;
    // The copy leaves state_ alone, so the next append can still settle those bytes as white space
    // or as text.
    const std::size_t begin = begin_ == std::string::npos ? settled_ : begin_;
    consume(state, begin_ == std::string::npos ? settled_ : end_, buffer_.size());
    return evaluate(state, begin, buffer_.size());
  }
  if (begin_ == std::string::npos) return std::nullopt;
  return evaluate(state_, begin_, end_);
}

std::optional<Value> PartialJson::evaluate(const State& state, std::size_t begin, std::size_t end) const {
  const std::string_view t(buffer_.data() + begin, end - begin);
  if (t.empty()) return std::nullopt;
  // Reads are tried only where the grammar state allows success; the differential tests compare
  // every outcome with try_parse_partial.
  if (state.grammar.complete()) {
    if (auto v = read(t)) return v;
  }
  if (state.scan.last_complete && state.scan.last_complete_reads) {
    if (auto v = read(std::string_view(buffer_.data() + begin, *state.scan.last_complete - begin))) return v;
  }
  if (state.grammar.closable()) return read(repaired(t, state.scan.braces, state.scan.brackets));
  return std::nullopt;
}

}  // namespace velto::parser
