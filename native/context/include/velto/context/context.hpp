// Context assembly: packing prompt fragments into a token budget.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "velto/core/budget.hpp"
#include "velto/core/error.hpp"

namespace velto::context {

// One piece of prompt context. The source label is immutable and shared by
// every copy of a fragment: copying a fragment copies its text, not its source.
class ContextFragment {
 public:
  ContextFragment(std::shared_ptr<const std::string> source, std::uint8_t priority,
                  std::uint32_t estimated_tokens, std::string text) noexcept
      : source_(std::move(source)), priority_(priority), estimated_tokens_(estimated_tokens),
        text_(std::move(text)) {}
  ContextFragment(std::string source, std::uint8_t priority, std::uint32_t estimated_tokens,
                  std::string text)
      : ContextFragment(std::make_shared<const std::string>(std::move(source)), priority,
                        estimated_tokens, std::move(text)) {}

  const std::string& source() const noexcept { return *source_; }
  // The shared source text itself (copies of a fragment hand out the same one).
  const std::shared_ptr<const std::string>& shared_source() const noexcept { return source_; }
  std::uint8_t priority() const noexcept { return priority_; }
  std::uint32_t estimated_tokens() const noexcept { return estimated_tokens_; }
  const std::string& text() const noexcept { return text_; }

 private:
  std::shared_ptr<const std::string> source_;
  std::uint8_t priority_;
  std::uint32_t estimated_tokens_;
  std::string text_;
};

// The kept fragments in input order and the tokens charged for them.
struct RenderedContext {
  std::vector<ContextFragment> fragments;
  std::uint32_t total_tokens = 0;

  // The fragments' texts with `sep` between each two consecutive ones.
  std::string join(std::string_view sep) const;
};

class ContextAssembler {
 public:
  // Keeps every fragment when all fit into `budget.remaining`; otherwise
  // keeps, highest priority first (input order among equals), each fragment
  // that still fits, skipping those that do not. The kept fragments come back
  // in input order and their total is taken from `budget.remaining`
  // (`reserved` is never touched). Never fails: what does not fit is left out.
  static std::expected<RenderedContext, agents_core::AgentError> assemble(
      std::vector<ContextFragment> fragments, agents_core::TokenBudget& budget);
};

}  // namespace velto::context
