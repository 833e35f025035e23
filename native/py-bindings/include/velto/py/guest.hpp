// The Python tool adapter of the guest registries: a registered Python object
// serving as a native tool.
#pragma once

#include <memory>
#include <vector>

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

// For the cycle collector, over the tools of a set that one Python object
// owns alone: reports to `visit` the Python object of each guest tool adapter
// among `tools` that holds it through `tools` only. An adapter or a target
// holder shared with anything else (a worker running the tool) is skipped:
// that owner keeps it alive.
int visit_guest_targets(const std::vector<std::shared_ptr<velto::tool::Tool>>& tools, visitproc visit,
                        void* arg) noexcept;

}  // namespace velto::py::guest
