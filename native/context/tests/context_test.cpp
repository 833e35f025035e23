/*
 * Tests assembly: everything fitting keeps input order and drains only remaining; priority
 * ordering with ties in input order; skipping of oversized fragments; zero-token and empty inputs;
 * 64-bit summing of huge estimates; sources shared across copies; and join separators.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velto/context/context.hpp"

namespace velto::context {
namespace {

ContextFragment frag(std::string text, std::uint8_t priority, std::uint32_t tokens) {
  return ContextFragment("src-" + text, priority, tokens, text);
}

std::vector<std::string> texts(const RenderedContext& r) {
  std::vector<std::string> out;
  for (const auto& f : r.fragments) out.push_back(f.text());
  return out;
}

// Assembly never fails, so any error counts as a test failure.
RenderedContext run(std::vector<ContextFragment> fs, agents_core::TokenBudget& b) {
  auto r = ContextAssembler::assemble(std::move(fs), b);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

TEST(Assemble, EverythingFitsKeepsInputOrder) {
  agents_core::TokenBudget b{9, 4};
  auto r = run({frag("a", 0, 3), frag("b", 9, 4), frag("c", 1, 2)}, b);
  EXPECT_EQ(texts(r), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(r.total_tokens, 9u);
  EXPECT_EQ(b.remaining, 0u);
  EXPECT_EQ(b.reserved, 4u);
}

TEST(Assemble, HighestPriorityFirstThenInputOrder) {
  agents_core::TokenBudget b{9, 0};
  // The sum of 14 exceeds 9. B (priority 9, 6 tokens) and then C (priority 5, 3 tokens) reach
  // exactly 9, and A's 5 no longer fits.
  auto r = run({frag("A", 1, 5), frag("B", 9, 6), frag("C", 5, 3)}, b);
  EXPECT_EQ(texts(r), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(r.total_tokens, 9u);
  EXPECT_EQ(b.remaining, 0u);

  agents_core::TokenBudget b2{9, 0};
  // A and B tie at priority 5, so A goes first in input order and takes 8. B's 2 would reach 10
  // and is skipped, and C's 1 completes the 9.
  auto r2 = run({frag("A", 5, 8), frag("B", 5, 2), frag("C", 1, 1)}, b2);
  EXPECT_EQ(texts(r2), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(b2.remaining, 0u);
}

TEST(Assemble, NothingFitsLeavesBudget) {
  agents_core::TokenBudget b{5, 1};
  // big alone exceeds 5, while zero costs nothing and is kept, so the budget stays at 5.
  auto r = run({frag("big", 3, 6), frag("zero", 0, 0)}, b);
  EXPECT_EQ(texts(r), (std::vector<std::string>{"zero"}));
  EXPECT_EQ(r.total_tokens, 0u);
  EXPECT_EQ(b.remaining, 5u);
  agents_core::TokenBudget empty{7, 0};
  EXPECT_TRUE(run({}, empty).fragments.empty());
  EXPECT_EQ(empty.remaining, 7u);
}

TEST(Assemble, SumBeyondThirtyTwoBitsDoesNotWrap) {
  agents_core::TokenBudget b{10, 0};
  // The sum exceeds 32 bits; in 64 bits it is over 10, so x and y are each skipped and z's 10
  // fills the budget.
  auto r = run({frag("x", 1, 0xFFFFFFFFu), frag("y", 1, 0xFFFFFFFFu), frag("z", 0, 10)}, b);
  EXPECT_EQ(texts(r), (std::vector<std::string>{"z"}));
  EXPECT_EQ(b.remaining, 0u);
  agents_core::TokenBudget full{0xFFFFFFFFu, 0};
  // The sum is 2^32, one over the limit. y (priority 2) goes first and takes 1, after which x no
  // longer fits.
  auto r2 = run({frag("x", 1, 0xFFFFFFFFu), frag("y", 2, 1)}, full);
  EXPECT_EQ(texts(r2), (std::vector<std::string>{"y"}));
  EXPECT_EQ(full.remaining, 0xFFFFFFFEu);
}

TEST(Fragment, CopiesShareTheSource) {
  ContextFragment a("origin", 2, 3, "text");
  ContextFragment b = a;
  EXPECT_EQ(a.shared_source().get(), b.shared_source().get());
  // The text is copied into its own buffer, unlike the shared source.
  EXPECT_NE(a.text().data(), b.text().data());
}

TEST(Join, Separators) {
  RenderedContext r;
  EXPECT_EQ(r.join("--"), "");
  r.fragments = {frag("a", 0, 0), frag("b", 0, 0)};
  EXPECT_EQ(r.join("\n\n"), "a\n\nb");
  EXPECT_EQ(r.join(""), "ab");
}

}  // namespace
}  // namespace velto::context
