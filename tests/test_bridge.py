"""The awaitable bridge, driven through the probe awaitables of the test-only
extension."""

import asyncio
import contextvars
import gc
import os
import subprocess
import sys
import textwrap

import pytest


request_id = contextvars.ContextVar("request_id", default="unset")


async def wait_for_no_live_bodies(testext, timeout=5.0):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while testext.live_bodies() and loop.time() < deadline:
        await asyncio.sleep(0.01)
    return testext.live_bodies()


async def test_value_and_failure(testext):
    marker = object()
    assert await testext.sleep_value(marker) is marker
    assert await testext.sleep_value("x", 20) == "x"
    with pytest.raises(ValueError, match="^bad input$"):
        await testext.fail_after("bad input", 5)


async def test_future_returned_at_once(testext):
    fut = testext.sleep_value(1, 200)
    assert isinstance(fut, asyncio.Future) and not fut.done()
    assert await fut == 1


def test_no_running_loop_raises_and_starts_nothing(testext):
    before = testext.live_bodies()
    with pytest.raises(RuntimeError, match="no running event loop"):
        testext.sleep_value(1, 10)
    assert testext.live_bodies() == before


async def test_internal_fault_is_an_exception(testext):
    with pytest.raises(Exception) as info:
        await testext.fault_after("exploded", 1)
    assert str(info.value).endswith("exploded")
    assert type(info.value).__bases__ == (Exception,)


async def test_cancel_stops_the_body(testext):
    task = asyncio.ensure_future(testext.sleep_value("late", 60_000))
    await asyncio.sleep(0.05)
    assert testext.live_bodies() >= 1
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert await wait_for_no_live_bodies(testext) == 0


async def test_result_after_cancellation_is_dropped(testext):
    errors = []
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda _loop, ctx: errors.append(ctx))
    fut = testext.spin_value("done", 100)
    await asyncio.sleep(0.02)   # the body is busy without a suspension point
    fut.cancel()
    await asyncio.sleep(0.3)    # it finishes meanwhile; the result is dropped
    assert fut.cancelled()
    assert await wait_for_no_live_bodies(testext) == 0
    assert errors == []


async def test_awaiting_python_from_a_body_sees_context(testext):
    seen = []

    async def guest():
        seen.append(request_id.get())
        request_id.set("changed-in-guest")
        await asyncio.sleep(0)
        return 42

    request_id.set("caller")
    assert await testext.await_awaitable(guest()) == 42
    assert seen == ["caller"]
    assert request_id.get() == "caller"


async def test_awaited_failure_and_cancellation_propagate(testext):
    async def boom():
        raise KeyError("k")

    with pytest.raises(KeyError):
        await testext.await_awaitable(boom())

    async def cancelled():
        raise asyncio.CancelledError()

    with pytest.raises(asyncio.CancelledError):
        await testext.await_awaitable(cancelled())
    with pytest.raises(TypeError):
        await testext.await_awaitable(123)


async def test_many_concurrent_awaits(testext):
    results = await asyncio.gather(*(testext.sleep_value(i, i % 7) for i in range(10_000)))
    assert results == list(range(10_000))


async def test_reference_counts_are_stable(testext):
    arg = object()
    for _ in range(1000):
        await testext.sleep_value(arg)
    gc.collect()
    await asyncio.sleep(0.01)
    testext.live_bodies()  # any entry applies deferred releases
    before = sys.getrefcount(arg)
    for _ in range(100):
        await asyncio.gather(*(testext.sleep_value(arg) for _ in range(1000)))
    gc.collect()
    await asyncio.sleep(0.01)  # let deferred releases be applied on the next entry
    testext.live_bodies()
    assert sys.getrefcount(arg) == before


def test_blocking_wait(testext):
    assert testext.block_add(2, 40) == 42


def run_script(code):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=60)


def test_closed_loop_leaves_future_pending_and_prints(testext):
    out = run_script(f"""
        import asyncio, sys, time
        sys.path.insert(0, {os.path.dirname(testext.__file__)!r})
        import _velto_testext as t
        loop = asyncio.new_event_loop()
        async def start():
            return t.sleep_value(1, 100)
        fut = loop.run_until_complete(start())
        loop.close()
        time.sleep(0.5)
        t.live_bodies()
        print("pending" if not fut.done() else "done")
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "pending"
    assert "Event loop is closed" in out.stderr


def test_uvloop(testext):
    pytest.importorskip("uvloop")
    out = run_script(f"""
        import asyncio, contextvars, sys
        import uvloop
        sys.path.insert(0, {os.path.dirname(testext.__file__)!r})
        import _velto_testext as t
        var = contextvars.ContextVar("v")
        async def guest():
            return var.get()
        async def main():
            var.set("ctx")
            assert await t.sleep_value(5, 5) == 5
            assert await t.await_awaitable(guest()) == "ctx"
            r = await asyncio.gather(*(t.sleep_value(i) for i in range(10000)))
            assert r == list(range(10000))
            task = asyncio.ensure_future(t.sleep_value(0, 60000))
            await asyncio.sleep(0.05)
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                pass
            for _ in range(100):
                if not t.live_bodies():
                    break
                await asyncio.sleep(0.01)
            assert t.live_bodies() == 0
            try:
                await t.fail_after("x")
            except ValueError:
                print("ok")
        uvloop.run(main())
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
