"""The awaitable bridge, driven through the probe awaitables of the test-only
extension. Every case that depends on the event loop runs on both asyncio's own
loop and uvloop."""

import asyncio
import concurrent.futures
import contextvars
import gc
import os
import subprocess
import sys
import textwrap
import threading

import pytest


request_id = contextvars.ContextVar("request_id", default="unset")


def loop_factory(name):
    if name == "uvloop":
        import uvloop  # installed with the test tools; a missing one fails the case

        return uvloop.new_event_loop
    return asyncio.new_event_loop


@pytest.fixture(params=["asyncio", "uvloop"])
def loop_name(request):
    return request.param


@pytest.fixture
def run(loop_name):
    """Runs a coroutine function to completion on a new loop of the chosen kind."""

    def run(main, *args):
        with asyncio.Runner(loop_factory=loop_factory(loop_name)) as runner:
            return runner.run(main(*args))

    return run


async def wait_for_no_live_bodies(testext, timeout=5.0):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while testext.live_bodies() and loop.time() < deadline:
        await asyncio.sleep(0.01)
    return testext.live_bodies()


def test_value_and_failure(testext, run):
    async def main():
        marker = object()
        assert await testext.sleep_value(marker) is marker
        assert await testext.sleep_value("x", 20) == "x"
        with pytest.raises(ValueError, match="^bad input$"):
            await testext.fail_after("bad input", 5)

    run(main)


def test_future_returned_at_once(testext, run):
    async def main():
        fut = testext.sleep_value(1, 200)
        assert asyncio.isfuture(fut) and not fut.done()
        assert fut.get_loop() is asyncio.get_running_loop()
        assert await fut == 1

    run(main)


def test_no_running_loop_raises_and_starts_nothing(testext):
    before = testext.live_bodies()
    with pytest.raises(RuntimeError, match="no running event loop"):
        testext.sleep_value(1, 10)
    # A loop that exists but does not run in this thread does not count either.
    loop = asyncio.new_event_loop()
    try:
        asyncio.set_event_loop(loop)
        with pytest.raises(RuntimeError, match="no running event loop"):
            testext.sleep_value(1, 10)
    finally:
        asyncio.set_event_loop(None)
        loop.close()
    assert testext.live_bodies() == before


@pytest.mark.parametrize("message, ending", [("exploded", "exploded"), ("", "unknown error")])
def test_internal_fault_is_an_exception(testext, run, message, ending):
    async def main():
        with pytest.raises(Exception) as info:
            await testext.fault_after(message, 1)
        assert str(info.value).endswith(ending)
        assert type(info.value).__bases__ == (Exception,)

    run(main)


def test_cancel_stops_the_body(testext, run):
    async def main():
        task = asyncio.ensure_future(testext.sleep_value("late", 60_000))
        await asyncio.sleep(0.05)
        assert testext.live_bodies() >= 1
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert await wait_for_no_live_bodies(testext) == 0

    run(main)


def test_cancel_stops_a_body_awaiting_python(testext, run):
    async def main():
        release = asyncio.Event()

        async def guest():
            await release.wait()
            return "late"

        task = asyncio.ensure_future(testext.await_awaitable(guest()))
        await asyncio.sleep(0.05)
        assert testext.live_bodies() >= 1
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert await wait_for_no_live_bodies(testext) == 0
        release.set()  # the guest's later result goes nowhere
        await asyncio.sleep(0.05)

    run(main)


def test_result_after_cancellation_is_dropped(testext, run, capfd):
    async def main():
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

    capfd.readouterr()
    run(main)
    assert capfd.readouterr().err == ""


def test_awaiting_python_from_a_body_sees_context(testext, run):
    async def main():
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

    run(main)


def test_awaitable_called_back_from_a_body_reuses_its_loop_and_context(testext, run):
    async def main():
        async def guest():
            return request_id.get()

        def callback():  # runs on a worker thread, inside the body, without a loop
            return testext.await_awaitable(guest())

        request_id.set("outer")
        inner = await testext.call_in_body(callback)
        assert inner.get_loop() is asyncio.get_running_loop()
        assert await inner == "outer"

    run(main)


def test_awaited_failure_and_cancellation_propagate(testext, run):
    async def main():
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

    run(main)


def test_many_concurrent_awaits(testext, run):
    async def main():
        results = await asyncio.gather(*(testext.sleep_value(i, i % 7) for i in range(10_000)))
        assert results == list(range(10_000))

    run(main)


async def settle(testext):
    gc.collect()
    await asyncio.sleep(0.01)
    testext.live_bodies()  # any entry into the binding layer applies deferred releases


def test_reference_counts_are_stable(testext, run):
    async def main():
        arg = object()
        result = object()

        async def guest():
            return result

        for _ in range(1000):
            await testext.sleep_value(arg)
            await testext.await_awaitable(guest())
        await settle(testext)
        before = sys.getrefcount(arg), sys.getrefcount(result)
        # 100,000 calls whose argument comes back as their result.
        for _ in range(100):
            await asyncio.gather(*(testext.sleep_value(arg) for _ in range(1000)))
        # Results made by Python code that a body awaited.
        for _ in range(10):
            await asyncio.gather(*(testext.await_awaitable(guest()) for _ in range(1000)))
        # Bodies dropped by cancellation release what they hold (deferred, as
        # they are dropped on workers without the interpreter lock).
        pending = [testext.sleep_value(arg, 60_000) for _ in range(1000)]
        await asyncio.sleep(0.01)
        for fut in pending:
            fut.cancel()
        del pending
        assert await wait_for_no_live_bodies(testext) == 0
        await settle(testext)
        assert (sys.getrefcount(arg), sys.getrefcount(result)) == before

    run(main)


def test_blocking_wait(testext):
    assert testext.block_add(2, 40) == 42


# ---- failures of the loop's own calls (asyncio's loop: its methods can be replaced)


def test_create_future_failure_is_raised_and_starts_nothing(testext):
    async def main():
        loop = asyncio.get_running_loop()

        def refuse():
            raise OSError("no futures today")

        loop.create_future = refuse
        try:
            with pytest.raises(OSError, match="no futures today"):
                testext.sleep_value(1, 10)
        finally:
            del loop.create_future
        assert await wait_for_no_live_bodies(testext) == 0

    asyncio.run(main())


def test_add_done_callback_failure_is_raised_and_starts_nothing(testext):
    class NoCallbacks(asyncio.Future):
        def add_done_callback(self, fn, *, context=None):
            raise LookupError("callbacks refused")

    async def main():
        loop = asyncio.get_running_loop()
        loop.create_future = lambda: NoCallbacks(loop=loop)
        try:
            with pytest.raises(LookupError, match="callbacks refused"):
                testext.sleep_value(1, 10)
        finally:
            del loop.create_future
        assert await wait_for_no_live_bodies(testext) == 0

    asyncio.run(main())


def test_failing_cancelled_is_printed_and_delivery_goes_ahead(testext, capfd):
    class Fragile(asyncio.Future):
        def cancelled(self):
            raise ArithmeticError("cannot tell")

    async def main():
        loop = asyncio.get_running_loop()
        loop.create_future = lambda: Fragile(loop=loop)
        try:
            fut = testext.sleep_value("delivered", 5)
        finally:
            del loop.create_future
        assert await fut == "delivered"
        await asyncio.sleep(0.05)  # the done-callback asks once more

    capfd.readouterr()
    asyncio.run(main())
    err = capfd.readouterr().err
    assert err.count("ArithmeticError: cannot tell") >= 2, err


# ---- loop shutdown, in a process of its own


def run_script(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=dict(os.environ), timeout=60)


def test_closed_loop_leaves_future_pending_quietly(testext, loop_name):
    out = run_script(f"""
        import asyncio, sys, time
        sys.path.insert(0, {os.path.dirname(testext.__file__)!r})
        import _velto_testext as t
        if {loop_name!r} == "uvloop":
            import uvloop
            loop = uvloop.new_event_loop()
        else:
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
    # Nobody can take the outcome any more: it is dropped without a word.
    assert out.stderr == ""


def test_awaited_done_callback_checks_its_arguments(testext, run):
    async def main():
        found = []

        async def guest():
            # The bridge attached its done callback to this task before it ran.
            for callback, _ctx in asyncio.current_task()._callbacks:
                if getattr(callback, "__name__", "") == "_velto_awaited_done":
                    found.append(callback)
            return "ok"

        assert await testext.await_awaitable(guest()) == "ok"
        assert len(found) == 1
        for args in [(), (None, None)]:
            with pytest.raises(TypeError, match="done callback takes 1 argument"):
                found[0](*args)

    run(main)


# ---- delivery paths


def test_loop_without_reader_support_still_gets_results(testext):
    class NoReaders(asyncio.SelectorEventLoop):
        def add_reader(self, fd, callback, *args):
            raise NotImplementedError

    async def main():
        assert await testext.sleep_value("one") == "one"
        results = await asyncio.gather(*(testext.sleep_value(i, i % 3) for i in range(500)))
        assert results == list(range(500))
        with pytest.raises(ValueError, match="^late$"):
            await testext.fail_after("late", 2)
        # Nothing is kept on this path either.
        arg = object()
        await settle(testext)
        before = sys.getrefcount(arg)
        for _ in range(20):
            await asyncio.gather(*(testext.sleep_value(arg) for _ in range(1000)))
        await settle(testext)
        assert sys.getrefcount(arg) == before

    with asyncio.Runner(loop_factory=NoReaders) as runner:
        runner.run(main())


class NoReaders(asyncio.SelectorEventLoop):
    """A loop that cannot watch file descriptors: results take its thread-safe call."""

    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


@pytest.mark.parametrize("factory", ["asyncio", "uvloop", "no_readers"])
def test_results_made_by_the_receiving_loop(testext, factory):
    """A body may leave the making of its result to the loop: made on the
    loop's thread (when it watches the bridge's port), a raised error becomes
    the future's, a cancelled future's result is never made."""
    made_on = []

    def make(value):
        def fn():
            made_on.append(threading.get_ident())
            if isinstance(value, Exception):
                raise value
            return value
        return fn

    async def main():
        marker = object()
        assert await testext.made_later(make(marker)) is marker
        assert await testext.made_later(make("late"), 5) == "late"
        assert await testext.none_after() is None
        assert await testext.none_after(3) is None
        with pytest.raises(KeyError, match="gone"):
            await testext.made_later(make(KeyError("gone")), 2)
        results = await asyncio.gather(*(testext.made_later(make(i), i % 3) for i in range(300)))
        assert results == list(range(300))
        if factory != "no_readers":  # there a worker hands results over, and makes them
            assert set(made_on) == {threading.get_ident()}
        count = len(made_on)
        fut = testext.made_later(make("never"), 50)
        fut.cancel()
        await asyncio.sleep(0.2)
        assert len(made_on) == count
        assert await wait_for_no_live_bodies(testext) == 0

    factories = {"asyncio": asyncio.new_event_loop, "no_readers": NoReaders}
    factory_fn = factories.get(factory) or loop_factory(factory)
    with asyncio.Runner(loop_factory=factory_fn) as runner:
        runner.run(main())


def test_failing_completion_goes_to_the_loop_exception_handler(testext):
    class Refusing(asyncio.Future):
        def set_result(self, result):
            raise ArithmeticError("result refused")

    async def main():
        loop = asyncio.get_running_loop()
        seen = []
        loop.set_exception_handler(lambda _loop, ctx: seen.append(ctx))
        loop.create_future = lambda: Refusing(loop=loop)
        try:
            refused = testext.sleep_value("x")
        finally:
            del loop.create_future
        # Completions after the failing one are not held up by it.
        assert await testext.sleep_value("next", 5) == "next"
        for _ in range(100):
            if seen:
                break
            await asyncio.sleep(0.01)
        assert len(seen) == 1 and isinstance(seen[0]["exception"], ArithmeticError)
        assert seen[0]["future"] is refused and not refused.done()

    asyncio.run(main())


def test_loops_on_several_threads_get_their_own_results(testext, loop_name):
    def worker(tag):
        async def main():
            results = await asyncio.gather(*(testext.sleep_value((tag, i), i % 3)
                                             for i in range(2000)))
            assert results == [(tag, i) for i in range(2000)]
            return asyncio.get_running_loop()

        with asyncio.Runner(loop_factory=loop_factory(loop_name)) as runner:
            runner.run(main())
        return tag

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        assert sorted(pool.map(worker, range(4))) == [0, 1, 2, 3]
