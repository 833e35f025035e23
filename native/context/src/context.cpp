/*
 * Packs fragments into a token budget. When the summed estimates fit, every fragment is kept.
 * Otherwise fragments are ordered by descending priority with a counting sort, admitted greedily
 * while the running total stays within the limit, and emitted in input order. join concatenates
 * the kept texts after reserving the exact output size.
 */
#include "velto/context/context.hpp"

#include <array>

namespace velto::context {

std::string RenderedContext::join(std::string_view sep) const {
  std::size_t size = 0;
  for (const auto& f : fragments) size += f.text().size();
  // n fragments need n - 1 separators; the emptiness guard avoids the unsigned wrap of 0 - 1.
  if (!fragments.empty()) size += sep.size() * (fragments.size() - 1);
  std::string out;
  out.reserve(size);
  bool first = true;
  for (const auto& f : fragments) {
    if (!first) out.append(sep);
    first = false;
    out.append(f.text());
  }
  return out;
}

std::expected<RenderedContext, agents_core::AgentError> ContextAssembler::assemble(
    std::vector<ContextFragment> fragments, agents_core::TokenBudget& budget) {
  const std::uint64_t limit = budget.remaining;
  std::uint64_t sum = 0;
  // Summed in 64 bits, so several estimates near the u32 maximum cannot wrap.
  for (const auto& f : fragments) sum += f.estimated_tokens();

  RenderedContext out;
  if (sum <= limit) {
    out.fragments = std::move(fragments);
    out.total_tokens = static_cast<std::uint32_t>(sum);  // sum <= remaining, a u32
  } else {
    // Priorities are one byte, so a counting sort gives the stable order
    // (highest priority first, input position among equals) in linear time.
    std::array<std::uint32_t, 257> start{};
    // Bucket b = 255 - priority, so higher priorities sort first. Counts go one slot ahead, so the
    // prefix sums turn start[b] into bucket b's first position. For example, priorities 5, 9, 5
    // count into slots 251 and 247; afterwards bucket 246 (priority 9) starts at 0 and bucket 250
    // (priority 5) at 1.
    for (const auto& f : fragments) ++start[255 - f.priority() + 1];
    for (std::size_t p = 1; p < start.size(); ++p) start[p] += start[p - 1];
    std::vector<std::uint32_t> order(fragments.size());
    for (std::uint32_t i = 0; i < fragments.size(); ++i) {
      // Incrementing the bucket's start places equal priorities in input order, which keeps the
      // sort stable.
      order[start[255 - fragments[i].priority()]++] = i;
    }
    std::vector<bool> kept(fragments.size(), false);
    std::uint64_t running = 0;
    std::size_t count = 0;
    for (std::uint32_t i : order) {
      const std::uint64_t next = running + fragments[i].estimated_tokens();
      // A fragment that does not fit is skipped rather than ending the loop, because later,
      // smaller ones may still fit.
      if (next <= limit) {
        running = next;
        kept[i] = true;
        ++count;
      }
    }
    out.fragments.reserve(count);
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      if (kept[i]) out.fragments.push_back(std::move(fragments[i]));
    }
    out.total_tokens = static_cast<std::uint32_t>(running);
  }
  // Cannot underflow, because total_tokens never exceeds limit, which equals remaining.
  budget.remaining -= out.total_tokens;
  return out;
}

}  // namespace velto::context
