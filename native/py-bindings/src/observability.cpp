// The `observability` submodule: events as Python objects, the event bus,
// asynchronous event streams and the run-tree builder with its flushes.
#include <cxxabi.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "velto/core/quoted.hpp"
#include "velto/observability/bus.hpp"
#include "velto/observability/run_tree.hpp"
#include "velto/observability/tracer.hpp"
#include "velto/py/bridge.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/errors.hpp"
#include "velto/py/module.hpp"
#include "velto/py/step_line.hpp"
#include "velto/py/submodules.hpp"
#include "velto/py/type.hpp"
#include "velto/runtime/queue.hpp"

namespace velto::py::observability {
namespace {

namespace ac = agents_core;
namespace obs = velto::observability;

#define OBS_NAME(name) "velto_agents._native.observability." name

// ---- Event -----------------------------------------------------------------------

struct EventClass {
  using O = Object<ac::EventEnvelope>;
  static const ac::EventEnvelope& value(PyObject* self) { return as<O>(self)->value; }

  static Ref kind(PyObject* self) { return to_py(ac::kind_name(value(self).event)); }
  static Ref timestamp_ms(PyObject* self) { return to_py_i64(value(self).timestamp_ms); }
  static Ref optional_id(const std::optional<ac::RunId>& id) {
    if (!id) return Ref::incref(Py_None);
    return to_py(id->value());
  }
  static Ref run_id(PyObject* self) { return optional_id(value(self).run_id); }
  static Ref parent_run_id(PyObject* self) { return optional_id(value(self).parent_run_id); }
  static Ref tags(PyObject* self) {
    const auto& items = value(self).tags;
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py(items[i]).release());
    }
    return list;
  }
  static Ref to_dict(PyObject* self, const RawArgs& raw) {
    parse_full<0>({"Event.to_dict()", {}}, raw);
    return json_to_py(ac::to_json_value(value(self)));
  }
  static Ref repr(PyObject* self) {
    const auto& e = value(self);
    std::string out = "Event(kind=";
    ac::append_quoted(out, ac::kind_name(e.event));
    out += ", ts=";
    out += std::to_string(e.timestamp_ms);
    out += ", run=";
    if (e.run_id) {
      out += "Some(";
      ac::append_quoted(out, e.run_id->value());
      out += ')';
    } else {
      out += "None";
    }
    out += ')';
    return to_py(out);
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(OBS_NAME("Event"), nullptr)
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .property("kind", &getter<kind>, "Discriminator string for the event variant.")
        .property("timestamp_ms", &getter<timestamp_ms>)
        .property("run_id", &getter<run_id>)
        .property("parent_run_id", &getter<parent_run_id>)
        .property("tags", &getter<tags>)
        .method("to_dict", &method<to_dict>, "to_dict($self)\n--\n\n")
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }

  static Ref make_event(ac::EventEnvelope envelope) { return make<O>(type(), std::move(envelope)); }
};

// ---- EventStream -------------------------------------------------------------------
//
// Steps (the work of one __anext__ call) are served strictly in call order: a
// step takes its place in the stream's line when __anext__ is called, and
// only the step at the head of the line reads the queue. The head keeps its
// place until the bridge says whether its envelope reached the future (see
// StepLine): if it did not (the future was cancelled, or its loop is gone),
// the envelope goes back to the front, so nothing is lost and the next step
// still gets the oldest envelope.

struct StreamState {
  explicit StreamState(rt::Receiver<ac::EventEnvelope> rx) : receiver(std::move(rx)) {}

  rt::Receiver<ac::EventEnvelope> receiver;
  StepLine<ac::EventEnvelope> line;
};
using StreamPtr = std::shared_ptr<StreamState>;

boost::asio::awaitable<std::optional<ac::EventEnvelope>> receive(StreamState& state) {
  auto received = co_await state.receiver.recv();
  if (!received) co_return std::nullopt;
  co_return std::move(*received);
}

Body next_body(StreamPtr state, StepPlace place) {
  rt::FairMutex::Guard turn = co_await rt::FairMutex::lock(place.take_ticket());
  co_await stop_if_cancelled();
  std::optional<ac::EventEnvelope> envelope =
      co_await next_in_line(state->line, [&state = *state] { return receive(state); });
  if (!envelope) {
    turn.unlock();
    place.leave();
    co_return Outcome::later([]() -> Ref {
      PyErr_SetNone(PyExc_StopAsyncIteration);
      throw ErrorAlreadySet{};
    });
  }
  // The event object is made on the loop: no worker waits for the
  // interpreter lock while it holds the line.
  Outcome outcome = Outcome::later(
      [envelope = *envelope]() mutable { return EventClass::make_event(std::move(envelope)); });
  hold_until_delivered(outcome, StepLinePtr<ac::EventEnvelope>(state, &state->line),
                       std::move(*envelope), std::move(turn), std::move(place));
  co_return outcome;
}

struct EventStreamClass {
  using O = Object<StreamPtr>;

  static Ref aiter(PyObject* self) { return Ref::incref(self); }

  static Ref anext(PyObject* self) {
    const StreamPtr& state = as<O>(self)->value;
    // The place in line is taken here, in call order; if the body never runs
    // (no running loop), dropping it gives the place back.
    return spawn_awaitable(next_body(state, state->line.place(state)));
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(OBS_NAME("EventStream"), nullptr)
        .slot(Py_am_aiter, reinterpret_cast<void*>(&unary<aiter>))
        .slot(Py_am_anext, reinterpret_cast<void*>(&unary<anext>))
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// ---- EventBus ----------------------------------------------------------------------

// A Python object's bus. Each callable subscribed through it sits in a holder
// shared by its subscriber on the bus's list and by `callables`, where the
// collector finds it: the bus handle never leaves this object, so each
// callable is reached through this one object alone. `callables` is only
// touched with the interpreter lock held.
struct BusValue {
  obs::EventBus bus;
  std::vector<std::shared_ptr<Ref>> callables;
};

struct EventBusClass {
  using O = Object<BusValue>;
  static const obs::EventBus& bus(PyObject* self) { return as<O>(self)->value.bus; }

  static int traverse(const BusValue& v, visitproc visit, void* arg) noexcept {
    for (const auto& held : v.callables) Py_VISIT(held->get());
    return 0;
  }
  // The subscribers stay on the bus's list with empty holders, and deliver
  // nothing from then on.
  static void clear(BusValue& v) noexcept {
    // Taken out first: a finaliser run by a release may subscribe on this bus.
    std::vector<std::shared_ptr<Ref>> holders = std::move(v.callables);
    v.callables.clear();
    for (auto& held : holders) held->reset();
  }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    parse_full<0>({"EventBus.__new__()", {}}, raw);
    return make<O>(type);
  }

  static Ref subscribe(PyObject* self, const RawArgs& raw) {
    auto [callback] = parse_full<1>({"EventBus.subscribe()", {"callback"}, 1}, raw);
    auto held = std::make_shared<Ref>(Ref::incref(callback));
    as<O>(self)->value.callables.push_back(held);
    bus(self).subscribe([held](const ac::EventEnvelope& envelope) {
      // A failing subscriber fails alone: its error is dropped, and neither
      // the emitter nor the next subscriber sees it.
      WorkerGil gil;
      if (!gil.acquired()) return;
      try {
        // Held for the call: the collector may empty the holder meanwhile.
        Ref callable = held->clone();
        if (!callable) return;
        Ref event = EventClass::make_event(envelope);
        PyObject* result = PyObject_CallOneArg(callable.get(), event.get());
        if (result) {
          Py_DECREF(result);
        } else {
          PyErr_Clear();
        }
      } catch (const ErrorAlreadySet&) {
        PyErr_Clear();
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
      }
    });
    return Ref::incref(Py_None);
  }

  static Ref stream(PyObject* self, const RawArgs& raw) {
    parse_full<0>({"EventBus.stream()", {}}, raw);
    auto [sender, receiver] = rt::unbounded_channel<ac::EventEnvelope>();
    auto state = std::make_shared<StreamState>(std::move(receiver));
    Ref object = make<EventStreamClass::O>(EventStreamClass::type(), std::move(state));
    bus(self).subscribe([sender = std::move(sender)](const ac::EventEnvelope& envelope) {
      // Refused (and dropped) once the stream and its pending steps are gone.
      (void)sender.try_send(envelope);
    });
    return object;
  }

  static Ref emit_agent_turn(PyObject* self, const RawArgs& raw) {
    static const Signature sig{"EventBus.emit_agent_turn()",
                               {"agent_id", "input_tokens", "output_tokens", "elapsed_ms", "reasoning_tokens",
                                "cached_tokens"},
                               4};
    auto a = parse_full<6>(sig, raw);
    ac::AgentTurn e;
    e.agent_id = conv_str("agent_id", a[0]);
    e.input_tokens = conv_u32("input_tokens", a[1]);
    e.output_tokens = conv_u32("output_tokens", a[2]);
    e.elapsed_ms = conv_u64("elapsed_ms", a[3]);
    if (a[4]) e.reasoning_tokens = conv_u32("reasoning_tokens", a[4]);
    if (a[5]) e.cached_tokens = conv_u32("cached_tokens", a[5]);
    bus(self).emit(std::move(e));
    return Ref::incref(Py_None);
  }

  static Ref emit_tool_invoked(PyObject* self, const RawArgs& raw) {
    static const Signature sig{"EventBus.emit_tool_invoked()", {"tool_id", "args_hash", "elapsed_ms", "ok"}, 4};
    auto a = parse_full<4>(sig, raw);
    ac::ToolInvoked e;
    e.tool_id = conv_str("tool_id", a[0]);
    e.args_hash = conv_u64("args_hash", a[1]);
    e.elapsed_ms = conv_u64("elapsed_ms", a[2]);
    e.ok = conv_bool("ok", a[3]);
    bus(self).emit(std::move(e));
    return Ref::incref(Py_None);
  }

  static Ref emit_workflow_step(PyObject* self, const RawArgs& raw) {
    static const Signature sig{"EventBus.emit_workflow_step()",
                               {"workflow_id", "step_id", "step_kind", "elapsed_ms", "ok"},
                               5};
    auto a = parse_full<5>(sig, raw);
    ac::WorkflowStep e;
    e.workflow_id = conv_str("workflow_id", a[0]);
    e.step_id = conv_str("step_id", a[1]);
    e.step_kind = conv_str("step_kind", a[2]);
    e.elapsed_ms = conv_u64("elapsed_ms", a[3]);
    e.ok = conv_bool("ok", a[4]);
    bus(self).emit(std::move(e));
    return Ref::incref(Py_None);
  }

  static Ref emit_run(PyObject* self, const RawArgs& raw) {
    static const Signature sig{"EventBus.emit_run()", {"event_kind", "run_id", "parent_run_id"}, 1};
    auto a = parse_full<3>(sig, raw);
    // Every argument is converted before the kind is looked at.
    const std::string kind = conv_str("event_kind", a[0]);
    const std::optional<std::string> run_id = conv_opt_str("run_id", a[1]);
    const std::optional<std::string> parent_run_id = conv_opt_str("parent_run_id", a[2]);
    if (kind != "backpressure") {
      raise(PyExc_RuntimeError, "emit_run: use the typed helper for " + ac::quoted(kind));
    }
    std::optional<ac::RunId> parent;
    if (parent_run_id) parent.emplace(std::string(*parent_run_id));
    bus(self).emit_run(ac::Backpressure{"/python", 0, 0},
                       ac::RunId(run_id ? std::string(*run_id) : std::string("run-anonymous")), std::move(parent));
    return Ref::incref(Py_None);
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(OBS_NAME("EventBus"), "EventBus()\n--\n\n")
        .collected<O, &traverse, &clear>()
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .method("subscribe", &method<subscribe>,
                "subscribe($self, callback)\n--\n\nRegister a Python callable that receives each emitted event as\n"
                "a `PyEvent` dict-like wrapper.")
        .method("stream", &method<stream>,
                "stream($self)\n--\n\nOpen an async stream of events from this bus. Each emitted\nevent after this "
                "call is queued and yielded via\n`__aiter__`/`__anext__`. Drop the stream to unsubscribe.")
        .method("emit_agent_turn", &method<emit_agent_turn>,
                "emit_agent_turn($self, agent_id, input_tokens, output_tokens, elapsed_ms, reasoning_tokens=0, "
                "cached_tokens=0)\n--\n\n")
        .method("emit_tool_invoked", &method<emit_tool_invoked>,
                "emit_tool_invoked($self, tool_id, args_hash, elapsed_ms, ok)\n--\n\n")
        .method("emit_workflow_step", &method<emit_workflow_step>,
                "emit_workflow_step($self, workflow_id, step_id, step_kind, elapsed_ms, ok)\n--\n\n")
        .method("emit_run", &method<emit_run>, "emit_run($self, event_kind, run_id=None, parent_run_id=None)\n--\n\n")
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// ---- RunTreeBuilder ----------------------------------------------------------------

Ref to_list(std::vector<std::string> lines) {
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(lines.size())));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py(lines[i]).release());
  }
  return list;
}

using BuilderPtr = std::shared_ptr<obs::RunTreeBuilder>;

// The flushes' results are made on the loop thread where they can be: it
// holds the interpreter lock already, so no worker waits for it.
Body flush_stdout_body(BuilderPtr builder) {
  obs::StdoutTracer tracer;
  auto result = co_await tracer.flush(*builder);
  co_return Outcome::later([result = std::move(result)]() mutable -> Ref {
    if (!result) errors::raise_mapped(std::move(result.error()));
    return Ref::incref(Py_None);
  });
}

// The list of str a JSON-lines flush returns, filled a batch at a time on the
// worker that renders it. A line known to be ASCII is copied straight into a
// new one-byte str; any other line is decoded as UTF-8.
//
// Once workers may no longer enter the interpreter (it is exiting; see
// WorkerGil), the lines are kept as text instead and the list is finished on
// the loop thread, which an exit hook may still be running.
class LineList {
 public:
  LineList() = default;
  LineList(LineList&&) = default;
  LineList& operator=(LineList&&) = default;

  // Takes the interpreter lock for the time of one batch.
  void add(const obs::JsonlBatch& batch) {
    if (batch.size() == 0) return;
    if (kept_.empty()) {
      WorkerGil gil;
      if (gil.acquired()) return add_locked(batch);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) kept_.emplace_back(batch[i].text());
  }

  // The flush's outcome, `last` holding the lines not handed over yet: made
  // here under the interpreter lock, or else on the loop.
  Outcome finish(obs::JsonlBatch last) && {
    if (kept_.empty()) {
      WorkerGil gil;
      if (gil.acquired()) {
        try {
          return Outcome::ok(take_locked(last));
        } catch (const ErrorAlreadySet&) {
          return Outcome::error(fetch_exception());
        }
      }
    }
    return Outcome::later([lines = std::move(*this), last = std::move(last)]() mutable {
      return lines.take_locked(last);
    });
  }

 private:
  // Under the interpreter lock: the whole list, or the error that stopped it.
  Ref take_locked(const obs::JsonlBatch& last) {
    for (const std::string& line : kept_) {
      if (error_) break;
      if (!list_) list_ = Ref::steal(PyList_New(0));
      if (!list_) {
        keep_error();
        break;
      }
      Ref text = Ref::steal(PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), nullptr));
      if (!text || PyList_Append(list_.get(), text.get()) < 0) {
        keep_error();
        break;
      }
    }
    kept_.clear();
    add_locked(last);
    if (error_) {
      Ref error = std::move(error_);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
      throw ErrorAlreadySet{};
    }
    if (!list_) list_ = Ref::checked(PyList_New(0));
    return std::move(list_);
  }

  void add_locked(const obs::JsonlBatch& batch) {
    if (error_ || batch.size() == 0) return;
    if (!list_) list_ = Ref::steal(PyList_New(0));
    if (!list_) return keep_error();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto& line = batch[i];
      const auto size = static_cast<Py_ssize_t>(line.size);
      PyObject* text;
      if (line.ascii) {
        text = PyUnicode_New(size, 127);
        if (text) std::memcpy(PyUnicode_1BYTE_DATA(text), line.data, line.size);
      } else {
        text = PyUnicode_DecodeUTF8(line.data, size, nullptr);
      }
      if (!text) return keep_error();
      const int appended = PyList_Append(list_.get(), text);
      Py_DECREF(text);
      if (appended < 0) return keep_error();
    }
  }
  void keep_error() {
    error_ = fetch_exception();
    list_.reset();
  }

  Ref list_;
  Ref error_;
  std::vector<std::string> kept_;  // lines not yet in the list, oldest first
};

// Lines are handed over to Python half a megabyte at a time: the next lines
// are written into the same memory, still in the cache, and a large flush
// never holds all its text twice.
constexpr std::size_t kJsonlDrainBytes = std::size_t{1} << 19;

Body flush_jsonl_body(BuilderPtr builder) {
  // The in-memory sink of this flush never fails: the lines are written
  // without a suspension per line and handed over batch by batch.
  LineList lines;
  obs::JsonlBatch batch;
  obs::render_jsonl(
      *builder, batch, [&](const obs::JsonlBatch& full) { lines.add(full); }, kJsonlDrainBytes);
  co_return std::move(lines).finish(std::move(batch));
}

Body flush_langsmith_body(BuilderPtr builder, std::string project) {
  auto sink = std::make_shared<obs::MemorySink>();
  obs::LangSmithTracer tracer(sink, std::move(project));
  auto result = co_await tracer.flush(*builder);
  auto lines = sink->take_lines();
  co_return Outcome::later([result = std::move(result), lines = std::move(lines)]() mutable -> Ref {
    if (!result) errors::raise_mapped(std::move(result.error()));
    return to_list(std::move(lines));
  });
}

struct RunTreeBuilderClass {
  using O = Object<BuilderPtr>;
  static const BuilderPtr& builder(PyObject* self) { return as<O>(self)->value; }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    parse_full<0>({"RunTreeBuilder.__new__()", {}}, raw);
    return make<O>(type, std::make_shared<obs::RunTreeBuilder>());
  }
  static Ref attach(PyObject* self, const RawArgs& raw) {
    auto [bus] = parse_full<1>({"RunTreeBuilder.attach()", {"bus"}, 1}, raw);
    conv_check_class("bus", bus, EventBusClass::type());
    obs::RunTreeBuilder::attach(builder(self), EventBusClass::bus(bus));
    return Ref::incref(Py_None);
  }
  static Ref flush_stdout(PyObject* self, const RawArgs& raw) {
    parse_full<0>({"RunTreeBuilder.flush_stdout()", {}}, raw);
    return spawn_awaitable(flush_stdout_body(builder(self)));
  }
  static Ref flush_jsonl(PyObject* self, const RawArgs& raw) {
    parse_full<0>({"RunTreeBuilder.flush_jsonl()", {}}, raw);
    return spawn_awaitable(flush_jsonl_body(builder(self)));
  }
  static Ref flush_langsmith(PyObject* self, const RawArgs& raw) {
    auto [project] = parse_full<1>({"RunTreeBuilder.flush_langsmith()", {"project"}, 1}, raw);
    std::string text = conv_str("project", project);
    return spawn_awaitable(flush_langsmith_body(builder(self), std::move(text)));
  }
  static Ref repr(PyObject*) { return to_py("RunTreeBuilder()"); }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(OBS_NAME("RunTreeBuilder"), "RunTreeBuilder()\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .method("attach", &method<attach>,
                "attach($self, bus)\n--\n\nSubscribe this builder to an `EventBus` so it accumulates a\nrun tree "
                "from every emitted event.")
        .method("flush_stdout", &method<flush_stdout>,
                "flush_stdout($self)\n--\n\nFlush accumulated runs to stdout in a tree shape. Async.")
        .method("flush_jsonl", &method<flush_jsonl>,
                "flush_jsonl($self)\n--\n\nFlush accumulated runs as JSONL. Returns the lines as a list\nof strings "
                "(in-memory sink). Async.")
        .method("flush_langsmith", &method<flush_langsmith>,
                "flush_langsmith($self, project)\n--\n\nFlush accumulated runs as LangSmith records. Returns the "
                "JSON\nlines (in-memory sink). Async.")
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

}  // namespace

void build(PyObject* root) {
  Ref module = new_module("observability");
  PyObject* m = module.get();
  add_type(m, "Event", EventClass::type());
  add_type(m, "EventBus", EventBusClass::type());
  add_type(m, "EventStream", EventStreamClass::type());
  add_type(m, "RunTreeBuilder", RunTreeBuilderClass::type());
  add(root, "observability", m);
}

}  // namespace velto::py::observability
