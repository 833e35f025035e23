// The Python tool adapter of the guest registries: a registered Python object
// serving as a native tool.
#pragma once

#include <memory>

#include "velto/py/bridge.hpp"
#include "velto/py/ref.hpp"
#include "velto/tool/trait.hpp"

namespace velto::py::guest {

// One registered Python object, shared by the registries and the adapters
// built from them. Dropping the last holder on a thread without the
// interpreter lock defers the object's release.
struct TargetHolder {
  Ref object;
};
using TargetPtr = std::shared_ptr<const TargetHolder>;

// Names the task locals (event loop and context variables) of the awaitable
// call that invokes guest tools from this thread: an adapter whose `invoke`
// is called while a scope is alive runs a coroutine result on that loop.
// Hold it only around the synchronous call to `Tool::invoke`:
//   auto op = [&] { ToolInvokeScope s(locals); return tool->invoke(args, ctx); }();
//   auto result = co_await std::move(op);
// Without a scope a coroutine runs on the loop running in the thread that
// polls the computation, and fails when there is none.
class ToolInvokeScope {
 public:
  explicit ToolInvokeScope(TaskLocalsPtr locals);
  ~ToolInvokeScope();
  ToolInvokeScope(const ToolInvokeScope&) = delete;
  ToolInvokeScope& operator=(const ToolInvokeScope&) = delete;

 private:
  TaskLocalsPtr previous_;
};

// A shared native tool over `target` with its own copy of `descriptor`.
std::shared_ptr<velto::tool::Tool> make_adapter(velto::tool::ToolDescriptor descriptor, TargetPtr target);

}  // namespace velto::py::guest
