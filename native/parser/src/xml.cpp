// XmlParser: the scan moves forward through the text, and each opening tag's
// content runs to the first matching closing text after it. The closing
// texts are indexed in one pass, so a reply full of unclosed tags costs
// near-linear time instead of one search to the end per tag.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "velto/parser/basic.hpp"
#include "velto/parser/text.hpp"

namespace velto::parser {
namespace {

// Polynomial hashes modulo 2^61 - 1 of every prefix, so that the hash of any
// slice costs O(1). The base is random per process: crafted texts cannot aim
// at collisions, and a collision would only cost a comparison anyway.
class SliceHashes {
 public:
  explicit SliceHashes(std::string_view text) : prefix_(text.size() + 1), power_(text.size() + 1) {
    prefix_[0] = 0;
    power_[0] = 1;
    const std::uint64_t base = this->base();
    for (std::size_t i = 0; i < text.size(); ++i) {
      prefix_[i + 1] = add(mul(prefix_[i], base), static_cast<unsigned char>(text[i]) + 1);
      power_[i + 1] = mul(power_[i], base);
    }
  }
  // Hash of text[begin, end).
  std::uint64_t slice(std::size_t begin, std::size_t end) const {
    return add(prefix_[end], kMod - mul(prefix_[begin], power_[end - begin]));
  }

 private:
  static constexpr std::uint64_t kMod = (std::uint64_t{1} << 61) - 1;
  static std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    std::uint64_t r = static_cast<std::uint64_t>(p & kMod) + static_cast<std::uint64_t>(p >> 61);
    if (r >= kMod) r -= kMod;
    return r;
  }
  static std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = a + b;
    if (r >= kMod) r -= kMod;
    return r;
  }
  static std::uint64_t base() { return kBase; }

  // Drawn as the library loads: no thread is ever inside a first draw when
  // the process forks.
  static inline const std::uint64_t kBase = [] {
    std::random_device rd;
    const std::uint64_t x = (std::uint64_t{rd()} << 32) ^ rd();
    return 1000 + x % (kMod - 2000);
  }();

  std::vector<std::uint64_t> prefix_;
  std::vector<std::uint64_t> power_;
};

// Every "</name>" of the text: the name's length and hash, and where the
// closing text starts. A "</" starts at most one closing text, whose name
// runs to the first ">" after it.
struct Closing {
  std::size_t length;
  std::uint64_t hash;
  std::size_t at;
  auto key() const { return std::pair(length, hash); }
  friend bool operator<(const Closing& a, const Closing& b) {
    return std::tie(a.length, a.hash, a.at) < std::tie(b.length, b.hash, b.at);
  }
};

class ClosingIndex {
 public:
  explicit ClosingIndex(std::string_view text) : text_(text), hashes_(text) {
    std::size_t gt = 0;  // the first '>' at or after the position looked at
    for (std::size_t i = text.find("</"); i != std::string_view::npos; i = text.find("</", i + 1)) {
      if (gt != std::string_view::npos && gt < i + 2) gt = text.find('>', i + 2);
      if (gt == std::string_view::npos) break;
      all_.push_back({gt - (i + 2), hashes_.slice(i + 2, gt), i});
    }
    std::sort(all_.begin(), all_.end());
  }

  // Where the first "</" + text[begin, end) + ">" at or after `from` starts.
  std::size_t find(std::size_t begin, std::size_t end, std::size_t from) const {
    const std::size_t length = end - begin;
    const Closing probe{length, hashes_.slice(begin, end), from};
    const std::string_view name = text_.substr(begin, length);
    for (auto it = std::lower_bound(all_.begin(), all_.end(), probe);
         it != all_.end() && it->key() == probe.key(); ++it) {
      if (text_.substr(it->at + 2, length) == name) return it->at;
    }
    return std::string_view::npos;
  }

 private:
  std::string_view text_;
  SliceHashes hashes_;
  std::vector<Closing> all_;
};

}  // namespace

std::expected<Value, AgentError> XmlParser::parse(std::string_view text) const {
  Value out = Value::object();
  std::optional<ClosingIndex> index;
  std::size_t pos = 0;
  while (true) {
    const std::size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) break;
    const std::size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    const std::string_view tag = text.substr(lt + 1, gt - lt - 1);
    if (!tag.empty() && tag.front() == '/') {
      pos = gt + 1;
      continue;
    }
    if (!index) index.emplace(text);
    const std::size_t close = index->find(lt + 1, gt, gt + 1);
    if (close == std::string_view::npos) {
      pos = gt + 1;
      continue;
    }
    out[std::string(tag)] = std::string(trim(text.substr(gt + 1, close - gt - 1)));
    pos = close + tag.size() + 3;
  }
  if (out.empty()) return std::unexpected(AgentError::tool_invocation("xml parse: no tags found"));
  return out;
}

std::string XmlParser::format_instructions() const {
  return "Wrap each field in matching XML tags, e.g. <name>Alice</name>.";
}

}  // namespace velto::parser
