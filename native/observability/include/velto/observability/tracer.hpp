#pragma once
// Renderings of a run forest: JSON lines of whole run nodes, an indented tree
// on standard output, and run records in the LangSmith form.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
// The most bytes the line of `node` can take.
std::size_t run_node_bound(const RunNode& node);
// Writes the line of `node` at `at`, which has room for run_node_bound(node)
// bytes, and returns its end; `ascii` tells whether every byte is below 0x80.
char* write_run_node_at(char* at, const RunNode& node, bool& ascii);
void write_langsmith_record(std::string& out, const RunNode& node, std::string_view project);
std::string console_line(const RunNode& node, std::size_t depth);

// The lines each flush would produce from the builder's current state.
std::vector<std::string> jsonl_lines(const RunTreeBuilder& builder);
std::vector<std::string> console_lines(const RunTreeBuilder& builder);

// The run-node lines of one flush, laid end to end in a few large blocks
// rather than one allocation per line.
class JsonlBatch {
 public:
  struct Line {
    const char* data;
    std::size_t size;
    bool ascii;  // no byte at or above 0x80
    std::string_view text() const { return {data, size}; }
  };
  // Writes the line of `node` after the others.
  void append(const RunNode& node);
  std::size_t size() const { return lines_.size(); }
  const Line& operator[](std::size_t i) const { return lines_[i]; }
  // Bytes of the lines now held.
  std::size_t bytes() const { return bytes_; }
  // Drops every line and keeps the last block, to write the next lines into
  // memory that is already in use.
  void reuse();

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size;
  };
  std::vector<Block> blocks_;
  std::vector<Line> lines_;
  char* next_ = nullptr;
  std::size_t room_ = 0;
  std::size_t bytes_ = 0;
};

// Writes into `batch` the lines JsonlTracer::flush emits, in the same order,
// without a suspension per line (for a sink that cannot fail). With `drain`,
// whenever the batch holds at least `drain_bytes`, and at no other time,
// `drain(batch)` is called, outside every lock of the builder, and the batch
// is then reused: the last lines are left in the batch for the caller.
void render_jsonl(const RunTreeBuilder& builder, JsonlBatch& batch,
                  const std::function<void(const JsonlBatch&)>& drain = {},
                  std::size_t drain_bytes = 0);

}  // namespace velto::observability
