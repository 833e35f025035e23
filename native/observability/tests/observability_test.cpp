/*
 * Exercises the observability pipeline: EventBus hands each envelope to its subscribers,
 * RunTreeBuilder folds envelopes into a forest of RunNode records keyed by run id, and the tracer
 * functions render that forest as JSON lines, console lines and per-run records. The env helper
 * builds envelopes directly, so most tests feed the builder without a bus. The tests fix the
 * builder's rules: the first event sets a node's name and kind, unseen parents become
 * placeholders, a parent is set once, tags merge, and cycles leave nodes unreachable from any
 * root. The last test runs ingest and rendering on several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "velto/observability/bus.hpp"
#include "velto/observability/run_tree.hpp"
#include "velto/observability/tracer.hpp"

namespace velto::observability {
namespace {

using namespace agents_core;

// Defaults give a Backpressure event, which leaves the run open, and timestamp 100; the
// correlation id slot is always left empty.
EventEnvelope env(std::string run, std::optional<std::string> parent = std::nullopt, Event event = Backpressure{"/a", 0, 0},
                  std::vector<std::string> tags = {}, std::int64_t ts = 100) {
  std::optional<RunId> p;
  if (parent) p = RunId(*parent);
  return EventEnvelope{ts, std::nullopt, RunId(std::move(run)), std::move(p), std::move(tags), std::move(event)};
}

// Flattens nodes to their id strings so a whole roots() result compares against one vector
// literal.
std::vector<std::string> names_of(const std::vector<RunNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.run_id.value());
  return out;
}

std::vector<std::string> ids(const std::vector<RunId>& v) {
  std::vector<std::string> out;
  for (const auto& id : v) out.push_back(id.value());
  return out;
}

// Plain emit yields an envelope with no run id ("a0") and emit_run one with an id ("a1"); both
// subscribers see each envelope in subscription order.
TEST(EventBus, DeliversInSubscriptionOrderWithFreshEnvelope) {
  EventBus bus;
  std::vector<std::string> seen;
  bus.subscribe([&](const EventEnvelope& e) { seen.push_back("a" + std::to_string(e.run_id.has_value())); });
  bus.subscribe([&](const EventEnvelope& e) { seen.push_back("b"); });
  bus.emit(ToolInvoked{"t", 1, 2, true});
  bus.emit_run(Backpressure{"/python", 0, 0}, RunId("r"), std::nullopt);
  EXPECT_EQ(seen, (std::vector<std::string>{"a0", "b", "a1", "b"}));
}

// On its first call only, the subscriber adds two more subscribers and emits from inside delivery;
// calls == 2 shows the nested emit reaches it, the count 3 is the original, the empty lambda and
// the builder, and the builder sees "inner" from the nested emit.
TEST(EventBus, SubscriberMayEmitAndSubscribeOnItsOwnBus) {
  EventBus bus;
  int depth = 0, calls = 0;
  auto builder = std::make_shared<RunTreeBuilder>();
  bus.subscribe([&](const EventEnvelope&) {
    ++calls;
    if (depth++ == 0) {
      bus.subscribe([](const EventEnvelope&) {});
      RunTreeBuilder::attach(builder, bus);
      bus.emit_run(Backpressure{"/inner", 0, 0}, RunId("inner"), std::nullopt);
    }
  });
  bus.emit(ToolInvoked{"t", 1, 2, true});
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(bus.subscriber_count(), 3u);
  ASSERT_TRUE(builder->get(RunId("inner")));
}

// An envelope with no run id is dropped entirely: no node and no root.
TEST(RunTree, IgnoresEnvelopesWithoutRunId) {
  RunTreeBuilder b;
  EventEnvelope e{1, std::nullopt, std::nullopt, std::nullopt, {}, ToolInvoked{"t", 0, 0, true}};
  b.ingest(e);
  EXPECT_TRUE(b.roots().empty());
  EXPECT_TRUE(b.snapshot().empty());
}

// The first event sets the name from the event's "search" and 3; a later AgentTurn keeps that name
// and kind but still sets ended_at_ms to its timestamp 20 and appends its event.
TEST(RunTree, FirstSightFixesNameAndKind) {
  RunTreeBuilder b;
  b.ingest(env("r", std::nullopt, ToolCallStreamed{"agent", "search", 7, 3}, {}, 10));
  auto n = b.get(RunId("r"));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, "tool-call-stream:search#3");
  EXPECT_EQ(n->kind, RunKind::Tool);
  EXPECT_FALSE(n->ended_at_ms);
  b.ingest(env("r", std::nullopt, AgentTurn{"agent-1", 1, 2, 0, 0, std::nullopt, 5}, {}, 20));
  n = b.get(RunId("r"));
  EXPECT_EQ(n->name, "tool-call-stream:search#3");
  EXPECT_EQ(n->kind, RunKind::Tool);
  EXPECT_EQ(n->ended_at_ms, 20);
  EXPECT_EQ(n->events.size(), 2u);
}

// Each case uses a fresh builder; every variant except Backpressure closes the run on the same
// envelope, and 5000000000 shows the number is printed in full beyond 32 bits.
TEST(RunTree, NamesAndKindsOfEveryVariant) {
  struct Case {
    Event event;
    std::string name;
    RunKind kind;
    bool ends;
  };
  const std::vector<Case> cases{
      {StrategyResolved{"react", std::nullopt, 1, 2}, "strategy:react", RunKind::Chain, true},
      {ToolInvoked{"calc", 1, 2, true}, "tool:calc", RunKind::Tool, true},
      {AgentTurn{"a1", 1, 2, 3, 4, std::nullopt, 5}, "agent:a1", RunKind::Agent, true},
      {WorkflowStep{"wf", "s1", "llm", 3, true}, "step:s1", RunKind::Workflow, true},
      {HarnessIteration{"h", 5000000000ULL, "ok", 3}, "harness:h#5000000000", RunKind::Harness, true},
      {Backpressure{"/x", 1, 2}, "backpressure:/x", RunKind::Other, false},
  };
  for (const auto& c : cases) {
    RunTreeBuilder b;
    b.ingest(env("r", std::nullopt, c.event));
    auto n = b.get(RunId("r"));
    EXPECT_EQ(n->name, c.name);
    EXPECT_EQ(n->kind, c.kind);
    EXPECT_EQ(n->ended_at_ms.has_value(), c.ends) << c.name;
  }
}

// Unseen parent A is created as "(parent)" of kind Other, starting at the child's timestamp 50,
// and is the only root; A's own later event ends it at 70 without renaming it and is the only
// event A holds.
TEST(RunTree, PlaceholderParentKeepsItsNameAndStart) {
  RunTreeBuilder b;
  b.ingest(env("B", "A", ToolInvoked{"t", 0, 0, true}, {}, 50));
  EXPECT_EQ(names_of(b.roots()), (std::vector<std::string>{"A"}));
  auto a = b.get(RunId("A"));
  EXPECT_EQ(a->name, "(parent)");
  EXPECT_EQ(a->kind, RunKind::Other);
  EXPECT_EQ(a->started_at_ms, 50);
  EXPECT_EQ(ids(a->children), (std::vector<std::string>{"B"}));
  b.ingest(env("A", std::nullopt, AgentTurn{"x", 0, 0, 0, 0, std::nullopt, 0}, {}, 70));
  a = b.get(RunId("A"));
  EXPECT_EQ(a->name, "(parent)");
  EXPECT_EQ(a->kind, RunKind::Other);
  EXPECT_EQ(a->ended_at_ms, 70);
  EXPECT_EQ(a->events.size(), 1u);
}

// X starts as a root; the first parent P wins and takes over as root, a repeated P adds no
// duplicate child, and a later parent C is ignored so node C never exists; all four envelopes
// still land in X's events.
TEST(RunTree, ParentIsSetOnceAndChildrenAreUnique) {
  RunTreeBuilder b;
  b.ingest(env("X"));
  EXPECT_EQ(names_of(b.roots()), (std::vector<std::string>{"X"}));
  b.ingest(env("X", "P"));
  b.ingest(env("X", "P"));
  b.ingest(env("X", "C"));
  auto x = b.get(RunId("X"));
  EXPECT_EQ(x->parent_run_id->value(), "P");
  EXPECT_EQ(x->events.size(), 4u);
  EXPECT_EQ(ids(b.get(RunId("P"))->children), (std::vector<std::string>{"X"}));
  EXPECT_FALSE(b.get(RunId("C")));
  EXPECT_EQ(names_of(b.roots()), (std::vector<std::string>{"P"}));
}

// The first envelope's tags stay as given, duplicates included; later ones add only tags not yet
// present, so y is added once.
TEST(RunTree, TagsKeepFirstEnvelopeThenAddNewOnes) {
  RunTreeBuilder b;
  b.ingest(env("r", std::nullopt, Backpressure{"/a", 0, 0}, {"x", "x"}));
  b.ingest(env("r", std::nullopt, Backpressure{"/a", 0, 0}, {"x", "y", "y"}));
  EXPECT_EQ(b.get(RunId("r"))->tags, (std::vector<std::string>{"x", "x", "y"}));
}

// S parents itself and A and B parent each other, so no node is a root; both renderers start from
// roots and print nothing, while snapshot still holds all three.
TEST(RunTree, SelfParentAndCyclesAreReachedFromNoRoot) {
  RunTreeBuilder b;
  b.ingest(env("S", "S"));
  EXPECT_EQ(ids(b.get(RunId("S"))->children), (std::vector<std::string>{"S"}));
  b.ingest(env("A"));
  b.ingest(env("B", "A"));
  b.ingest(env("A", "B"));
  EXPECT_TRUE(b.roots().empty());
  EXPECT_TRUE(jsonl_lines(b).empty());
  EXPECT_TRUE(console_lines(b).empty());
  EXPECT_EQ(b.snapshot().size(), 3u);
}

// Two attachments are two subscriptions, so each run-bearing envelope is ingested twice; children
// stay unique and the run-less emit adds nothing.
TEST(RunTree, AttachedTwiceRecordsEveryEnvelopeTwice) {
  EventBus bus;
  auto b = std::make_shared<RunTreeBuilder>();
  RunTreeBuilder::attach(b, bus);
  RunTreeBuilder::attach(b, bus);
  bus.emit_run(Backpressure{"/p", 0, 0}, RunId("c"), RunId("p"));
  bus.emit(ToolInvoked{"t", 0, 0, true});
  EXPECT_EQ(b->get(RunId("c"))->events.size(), 2u);
  EXPECT_EQ(ids(b->get(RunId("p"))->children), (std::vector<std::string>{"c"}));
}

// R: [A, B]; A: [A1, A2]; A1: [A3]; B: [B1].
void build_forest(RunTreeBuilder& b) {
  // R keeps the default Backpressure event while each child gets a ToolInvoked named after its
  // run, so rendered names are predictable.
  b.ingest(env("R"));
  for (auto [run, parent] : std::vector<std::pair<const char*, const char*>>{
           {"A", "R"}, {"B", "R"}, {"A1", "A"}, {"A2", "A"}, {"A3", "A1"}, {"B1", "B"}}) {
    b.ingest(env(run, parent, ToolInvoked{run, 0, 0, true}, {}, 100));
  }
}

// Each node is written before its children, but the expected order puts A2 before A1 and A3 after
// A1, as fixed here.
TEST(Tracers, JsonlOrderIsRootThenChildrenThenLaterSiblingsFirst) {
  RunTreeBuilder b;
  build_forest(b);
  std::vector<std::string> order;
  for (const auto& line : jsonl_lines(b)) {
    auto v = velto::json::parse(line);
    ASSERT_TRUE(v) << line;
    order.push_back((*v)["run_id"].get<std::string>());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"R", "A", "A2", "A1", "A3", "B", "B1"}));
}

// Console output is pre-order in insertion order, two spaces of indent per depth; durations are 0
// because start and end share timestamp 100.
TEST(Tracers, ConsoleIsPreOrderWithIndentation) {
  RunTreeBuilder b;
  build_forest(b);
  EXPECT_EQ(console_lines(b), (std::vector<std::string>{
                                  "- backpressure:/a [Other] 0 ms\n",
                                  "  - tool:A [Tool] 0 ms\n",
                                  "    - tool:A1 [Tool] 0 ms\n",
                                  "      - tool:A3 [Tool] 0 ms\n",
                                  "    - tool:A2 [Tool] 0 ms\n",
                                  "  - tool:B [Tool] 0 ms\n",
                                  "    - tool:B1 [Tool] 0 ms\n",
                              }));
}

// Quotes, backslashes, a newline and byte 0x01 pin the escaping; the placeholder shows null parent
// and end with its one child, and the record sorts its keys, maps the workflow kind to run_type
// "chain" and keeps "é" unescaped.
TEST(Tracers, RunNodeAndRecordTexts) {
  RunTreeBuilder b;
  b.ingest(env("c\"1", "p\\", WorkflowStep{"wf", "s\n", "k", 3, true}, {"t\x01"}, 5));
  std::string line;
  write_run_node(line, *b.get(RunId("c\"1")));
  EXPECT_EQ(line,
            R"j({"run_id":"c\"1","parent_run_id":"p\\","kind":"workflow","name":"step:s\n","started_at_ms":5,)j"
            R"j("ended_at_ms":5,"tags":["t\u0001"],"events":[{"timestamp_ms":5,"correlation_id":null,)j"
            R"j("run_id":"c\"1","parent_run_id":"p\\","tags":["t\u0001"],"event":{"kind":"workflow_step",)j"
            R"j("workflow_id":"wf","step_id":"s\n","step_kind":"k","elapsed_ms":3,"ok":true}}],"children":[],"error":null})j");
  std::string placeholder;
  write_run_node(placeholder, *b.get(RunId("p\\")));
  EXPECT_EQ(placeholder,
            R"j({"run_id":"p\\","parent_run_id":null,"kind":"other","name":"(parent)","started_at_ms":5,)j"
            R"j("ended_at_ms":null,"tags":[],"events":[],"children":["c\"1"],"error":null})j");
  std::string record;
  write_langsmith_record(record, *b.get(RunId("c\"1")), "proj é");
  EXPECT_EQ(record, R"j({"end_time_ms":5,"error":null,"id":"c\"1","name":"step:s\n","parent_run_id":"p\\",)j"
                    R"j("project":"proj é","run_type":"chain","start_time_ms":5,"tags":["t\u0001"]})j");
}

TEST(Tracers, NegativeDurationOnTheConsole) {
  RunNode n{RunId("r"), std::nullopt, RunKind::Harness, "h", 100, 40, {}, {}, {}, std::nullopt};
  // Start 100 and end 40 give -60: the duration is end minus start, unclamped, and depth 1 indents
  // two spaces.
  EXPECT_EQ(console_line(n, 1), "  - h [Harness] -60 ms\n");
}

// Ingest on several threads while other threads flush and snapshot: run
// under ThreadSanitizer.
TEST(Concurrency, IngestFlushAndSnapshotTogether) {
  EventBus bus;
  auto b = std::make_shared<RunTreeBuilder>();
  RunTreeBuilder::attach(b, bus);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Three writers emit 400 envelopes each over 40 ids, chaining each id to the previous one, so
  // any interleaving ends with 3 × 40 = 120 nodes.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        std::string run = "r" + std::to_string(t) + "-" + std::to_string(i % 40);
        std::optional<RunId> parent;
        if (i % 40) parent = RunId("r" + std::to_string(t) + "-" + std::to_string(i % 40 - 1));
        bus.emit_run(Backpressure{"/a", 0, 0}, RunId(run), parent);
      }
    });
  }
  std::thread reader([&] {
    while (!stop.load()) {
      (void)jsonl_lines(*b);
      (void)b->snapshot();
      (void)console_lines(*b);
    }
  });
  for (auto& t : threads) t.join();
  // The stop flag is set only after every writer joins, so the reader overlaps the whole write
  // phase.
  stop = true;
  reader.join();
  EXPECT_EQ(b->snapshot().size(), 120u);
  // Each chain hangs from its root r<t>-0, so all 120 nodes are reachable and written.
  EXPECT_EQ(jsonl_lines(*b).size(), 120u);
}

}  // namespace
}  // namespace velto::observability
