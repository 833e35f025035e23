#include "velto/observability/tracer.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <charconv>
#include <unordered_set>
#include <utility>

#include "velto/json/json.hpp"

namespace velto::observability {
namespace {

using velto::json::write_string;

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void append_optional_i64(std::string& out, const std::optional<std::int64_t>& v) {
  if (v) {
    append_i64(out, *v);
  } else {
    out += "null";
  }
}

void append_optional_id(std::string& out, const std::optional<RunId>& id) {
  if (id) {
    write_string(out, id->value());
  } else {
    out += "null";
  }
}

void append_string_array(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    write_string(out, items[i]);
  }
  out.push_back(']');
}

// Writes a whole buffer to file descriptor 1, going on after short writes and
// interruptions. A line that cannot be written is given up silently: the
// console tree has no error of its own.
void write_stdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Calls `visit(node, depth)` for each run in pre-order, children in list order.
template <class Visit>
void walk_console(const RunTreeBuilder& builder, Visit&& visit) {
  std::unordered_set<std::string> seen;
  for (RunNode& root : builder.roots()) {
    std::vector<std::pair<RunNode, std::size_t>> stack;
    stack.emplace_back(std::move(root), 0);
    while (!stack.empty()) {
      auto [node, depth] = std::move(stack.back());
      stack.pop_back();
      if (!seen.insert(node.run_id.value()).second) continue;
      visit(node, depth);
      // Pushed last-first so that the first child comes off the stack first.
      for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) {
        if (auto child = builder.get(*it)) stack.emplace_back(std::move(*child), depth + 1);
      }
    }
  }
}

}  // namespace

boost::asio::awaitable<Result> MemorySink::emit(std::string line) {
  push(std::move(line));
  co_return Result();
}

void MemorySink::push(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> MemorySink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> MemorySink::take_lines() {
  std::lock_guard lock(mutex_);
  return std::exchange(lines_, {});
}

void write_langsmith_record(std::string& out, const RunNode& node, std::string_view project) {
  out += "{\"end_time_ms\":";
  append_optional_i64(out, node.ended_at_ms);
  out += ",\"error\":";
  if (node.error) {
    write_string(out, *node.error);
  } else {
    out += "null";
  }
  out += ",\"id\":";
  write_string(out, node.run_id.value());
  out += ",\"name\":";
  write_string(out, node.name);
  out += ",\"parent_run_id\":";
  append_optional_id(out, node.parent_run_id);
  out += ",\"project\":";
  write_string(out, project);
  out += ",\"run_type\":\"";
  out += langsmith_run_type(node.kind);
  out += "\",\"start_time_ms\":";
  append_i64(out, node.started_at_ms);
  out += ",\"tags\":";
  append_string_array(out, node.tags);
  out.push_back('}');
}

std::string console_line(const RunNode& node, std::size_t depth) {
  std::string line(depth * 2, ' ');
  line += "- ";
  line += node.name;
  line += " [";
  line += display_name(node.kind);
  line += "] ";
  // Wrapping subtraction: a clock that stepped back shows as a negative span.
  const std::int64_t duration =
      node.ended_at_ms ? static_cast<std::int64_t>(static_cast<std::uint64_t>(*node.ended_at_ms) -
                                                   static_cast<std::uint64_t>(node.started_at_ms))
                       : 0;
  append_i64(line, duration);
  line += " ms\n";
  return line;
}

std::vector<std::string> jsonl_lines(const RunTreeBuilder& builder) {
  auto sink = std::make_shared<MemorySink>();
  JsonlTracer tracer(sink);
  boost::asio::io_context context;
  boost::asio::co_spawn(context, tracer.flush(builder), boost::asio::detached);
  context.run();
  return sink->take_lines();
}

std::vector<std::string> console_lines(const RunTreeBuilder& builder) {
  std::vector<std::string> lines;
  walk_console(builder, [&](const RunNode& node, std::size_t depth) { lines.push_back(console_line(node, depth)); });
  return lines;
}

boost::asio::awaitable<Result> JsonlTracer::flush(const RunTreeBuilder& builder) {
  // Each run is read under the builder's read lock for that run only and its
  // line written there, without copying the node; the line is emitted before
  // the next run is read, so a failing sink stops the walk where it failed.
  std::unordered_set<std::string> seen;
  std::string line;
  std::vector<RunId> children;
  // Renders one run into `line` and its children into `children`; false when
  // the run has no node or was written already in this flush.
  auto render = [&](const RunId& id) {
    if (seen.contains(id.value())) return false;
    const bool found = builder.read(id.value(), [&](const RunNode& node) {
      line.clear();
      write_run_node(line, node);
      children = node.children;
    });
    if (found) seen.insert(id.value());
    return found;
  };
  auto exists = [&](const RunId& id) { return builder.read(id.value(), [](const RunNode&) {}); };
  for (const RunId& root_id : builder.root_ids()) {
    if (!render(root_id)) continue;
    const std::vector<RunId> first_level = children;
    if (auto r = co_await sink_->emit(std::move(line)); !r) co_return r;
    for (const RunId& child_id : first_level) {
      if (!render(child_id)) continue;
      std::vector<RunId> stack;
      for (const RunId& id : children) {
        if (exists(id)) stack.push_back(id);
      }
      if (auto r = co_await sink_->emit(std::move(line)); !r) co_return r;
      while (!stack.empty()) {
        RunId id = std::move(stack.back());
        stack.pop_back();
        if (!render(id)) continue;
        for (const RunId& c : children) {
          if (exists(c)) stack.push_back(c);
        }
        if (auto r = co_await sink_->emit(std::move(line)); !r) co_return r;
      }
    }
  }
  co_return Result();
}

boost::asio::awaitable<Result> StdoutTracer::flush(const RunTreeBuilder& builder) {
  walk_console(builder, [](const RunNode& node, std::size_t depth) { write_stdout(console_line(node, depth)); });
  co_return Result();
}

boost::asio::awaitable<Result> LangSmithTracer::flush(const RunTreeBuilder& builder) {
  // One consistent read of every run; the records are written under the
  // read lock and emitted after it is released.
  std::vector<std::string> lines;
  builder.read_all([&](const RunNode& node) {
    std::string line;
    write_langsmith_record(line, node, project_);
    lines.push_back(std::move(line));
  });
  for (auto& line : lines) {
    if (auto r = co_await sink_->emit(std::move(line)); !r) co_return r;
  }
  co_return Result();
}

}  // namespace velto::observability
