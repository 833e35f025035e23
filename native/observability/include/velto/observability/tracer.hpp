#pragma once
// Renderings of a run forest: JSON lines of whole run nodes, an indented tree
// on standard output, and run records in the LangSmith form.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velto/core/error.hpp"
#include "velto/observability/run_tree.hpp"

namespace velto::observability {

using Result = std::expected<void, agents_core::AgentError>;

// Where a tracer writes its lines.
class TracerSink {
 public:
  virtual ~TracerSink() = default;
  virtual boost::asio::awaitable<Result> emit(std::string line) = 0;
};

// Collects lines in memory; never fails.
class MemorySink final : public TracerSink {
 public:
  boost::asio::awaitable<Result> emit(std::string line) override;
  void push(std::string line);
  std::vector<std::string> lines() const;
  std::vector<std::string> take_lines();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Renders everything the builder holds now; the builder is not changed.
  // The first failed emit ends the flush with its error.
  virtual boost::asio::awaitable<Result> flush(const RunTreeBuilder& builder) = 0;
};

// One run node per line: each root, then its first-level children in order,
// each followed by a depth-first walk of its descendants that takes later
// siblings first.
class JsonlTracer final : public Tracer {
 public:
  explicit JsonlTracer(std::shared_ptr<TracerSink> sink) : sink_(std::move(sink)) {}
  boost::asio::awaitable<Result> flush(const RunTreeBuilder& builder) override;

 private:
  std::shared_ptr<TracerSink> sink_;
};

// Each root's subtree in pre-order, one "<indent>- <name> [<Kind>] <ms> ms"
// line per run, written whole to file descriptor 1.
class StdoutTracer final : public Tracer {
 public:
  boost::asio::awaitable<Result> flush(const RunTreeBuilder& builder) override;
};

// One record per run of a snapshot, unreachable runs and placeholders
// included, in no particular order.
class LangSmithTracer final : public Tracer {
 public:
  LangSmithTracer(std::shared_ptr<TracerSink> sink, std::string project)
      : sink_(std::move(sink)), project_(std::move(project)) {}
  boost::asio::awaitable<Result> flush(const RunTreeBuilder& builder) override;

 private:
  std::shared_ptr<TracerSink> sink_;
  std::string project_;
};

// The texts themselves, without a trailing line terminator (the console line
// keeps its "\n").
void write_run_node(std::string& out, const RunNode& node);
void write_langsmith_record(std::string& out, const RunNode& node, std::string_view project);
std::string console_line(const RunNode& node, std::size_t depth);

// The lines each flush would produce from the builder's current state.
std::vector<std::string> jsonl_lines(const RunTreeBuilder& builder);
std::vector<std::string> console_lines(const RunTreeBuilder& builder);

}  // namespace velto::observability
