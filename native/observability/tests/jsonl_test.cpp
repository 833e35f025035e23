// The run-node line writer and the batched JSON-lines walk, checked against
// a plain writer built on the generic JSON helpers and against the walk of
// JsonlTracer::flush, on random runs.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "velto/json/json.hpp"
#include "velto/observability/bus.hpp"
#include "velto/observability/run_tree.hpp"
#include "velto/observability/tracer.hpp"

namespace velto::observability {
namespace {

using namespace agents_core;
using velto::json::write_string;
using velto_infer_core::tokens::FinishReason;

// The line written member by member with the generic string writer and the
// envelope's own JSON writer.
std::string plain_run_node(const RunNode& node) {
  // Key order and null handling here fix the exact bytes that write_run_node and write_run_node_at
  // must match. An absent optional is written as null, never as a missing key, and every array is
  // written even when empty.
  std::string out = "{\"run_id\":";
  write_string(out, node.run_id.value());
  out += ",\"parent_run_id\":";
  if (node.parent_run_id) {
    write_string(out, node.parent_run_id->value());
  } else {
    out += "null";
  }
  out += ",\"kind\":\"";
  out += json_name(node.kind);
  out += "\",\"name\":";
  write_string(out, node.name);
  // std::to_string gives the plain signed decimal, so the int64 minimum is the widest case at
  // twenty characters, "-" and nineteen digits.
  out += ",\"started_at_ms\":" + std::to_string(node.started_at_ms);
  out += ",\"ended_at_ms\":" + (node.ended_at_ms ? std::to_string(*node.ended_at_ms) : std::string("null"));
  out += ",\"tags\":[";
  for (std::size_t i = 0; i < node.tags.size(); ++i) {
    if (i) out += ',';
    write_string(out, node.tags[i]);
  }
  out += "],\"events\":[";
  for (std::size_t i = 0; i < node.events.size(); ++i) {
    if (i) out += ',';
    write_json(out, node.events[i]);
  }
  out += "],\"children\":[";
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    if (i) out += ',';
    write_string(out, node.children[i].value());
  }
  out += "],\"error\":";
  if (node.error) {
    write_string(out, *node.error);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

class Random {
 public:
  explicit Random(unsigned seed) : rng_(seed) {}

  // Draws evenly from 0 to n - 1, so callers must pass n of at least one.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 1; }
  template <class T>
  T number() {
    // Edges and random values alike.
    switch (below(4)) {
      // Each of the four cases comes up one time in four, so the minimum, the maximum and zero
      // turn up often instead of almost never.
      case 0: return std::numeric_limits<T>::min();
      case 1: return std::numeric_limits<T>::max();
      case 2: return T(0);
      // The full 64-bit draw is narrowed by the cast. For int64 the top half of the range wraps to
      // negative values, and for uint32 only the low 32 bits are kept.
      default: return static_cast<T>(std::uniform_int_distribution<std::uint64_t>()(rng_));
    }
  }
  // Plain ASCII mostly, with quotes, backslashes, every control character,
  // DEL, and two- to four-byte UTF-8 characters mixed in.
  std::string text() {
    static const std::vector<std::string> fragments = {"a", "run-7", " ", "\"", "\\", "/", "\x7f", "é", "€", "𝄞",
                                                    "\xc3\xa9"};
    std::string s;
    // Up to eleven pieces, and zero pieces is possible, so empty strings are covered too.
    const std::size_t n = below(12);
    for (std::size_t i = 0; i < n; ++i) {
      if (below(5) == 0) {
        // One piece in five is a raw byte from 0x00 to 0x1f, NUL included; appending it as a char
        // keeps it inside the std::string.
        s += static_cast<char>(below(0x20));
      } else {
        s += fragments[below(fragments.size())];
      }
    }
    // One text in eight gets a run of 40 to 239 'x' bytes to stretch the line well past short
    // fields.
    if (below(8) == 0) s += std::string(40 + below(200), 'x');
    return s;
  }
  std::optional<std::string> maybe_text() { return coin() ? std::optional<std::string>(text()) : std::nullopt; }
  std::vector<std::string> texts() {
    std::vector<std::string> v(below(4));
    for (auto& s : v) s = text();
    return v;
  }

  Event event() {
    // Seven cases, one for each Event alternative, chosen evenly.
    switch (below(7)) {
      case 0: return StrategyResolved{text(), maybe_text(), number<std::uint64_t>(), number<std::uint32_t>()};
      case 1: return ToolInvoked{text(), number<std::uint64_t>(), number<std::uint64_t>(), coin()};
      case 2: return ToolCallStreamed{text(), text(), number<std::uint64_t>(), number<std::uint32_t>()};
      case 3: {
        AgentTurn e{text(), number<std::uint32_t>(), number<std::uint32_t>(), number<std::uint32_t>(),
                    number<std::uint32_t>(), std::nullopt, number<std::uint64_t>()};
        // Half the turns carry one of the first five FinishReason values; the rest keep the null
        // finish reason.
        if (coin()) e.finish_reason = static_cast<FinishReason>(below(5));
        return e;
      }
      case 4: return WorkflowStep{text(), text(), text(), number<std::uint64_t>(), coin()};
      case 5: return HarnessIteration{text(), number<std::uint64_t>(), text(), number<std::uint32_t>()};
      default: return Backpressure{text(), number<std::uint32_t>(), number<std::uint32_t>()};
    }
  }
  std::optional<RunId> maybe_id() { return coin() ? std::optional<RunId>(RunId(text())) : std::nullopt; }
  EventEnvelope envelope() {
    return EventEnvelope{number<std::int64_t>(), maybe_text(), maybe_id(), maybe_id(), texts(), event()};
  }
  RunNode node() {
    // The kind is cast from 0 to 8, covering the nine RunKind values that json_name names.
    RunNode n{RunId(text()), maybe_id(), static_cast<RunKind>(below(9)), text(), number<std::int64_t>(),
              std::nullopt, texts(), {}, {}, maybe_text()};
    // Half the nodes get an end time, so both null and the integer edges are written for
    // ended_at_ms.
    if (coin()) n.ended_at_ms = number<std::int64_t>();
    n.events.resize(below(5));
    for (auto& e : n.events) e = envelope();
    n.children.resize(below(4), RunId(""));
    for (auto& c : n.children) c = RunId(text());
    return n;
  }

 private:
  std::mt19937_64 rng_;
};

// True for the empty string as well, since the loop then finds no byte at or above 0x80.
bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

TEST(JsonlWriter, MatchesThePlainWriterOnRandomRuns) {
  // A fixed seed makes any failing node reproducible from run to run.
  Random random(20261212);
  for (int i = 0; i < 3000; ++i) {
    const RunNode node = random.node();
    const std::string expected = plain_run_node(node);

    // The leading "prefix" checks that write_run_node appends to the string rather than replacing
    // it.
    std::string line = "prefix";
    write_run_node(line, node);
    ASSERT_EQ(line, "prefix" + expected);

    // The direct writer stays within its bound and tells ASCII lines apart.
    const std::size_t bound = run_node_bound(node);
    // Sixteen guard bytes past the bound are compared at the end, so any write beyond the bound
    // shows up even when the returned end pointer looks right.
    std::string buffer(bound + 16, '#');
    bool ascii = false;
    char* end = write_run_node_at(buffer.data(), node, ascii);
    ASSERT_LE(static_cast<std::size_t>(end - buffer.data()), bound);
    ASSERT_EQ(std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data())), expected);
    ASSERT_EQ(buffer.substr(bound), std::string(16, '#'));
    ASSERT_EQ(ascii, is_ascii(expected));
  }
}

TEST(JsonlWriter, BoundHoldsForFullyEscapedWidestFields) {
  // Every string byte escaped as \u00XX and every number at its widest.
  const std::string ctl(50, '\x01');
  // Each 0x01 byte escapes to six output bytes, so every string field grows sixfold. The AgentTurn
  // counters are all-ones and the timestamps the int64 minimum, which puts each number at its
  // widest.
  EventEnvelope e{std::numeric_limits<std::int64_t>::min(), ctl, RunId(ctl), RunId(ctl), {ctl, ctl},
                  AgentTurn{ctl, ~0u, ~0u, ~0u, ~0u, FinishReason::ContentFilter, ~std::uint64_t{0}}};
  RunNode node{RunId(ctl), RunId(ctl), RunKind::Retriever, ctl, std::numeric_limits<std::int64_t>::min(),
               std::numeric_limits<std::int64_t>::min(), {ctl}, {e, e}, {RunId(ctl)}, ctl};
  bool ascii = false;
  std::string buffer(run_node_bound(node), '\0');
  char* end = write_run_node_at(buffer.data(), node, ascii);
  EXPECT_EQ(std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data())), plain_run_node(node));
  // The escapes are all ASCII, so the line counts as ASCII even though every input byte was a
  // control character.
  EXPECT_TRUE(ascii);
}

// A forest of random shape: runs with and without parents, missing parents
// (placeholders), repeated envelopes, self parents and cycles.
void random_forest(RunTreeBuilder& builder, Random& random, int envelopes) {
  std::vector<std::string> ids;
  // Every seventh id, nine of the sixty, carries a non-ASCII letter and a quote, so run ids and
  // child lists need escaping.
  for (int i = 0; i < 60; ++i) ids.push_back("run-" + std::to_string(i) + (i % 7 == 0 ? "é\"" : ""));
  for (int i = 0; i < envelopes; ++i) {
    EventEnvelope e = random.envelope();
    e.run_id = RunId(ids[random.below(ids.size())]);
    // The parent comes from the same pool as the run, so a run can name itself or an ancestor as
    // parent; one envelope in three has no parent.
    e.parent_run_id = random.below(3) == 0 ? std::nullopt : std::optional<RunId>(RunId(ids[random.below(ids.size())]));
    builder.ingest(e);
  }
}

std::vector<std::string> batch_lines(const JsonlBatch& batch) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < batch.size(); ++i) out.emplace_back(batch[i].text());
  return out;
}

TEST(JsonlWriter, BatchedWalkMatchesTheTracerWithAndWithoutDrains) {
  Random random(7);
  for (int round = 0; round < 20; ++round) {
    RunTreeBuilder builder;
    random_forest(builder, random, 40 + 30 * round);
    // The tracer's own flush, run to completion on a private io_context, is the reference every
    // batched walk must match.
    const std::vector<std::string> expected = jsonl_lines(builder);

    JsonlBatch whole;
    render_jsonl(builder, whole);
    EXPECT_EQ(batch_lines(whole), expected);

    // Drained after every line, after a few kilobytes, and never.
    for (std::size_t drain_bytes : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 30}) {
      std::vector<std::string> got;
      int drains = 0;
      JsonlBatch batch;
      render_jsonl(
          builder, batch,
          [&](const JsonlBatch& full) {
            ++drains;
            // A drain only fires once the batch holds at least the threshold.
            EXPECT_GE(full.bytes(), drain_bytes);
            for (auto& line : batch_lines(full)) got.push_back(std::move(line));
          },
          drain_bytes);
      // Lines added after the last drain stay in the batch and come last in order.
      for (auto& line : batch_lines(batch)) got.push_back(std::move(line));
      EXPECT_EQ(got, expected) << "drain_bytes " << drain_bytes;
      if (drain_bytes == 1) EXPECT_EQ(static_cast<std::size_t>(drains), expected.size());
    }
  }
}

TEST(JsonlWriter, LinesLargerThanABlockStayWhole) {
  RunTreeBuilder builder;
  // Three mebibytes; the run's name is "backpressure:" plus this path, so the first line is longer
  // than big itself.
  const std::string big(3 << 20, 'z');
  builder.ingest(EventEnvelope{1, std::nullopt, RunId("a"), std::nullopt, {}, Backpressure{big, 0, 0}});
  builder.ingest(EventEnvelope{2, std::nullopt, RunId("b"), std::nullopt, {}, Backpressure{"/x", 0, 0}});
  JsonlBatch batch;
  render_jsonl(builder, batch);
  EXPECT_EQ(batch_lines(batch), jsonl_lines(builder));
  ASSERT_EQ(batch.size(), 2u);
  // Run a is seen first and has no parent, so its line comes first among the roots.
  EXPECT_GT(batch[0].size, big.size());
}

// Enough runs to grow the run index many times, ids of every length around
// the hash's eight-byte steps, looked up in an order unlike insertion.
TEST(RunIndex, FindsEveryRunAfterGrowing) {
  RunTreeBuilder builder;
  std::vector<std::string> ids;
  // Lengths run from one byte ("0") to twenty-two (eighteen 'k' and four digits), so every
  // remainder modulo eight occurs.
  for (int i = 0; i < 5000; ++i) ids.push_back(std::string(static_cast<std::size_t>(i % 19), 'k') + std::to_string(i));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::optional<RunId> parent;
    // Each group of five hangs under its first id, for example ids 5 to 9 under ids[5]. That gives
    // 1000 roots, each with four children.
    if (i % 5) parent = RunId(ids[i - i % 5]);
    builder.ingest(EventEnvelope{static_cast<std::int64_t>(i), std::nullopt, RunId(ids[i]), parent, {},
                                 ToolInvoked{ids[i], 0, 0, true}});
  }
  // Lookups run newest-first, unlike the insertion order.
  for (std::size_t i = ids.size(); i-- > 0;) {
    auto node = builder.get(RunId(ids[i]));
    ASSERT_TRUE(node) << ids[i];
    // A run's name comes from its first envelope, here "tool:" plus the ToolInvoked id.
    EXPECT_EQ(node->name, "tool:" + ids[i]);
    EXPECT_EQ(node->started_at_ms, static_cast<std::int64_t>(i));
    EXPECT_EQ(node->children.size(), i % 5 ? 0u : 4u);
  }
  // Neither "k" nor the empty id was ever ingested: every id ends in the decimal digits of its
  // index.
  EXPECT_FALSE(builder.get(RunId("k")));
  EXPECT_FALSE(builder.get(RunId("")));
  std::set<std::string> seen;
  for (const auto& node : builder.snapshot()) EXPECT_TRUE(seen.insert(node.run_id.value()).second);
  EXPECT_EQ(seen.size(), ids.size());
  EXPECT_EQ(builder.roots().size(), ids.size() / 5);
}

// Batched walks, drained often, while other threads ingest: every line is
// whole JSON, and the final walk matches the tracer's. Run under
// ThreadSanitizer.
TEST(JsonlWriter, BatchedWalkWhileIngesting) {
  EventBus bus;
  auto builder = std::make_shared<RunTreeBuilder>();
  RunTreeBuilder::attach(builder, bus);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    // Each thread reuses 50 run names twelve times. Run j hangs under run j / 2, so run 0 is the
    // only root, and a parent is always emitted before its children.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 600; ++i) {
        const std::string run = "r" + std::to_string(t) + "-" + std::to_string(i % 50);
        std::optional<RunId> parent;
        if (i % 50) parent = RunId("r" + std::to_string(t) + "-" + std::to_string((i % 50) / 2));
        // Backpressure envelopes do not end a run, so ended_at_ms stays null while the envelope
        // lists keep growing.
        bus.emit_run(Backpressure{"/a", 0, 0}, RunId(run), parent);
      }
    });
  }
  std::thread reader([&] {
    while (!stop.load()) {
      JsonlBatch batch;
      render_jsonl(
          *builder, batch,
          [](const JsonlBatch& full) {
            // Every drained line must parse while writers are still appending envelopes to the
            // same runs.
            for (std::size_t i = 0; i < full.size(); ++i) ASSERT_TRUE(velto::json::parse(full[i].text()));
          },
          2048);
    }
  });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  JsonlBatch batch;
  render_jsonl(*builder, batch);
  EXPECT_EQ(batch_lines(batch), jsonl_lines(*builder));
  // Three threads with fifty names each give 150 runs, all reachable from the three roots and each
  // written once.
  EXPECT_EQ(batch.size(), 150u);
}

}  // namespace
}  // namespace velto::observability
