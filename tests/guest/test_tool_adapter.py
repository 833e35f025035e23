"""The Python tool adapter, driven by native code through the test extension:
`invoke_guest_tool` awaits a tool of a set built by the shipped `guest` and
`tool` submodules from a runtime worker."""

import asyncio
import contextvars
import gc
import sys
import weakref

import pytest

from velto_agents._native import errors, guest, tool


CTX = {
    "tool_call_id": "call-1",
    "agent_id": "agent-7",
    "trace": ["a", "b"],
    "tokens_remaining": 4_000_000_000,
    "time_ms_remaining": 2**40,
    "iterations_remaining": 3,
}


@pytest.fixture(autouse=True)
def clean_factories(testext):
    guest.clear_factories()
    yield
    guest.clear_factories()


def build(target, key="t"):
    guest.register_tool_factory(key, target, tool.ToolDescriptor(key, f"name-{key}", "d"))
    return guest.build_guest_toolset("s", "1.0.0", [key])


async def invoke(testext, target, args=None, ctx=None, **kw):
    return await testext.invoke_guest_tool(build(target), 0, args, ctx, **kw)


def agent_error_text(info):
    assert type(info.value) is errors.AgentError
    return str(info.value)


async def failure(testext, target, args=None, **kw):
    with pytest.raises(Exception) as info:
        await invoke(testext, target, args, **kw)
    text = agent_error_text(info)
    assert text.startswith("tool invocation failed: ")
    return text.removeprefix("tool invocation failed: ")


class Recorder:
    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def invoke(self, args, ctx):
        self.calls.append((args, ctx))
        return self.result if self.result is not None else {"got": args}


async def test_plain_object_gets_sorted_args_and_the_context(testext):
    r = Recorder()
    out = await invoke(testext, r, {"b": 1, "a": [None, 2.5]}, CTX)
    assert out == {"got": {"a": [None, 2.5], "b": 1}}
    args, ctx = r.calls[0]
    assert list(args) == ["a", "b"]
    assert list(ctx) == ["tool_call_id", "agent_id", "trace", "tokens_remaining", "time_ms_remaining",
                         "iterations_remaining"]
    assert ctx == CTX


async def test_context_without_agent_id(testext):
    r = Recorder(result=1)
    await invoke(testext, r, None, {"tool_call_id": "x"})
    args, ctx = r.calls[0]
    assert args is None
    assert ctx == {"tool_call_id": "x", "trace": [], "tokens_remaining": 0, "time_ms_remaining": 0,
                   "iterations_remaining": 0}


async def test_factory_function_is_called_per_invocation(testext):
    made = []

    def factory():
        r = Recorder(result=len(made))
        made.append(r)
        return r

    ts = build(factory)
    assert await testext.invoke_guest_tool(ts, 0, {}) == 0
    assert await testext.invoke_guest_tool(ts, 0, {}) == 1
    assert [len(r.calls) for r in made] == [1, 1]


async def test_callable_with_invoke_is_used_directly(testext):
    class Both:
        def __call__(self):
            raise AssertionError("must not be called")

        def invoke(self, args, ctx):
            return "direct"

    assert await invoke(testext, Both(), {}) == "direct"


async def test_class_with_invoke_is_used_as_it_is(testext):
    class Tool:
        def invoke(self, args, ctx):
            return 1

    message = await failure(testext, Tool, {})
    assert message.startswith("guest tool: TypeError: ")
    assert "invoke() missing 1 required positional argument" in message


async def test_async_invoke_runs_on_the_callers_loop(testext):
    loop = asyncio.get_running_loop()
    var = contextvars.ContextVar("var")
    var.set("caller")
    seen = {}

    class AsyncTool:
        async def invoke(self, args, ctx):
            seen["loop"] = asyncio.get_running_loop()
            seen["var"] = var.get()
            var.set("changed by tool")
            await asyncio.sleep(0)
            return {"echo": args, "id": ctx["tool_call_id"]}

    assert await invoke(testext, AsyncTool(), [1, "x"], {"tool_call_id": "c"}) == {"echo": [1, "x"], "id": "c"}
    assert seen == {"loop": loop, "var": "caller"}
    assert var.get() == "caller"


@pytest.mark.parametrize("target,message", [
    (lambda: _Raises(RuntimeError("boom"), is_async=True), "guest tool await: RuntimeError: boom"),
    (lambda: _Raises(ValueError("bad input")), "guest tool: ValueError: bad input"),
    (lambda: _Raises(_BadStr()), "guest tool: _BadStr: <exception str() failed>"),
    (lambda: _Returns(float("nan")), "guest tool result: RuntimeError: expected value at line 1 column 1"),
    (lambda: _Returns({1, 2}), "guest tool result: TypeError: Object of type set is not JSON serializable"),
    (lambda: object(), "guest tool: AttributeError: 'object' object has no attribute 'invoke'"),
    (lambda: (lambda: 42), "guest tool: AttributeError: 'int' object has no attribute 'invoke'"),
    (lambda: _Raises(KeyError("k")), "guest tool: KeyError: 'k'"),
])
async def test_failures(testext, target, message):
    assert await failure(testext, target(), {}) == message


async def test_future_result_is_not_awaited(testext):
    loop = asyncio.get_running_loop()
    fut = loop.create_future()
    fut.set_result(1)
    message = await failure(testext, _Returns(fut), {})
    assert message == "guest tool result: TypeError: Object of type Future is not JSON serializable"


async def test_none_result_is_null(testext):
    assert await invoke(testext, _Returns(None, raw=True), {}) is None


async def test_coroutine_without_a_loop_fails_at_hand_over(testext):
    # Unscoped, the adapter looks for a loop running in the worker thread.
    message = await failure(testext, _Raises(RuntimeError("never"), is_async=True), {}, scoped=False)
    assert message == "guest tool coroutine: RuntimeError: no running event loop"


async def test_failure_leaves_the_adapter_usable(testext):
    calls = []

    class Flaky:
        def invoke(self, args, ctx):
            calls.append(1)
            if len(calls) == 1:
                raise ValueError("first")
            return "second"

    ts = build(Flaky())
    with pytest.raises(Exception) as info:
        await testext.invoke_guest_tool(ts, 0, {})
    assert agent_error_text(info) == "tool invocation failed: guest tool: ValueError: first"
    assert await testext.invoke_guest_tool(ts, 0, {}) == "second"


async def test_first_object_and_descriptor_stay_when_registered_again_without_one(testext):
    first, second = Recorder(result="first"), Recorder(result="second")
    guest.register_tool_factory("t", first, tool.ToolDescriptor("t", "first-name", "first"))
    guest.register_tool_factory("t", second)
    ts = guest.build_guest_toolset("s", "1.0.0")
    assert testext.tool_descriptor(ts, 0) == ("t", "first-name", "first")
    assert await testext.invoke_guest_tool(ts, 0, {}) == "first"


async def test_built_set_outlives_clear(testext):
    ts = build(Recorder(result="still"))
    assert guest.clear_factories() == 2
    assert await testext.invoke_guest_tool(ts, 0, {}) == "still"


def dicts_alive():
    return sum(1 for o in gc.get_objects() if type(o) is dict)


@pytest.mark.parametrize("is_async", [False, True])
async def test_reference_counts_stay_flat(testext, is_async):
    arg_marker = "marker-text-for-refcount"

    class Tool:
        def invoke(self, args, ctx):
            return args

    class AsyncTool:
        async def invoke(self, args, ctx):
            return args

    target = AsyncTool() if is_async else Tool()
    ts = build(target)
    await testext.invoke_guest_tool(ts, 0, {"k": arg_marker}, CTX, repeat=100)
    gc.collect()
    before = (sys.getrefcount(target), sys.getrefcount(type(target)), dicts_alive())
    n = 10_000 if not is_async else 2_000
    assert await testext.invoke_guest_tool(ts, 0, {"k": arg_marker}, CTX, repeat=n) == {"k": arg_marker}
    testext.live_bodies()  # any entry drains releases deferred by the workers
    gc.collect()
    after = (sys.getrefcount(target), sys.getrefcount(type(target)), dicts_alive())
    assert after[0] == before[0] and after[1] == before[1]
    # The argument and context dictionaries of every invocation are gone.
    assert after[2] - before[2] < n // 10


async def test_tool_set_dropped_on_a_worker(testext):
    target = Recorder(result=1)
    ref = weakref.ref(target)
    ts = build(target)
    guest.clear_factories()
    pending = testext.drop_tool_set_on_worker(ts)
    del ts, target
    assert await pending == 1  # the body held the last handle and dropped it
    testext.live_bodies()  # drains the release the worker deferred
    gc.collect()
    assert ref() is None


async def test_concurrent_invocations(testext):
    class AsyncTool:
        async def invoke(self, args, ctx):
            await asyncio.sleep(0.001)
            return args["i"]

    ts = build(AsyncTool())
    results = await asyncio.gather(*(testext.invoke_guest_tool(ts, 0, {"i": i}) for i in range(200)))
    assert results == list(range(200))


class _BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class _Raises:
    def __init__(self, exc, is_async=False):
        self.exc = exc
        self.is_async = is_async

    def invoke(self, args, ctx):
        if self.is_async:
            async def go():
                raise self.exc
            return go()
        raise self.exc


class _Returns:
    def __init__(self, value, raw=False):
        self.value = value

    def invoke(self, args, ctx):
        return self.value
