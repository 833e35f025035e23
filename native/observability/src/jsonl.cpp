// The run-node line writer. A line is written straight into memory reserved
// up front for its largest possible size (every string fully escaped, every
// number at its widest), so the writer itself never checks for room or
// reallocates; the walk of a flush lays its lines end to end in large blocks.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <memory>
#include <cstring>

#include "velto/observability/tracer.hpp"

namespace velto::observability {
namespace {

using namespace agents_core;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Bytes a JSON string must escape: control characters, '"' and '\\'.
constexpr auto kEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// Widest forms: a quoted string escaped byte by byte as \u00XX, and a
// 64-bit integer with its sign.
constexpr std::size_t string_bound(std::size_t n) { return 2 + 6 * n; }
constexpr std::size_t kIntBound = 21;
// Member names, punctuation, "null", "true" and "false" of one envelope or
// one node besides its strings and numbers: generously more than the longest
// variant writes.
constexpr std::size_t kEnvelopeFixed = 384;
constexpr std::size_t kNodeFixed = 192;

std::size_t strings_bound(const std::vector<std::string>& items) {
  std::size_t n = 1;
  for (const auto& s : items) n += string_bound(s.size()) + 1;
  return n;
}

std::size_t event_bound(const Event& event) {
  return std::visit(
      Overload{
          [](const StrategyResolved& e) {
            return string_bound(e.strategy.size()) + string_bound(e.agent_id ? e.agent_id->size() : 0);
          },
          [](const ToolInvoked& e) { return string_bound(e.tool_id.size()); },
          [](const ToolCallStreamed& e) {
            return string_bound(e.agent_id.size()) + string_bound(e.tool_name.size());
          },
          [](const AgentTurn& e) { return string_bound(e.agent_id.size()); },
          [](const WorkflowStep& e) {
            return string_bound(e.workflow_id.size()) + string_bound(e.step_id.size()) +
                   string_bound(e.step_kind.size());
          },
          [](const HarnessIteration& e) {
            return string_bound(e.harness_id.size()) + string_bound(e.outcome.size());
          },
          [](const Backpressure& e) { return string_bound(e.actor_path.size()); },
      },
      event);
}

std::size_t envelope_bound(const EventEnvelope& e) {
  return kEnvelopeFixed + 8 * kIntBound + string_bound(e.correlation_id ? e.correlation_id->size() : 0) +
         string_bound(e.run_id ? e.run_id->value().size() : 0) +
         string_bound(e.parent_run_id ? e.parent_run_id->value().size() : 0) + strings_bound(e.tags) +
         event_bound(e.event);
}

// Writes at `p`, which has room for everything written (see the bounds
// above). `high` gathers the bits of every string byte, so that a line whose
// `high & 0x80` is clear is plain ASCII.
struct Out {
  char* p;
  unsigned high = 0;

  template <std::size_t N>
  void lit(const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    p += N - 1;
  }
  void raw(std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  }
  void str(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    *p++ = '"';
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t run = 0;
    unsigned bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char c = b[i];
      bits |= c;
      if (!kEscape[c]) continue;
      std::memcpy(p, b + run, i - run);
      p += i - run;
      run = i + 1;
      *p++ = '\\';
      switch (c) {
        case '"': *p++ = '"'; break;
        case '\\': *p++ = '\\'; break;
        case '\b': *p++ = 'b'; break;
        case '\f': *p++ = 'f'; break;
        case '\n': *p++ = 'n'; break;
        case '\r': *p++ = 'r'; break;
        case '\t': *p++ = 't'; break;
        default:
          p[0] = 'u';
          p[1] = '0';
          p[2] = '0';
          p[3] = kHex[c >> 4];
          p[4] = kHex[c & 0xF];
          p += 5;
      }
    }
    std::memcpy(p, b + run, n - run);
    p += n - run;
    *p++ = '"';
    high |= bits;
  }
  void opt_str(const std::optional<std::string>& s) {
    if (s) {
      str(*s);
    } else {
      lit("null");
    }
  }
  void opt_id(const std::optional<RunId>& id) {
    if (id) {
      str(id->value());
    } else {
      lit("null");
    }
  }
  void num(std::integral auto v) { p = std::to_chars(p, p + kIntBound, v).ptr; }
  void flag(bool v) {
    if (v) {
      lit("true");
    } else {
      lit("false");
    }
  }
  void strings(const std::vector<std::string>& items) {
    *p++ = '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) *p++ = ',';
      str(items[i]);
    }
    *p++ = ']';
  }

  // The members of each variant in the order of the envelope's JSON form.
  void event(const Event& event) {
    std::visit(Overload{
                   [&](const StrategyResolved& e) {
                     lit("\"strategy_resolved\",\"strategy\":");
                     str(e.strategy);
                     lit(",\"agent_id\":");
                     opt_str(e.agent_id);
                     lit(",\"elapsed_ms\":");
                     num(e.elapsed_ms);
                     lit(",\"tokens_used\":");
                     num(e.tokens_used);
                   },
                   [&](const ToolInvoked& e) {
                     lit("\"tool_invoked\",\"tool_id\":");
                     str(e.tool_id);
                     lit(",\"args_hash\":");
                     num(e.args_hash);
                     lit(",\"elapsed_ms\":");
                     num(e.elapsed_ms);
                     lit(",\"ok\":");
                     flag(e.ok);
                   },
                   [&](const ToolCallStreamed& e) {
                     lit("\"tool_call_streamed\",\"agent_id\":");
                     str(e.agent_id);
                     lit(",\"tool_name\":");
                     str(e.tool_name);
                     lit(",\"arguments_hash\":");
                     num(e.arguments_hash);
                     lit(",\"iteration\":");
                     num(e.iteration);
                   },
                   [&](const AgentTurn& e) {
                     lit("\"agent_turn\",\"agent_id\":");
                     str(e.agent_id);
                     lit(",\"input_tokens\":");
                     num(e.input_tokens);
                     lit(",\"output_tokens\":");
                     num(e.output_tokens);
                     lit(",\"reasoning_tokens\":");
                     num(e.reasoning_tokens);
                     lit(",\"cached_tokens\":");
                     num(e.cached_tokens);
                     lit(",\"finish_reason\":");
                     if (e.finish_reason) {
                       *p++ = '"';
                       raw(velto_infer_core::tokens::name(*e.finish_reason));
                       *p++ = '"';
                     } else {
                       lit("null");
                     }
                     lit(",\"elapsed_ms\":");
                     num(e.elapsed_ms);
                   },
                   [&](const WorkflowStep& e) {
                     lit("\"workflow_step\",\"workflow_id\":");
                     str(e.workflow_id);
                     lit(",\"step_id\":");
                     str(e.step_id);
                     lit(",\"step_kind\":");
                     str(e.step_kind);
                     lit(",\"elapsed_ms\":");
                     num(e.elapsed_ms);
                     lit(",\"ok\":");
                     flag(e.ok);
                   },
                   [&](const HarnessIteration& e) {
                     lit("\"harness_iteration\",\"harness_id\":");
                     str(e.harness_id);
                     lit(",\"iteration\":");
                     num(e.iteration);
                     lit(",\"outcome\":");
                     str(e.outcome);
                     lit(",\"budget_remaining_tokens\":");
                     num(e.budget_remaining_tokens);
                   },
                   [&](const Backpressure& e) {
                     lit("\"backpressure\",\"actor_path\":");
                     str(e.actor_path);
                     lit(",\"queued\":");
                     num(e.queued);
                     lit(",\"dropped\":");
                     num(e.dropped);
                   },
               },
               event);
  }

  // The envelope's JSON form: "correlation_id" always, "run_id",
  // "parent_run_id" and "tags" only when present, then the event with its
  // "kind" first.
  void envelope(const EventEnvelope& e) {
    lit("{\"timestamp_ms\":");
    num(e.timestamp_ms);
    lit(",\"correlation_id\":");
    opt_str(e.correlation_id);
    if (e.run_id) {
      lit(",\"run_id\":");
      str(e.run_id->value());
    }
    if (e.parent_run_id) {
      lit(",\"parent_run_id\":");
      str(e.parent_run_id->value());
    }
    if (!e.tags.empty()) {
      lit(",\"tags\":");
      strings(e.tags);
    }
    lit(",\"event\":{\"kind\":");
    event(e.event);
    lit("}}");
  }

  void node(const RunNode& n) {
    lit("{\"run_id\":");
    str(n.run_id.value());
    lit(",\"parent_run_id\":");
    opt_id(n.parent_run_id);
    lit(",\"kind\":\"");
    raw(json_name(n.kind));
    lit("\",\"name\":");
    str(n.name);
    lit(",\"started_at_ms\":");
    num(n.started_at_ms);
    lit(",\"ended_at_ms\":");
    if (n.ended_at_ms) {
      num(*n.ended_at_ms);
    } else {
      lit("null");
    }
    lit(",\"tags\":");
    strings(n.tags);
    lit(",\"events\":[");
    for (std::size_t i = 0; i < n.events.size(); ++i) {
      if (i) *p++ = ',';
      envelope(n.events[i]);
    }
    lit("],\"children\":[");
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      if (i) *p++ = ',';
      str(n.children[i].value());
    }
    lit("],\"error\":");
    opt_str(n.error);
    *p++ = '}';
  }
};

constexpr std::size_t kBlockSize = std::size_t{1} << 20;

// A set of node addresses: open addressing with linear probing, kept at most
// half full.
class NodeSet {
 public:
  // False when `node` is in the set already.
  bool insert(const RunNode* node) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    std::size_t i = slot_of(node);
    while (slots_[i]) {
      if (slots_[i] == node) return false;
      i = (i + 1) & (slots_.size() - 1);
    }
    slots_[i] = node;
    ++count_;
    return true;
  }

 private:
  std::size_t slot_of(const RunNode* node) const {
    const auto h = (reinterpret_cast<std::uintptr_t>(node) >> 4) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(h >> shift_);
  }
  void grow() {
    std::vector<const RunNode*> old = std::move(slots_);
    const std::size_t size = old.empty() ? 1024 : 2 * old.size();
    slots_.assign(size, nullptr);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
    for (const RunNode* node : old) {
      if (!node) continue;
      std::size_t i = slot_of(node);
      while (slots_[i]) i = (i + 1) & (size - 1);
      slots_[i] = node;
    }
  }

  std::vector<const RunNode*> slots_;
  std::size_t count_ = 0;
  unsigned shift_ = 64;
};

}  // namespace

std::size_t run_node_bound(const RunNode& node) {
  std::size_t n = kNodeFixed + 2 * kIntBound + string_bound(node.run_id.value().size()) +
                  string_bound(node.parent_run_id ? node.parent_run_id->value().size() : 0) +
                  string_bound(node.name.size()) + strings_bound(node.tags) +
                  string_bound(node.error ? node.error->size() : 0);
  for (const auto& e : node.events) n += envelope_bound(e) + 1;
  for (const auto& c : node.children) n += string_bound(c.value().size()) + 1;
  return n;
}

char* write_run_node_at(char* at, const RunNode& node, bool& ascii) {
  Out out{at};
  out.node(node);
  ascii = (out.high & 0x80) == 0;
  return out.p;
}

void write_run_node(std::string& out, const RunNode& node) {
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + run_node_bound(node), [&](char* data, std::size_t) {
    bool ascii = true;
    return static_cast<std::size_t>(write_run_node_at(data + start, node, ascii) - data);
  });
}

void JsonlBatch::append(const RunNode& node) {
  const std::size_t bound = run_node_bound(node);
  if (bound > room_) {
    // A new block; lines never straddle two, so each stays whole.
    const std::size_t size = std::max(bound, kBlockSize);
    blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(size), size});
    next_ = blocks_.back().data.get();
    room_ = size;
  }
  bool ascii = true;
  char* end = write_run_node_at(next_, node, ascii);
  const auto written = static_cast<std::size_t>(end - next_);
  lines_.push_back(Line{next_, written, ascii});
  next_ = end;
  room_ -= written;
  bytes_ += written;
}

void JsonlBatch::reuse() {
  lines_.clear();
  bytes_ = 0;
  if (blocks_.empty()) return;
  if (blocks_.size() > 1) blocks_.erase(blocks_.begin(), blocks_.end() - 1);
  next_ = blocks_.back().data.get();
  room_ = blocks_.back().size;
}

void render_jsonl(const RunTreeBuilder& builder, JsonlBatch& batch,
                  const std::function<void(const JsonlBatch&)>& drain, std::size_t drain_bytes) {
  // The walk of JsonlTracer::flush: each root, then each first-level child
  // followed by a depth-first walk of its descendants, later siblings first.
  // Each run is read and written under the builder's read lock for that run
  // only, straight into the batch; the batch is drained between two reads.
  // A node stands for its run (one node per run, never moved or removed),
  // so the runs written already are told apart by their nodes.
  NodeSet seen;
  std::vector<RunId> children;
  bool written = false;
  auto write = [&](const RunNode& node) {
    written = seen.insert(&node);
    if (!written) return;
    batch.append(node);
    children = node.children;
  };
  auto after_write = [&] {
    if (written && drain && batch.bytes() >= drain_bytes) {
      drain(batch);
      batch.reuse();
    }
    return written;
  };
  auto render = [&](const RunId& id) {
    written = false;
    builder.read(id.value(), write);
    return after_write();
  };
  auto exists = [&](const RunId& id) { return builder.read(id.value(), [](const RunNode&) {}); };
  const std::vector<const RunNode*> roots = builder.root_nodes();
  std::vector<RunId> first_level;
  std::vector<RunId> stack;
  for (const RunNode* root : roots) {
    written = false;
    builder.read_node(root, write);
    if (!after_write()) continue;
    first_level = children;
    for (const RunId& child_id : first_level) {
      if (!render(child_id)) continue;
      stack.clear();
      for (const RunId& id : children) {
        if (exists(id)) stack.push_back(id);
      }
      while (!stack.empty()) {
        RunId id = std::move(stack.back());
        stack.pop_back();
        if (!render(id)) continue;
        for (const RunId& c : children) {
          if (exists(c)) stack.push_back(c);
        }
      }
    }
  }
}

}  // namespace velto::observability
