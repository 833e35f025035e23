// Probe awaitables for the bridge tests.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "velto/py/bridge.hpp"
#include "velto/py/type.hpp"
#include "velto/runtime/runtime.hpp"
#include "testext.hpp"

namespace velto::py::testext {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

std::atomic<long> g_live_bodies{0};

// Counts the probe bodies whose frames are alive.
struct Live {
  Live() { ++g_live_bodies; }
  ~Live() { --g_live_bodies; }
};

Body sleep_body(Ref value, std::int64_t ms) {
  Live live;
  if (ms > 0) co_await rt::sleep_for(milliseconds(ms));
  co_return Outcome::ok(std::move(value));
}

Body fail_body(std::string message, std::int64_t ms) {
  Live live;
  if (ms > 0) co_await rt::sleep_for(milliseconds(ms));
  co_return with_gil([&]() -> Ref { raise(PyExc_ValueError, message); });
}

Body fault_body(std::string message, std::int64_t ms) {
  Live live;
  if (ms > 0) co_await rt::sleep_for(milliseconds(ms));
  throw std::runtime_error(message);
}

// Occupies its worker without a suspension point, so a cancellation can only
// be seen after it has finished.
Body spin_body(Ref value, std::int64_t ms) {
  Live live;
  std::this_thread::sleep_for(milliseconds(ms));
  co_return Outcome::ok(std::move(value));
}

Body await_body(TaskLocalsPtr locals, Ref awaitable) {
  Live live;
  // Built as a named local: GCC 12 mishandles argument temporaries inside a
  // co_await expression.
  Body inner = await_python(std::move(locals), std::move(awaitable));
  co_return co_await std::move(inner);
}

// Calls `fn()` from the worker, under the interpreter lock, with the body's
// task locals current: awaitable methods that `fn` calls reuse them.
Body call_body(TaskLocalsPtr locals, Ref fn) {
  Live live;
  co_await rt::sleep_for(milliseconds(1));  // resume on a worker thread
  co_return with_gil([&]() -> Ref { return Ref::checked(PyObject_CallNoArgs(fn.get())); },
                     locals.get());
}

// Leaves the call of `fn()` to the loop that gets the result.
Body made_later_body(Ref fn, std::int64_t ms) {
  Live live;
  if (ms > 0) co_await rt::sleep_for(milliseconds(ms));
  co_return Outcome::later([fn = std::move(fn)] { return Ref::checked(PyObject_CallNoArgs(fn.get())); });
}

Body none_body(std::int64_t ms) {
  Live live;
  if (ms > 0) co_await rt::sleep_for(milliseconds(ms));
  co_return Outcome::none();
}

std::int64_t delay_arg(const char* f, PyObject* o) {
  return is_none_or_missing(o) ? 0 : arg_i64({f, "delay_ms"}, o);
}

Ref sleep_value(PyObject*, const RawArgs& raw) {
  auto [value, delay] = parse<2>({"sleep_value", {"value", "delay_ms"}, 1}, raw);
  return spawn_awaitable(sleep_body(Ref::incref(value), delay_arg("sleep_value", delay)));
}

Ref fail_after(PyObject*, const RawArgs& raw) {
  auto [message, delay] = parse<2>({"fail_after", {"message", "delay_ms"}, 1}, raw);
  return spawn_awaitable(
      fail_body(arg_str({"fail_after", "message"}, message), delay_arg("fail_after", delay)));
}

// made_later(fn, delay_ms=0) -> awaitable of fn(), called by the receiving side
Ref made_later(PyObject*, const RawArgs& raw) {
  auto [fn, delay] = parse<2>({"made_later", {"fn", "delay_ms"}, 1}, raw);
  return spawn_awaitable(made_later_body(Ref::incref(fn), delay_arg("made_later", delay)));
}

// none_after(delay_ms=0) -> awaitable None, made by the receiving side
Ref none_after(PyObject*, const RawArgs& raw) {
  auto [delay] = parse<1>({"none_after", {"delay_ms"}, 0}, raw);
  return spawn_awaitable(none_body(delay_arg("none_after", delay)));
}

Ref fault_after(PyObject*, const RawArgs& raw) {
  auto [message, delay] = parse<2>({"fault_after", {"message", "delay_ms"}, 1}, raw);
  return spawn_awaitable(
      fault_body(arg_str({"fault_after", "message"}, message), delay_arg("fault_after", delay)));
}

Ref spin_value(PyObject*, const RawArgs& raw) {
  auto [value, ms] = parse<2>({"spin_value", {"value", "spin_ms"}, 2}, raw);
  return spawn_awaitable(spin_body(Ref::incref(value), arg_i64({"spin_value", "spin_ms"}, ms)));
}

Ref await_awaitable(PyObject*, const RawArgs& raw) {
  auto [awaitable] = parse<1>({"await_awaitable", {"awaitable"}, 1}, raw);
  return spawn_awaitable([aw = Ref::incref(awaitable)](TaskLocalsPtr locals) mutable {
    return await_body(std::move(locals), std::move(aw));
  });
}

Ref call_in_body(PyObject*, const RawArgs& raw) {
  auto [fn] = parse<1>({"call_in_body", {"fn"}, 1}, raw);
  return spawn_awaitable([f = Ref::incref(fn)](TaskLocalsPtr locals) mutable {
    return call_body(std::move(locals), std::move(f));
  });
}

Ref live_bodies(PyObject*, const RawArgs& raw) {
  parse<0>({"live_bodies", {}}, raw);
  return to_py_i64(g_live_bodies.load());
}

asio::awaitable<std::int64_t> add_later(std::int64_t a, std::int64_t b) {
  co_await rt::sleep_for(milliseconds(1));
  co_return a + b;
}

// block_add(a, b): the blocking wait on a short native computation.
Ref block_add(PyObject*, const RawArgs& raw) {
  auto [a, b] = parse<2>({"block_add", {"a", "b"}, 2}, raw);
  return to_py_i64(rt::block_on(add_later(arg_i64({"block_add", "a"}, a), arg_i64({"block_add", "b"}, b))));
}

}  // namespace

void add_bridge_probes(std::vector<PyMethodDef>& table) {
  table.push_back(function_def<sleep_value>("sleep_value"));
  table.push_back(function_def<fail_after>("fail_after"));
  table.push_back(function_def<fault_after>("fault_after"));
  table.push_back(function_def<made_later>("made_later"));
  table.push_back(function_def<none_after>("none_after"));
  table.push_back(function_def<spin_value>("spin_value"));
  table.push_back(function_def<await_awaitable>("await_awaitable"));
  table.push_back(function_def<call_in_body>("call_in_body"));
  table.push_back(function_def<live_bodies>("live_bodies"));
  table.push_back(function_def<block_add>("block_add"));
}

}  // namespace velto::py::testext
