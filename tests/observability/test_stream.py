import asyncio
import gc

import pytest

from velto_agents._native import observability

TIMEOUT = 30


async def next_event(stream):
    return await asyncio.wait_for(stream.__anext__(), TIMEOUT)


def test_aiter_is_the_stream(bus):
    stream = bus.stream()
    assert stream.__aiter__() is stream


def test_anext_without_loop_raises(bus):
    with pytest.raises(RuntimeError):
        bus.stream().__anext__()


async def test_two_streams_each_get_their_own_object(bus):
    s1, s2 = bus.stream(), bus.stream()
    bus.emit_tool_invoked("t", 1, 2, True)
    e1, e2 = await next_event(s1), await next_event(s2)
    assert e1 is not e2
    assert e1.to_dict() == e2.to_dict()


async def test_stream_opened_after_an_emit_misses_it(bus):
    bus.emit_tool_invoked("early", 1, 2, True)
    stream = bus.stream()
    bus.emit_tool_invoked("late", 1, 2, True)
    assert (await next_event(stream)).to_dict()["event"]["tool_id"] == "late"


async def test_draining_after_the_bus_is_gone():
    bus = observability.EventBus()
    stream = bus.stream()
    for i in range(3):
        bus.emit_workflow_step("w", f"s{i}", "k", i, True)
    del bus
    gc.collect()
    steps = [e.to_dict()["event"]["step_id"] async for e in stream]
    assert steps == ["s0", "s1", "s2"]
    for _ in range(2):
        with pytest.raises(StopAsyncIteration):
            await next_event(stream)


async def test_pending_steps_are_served_in_call_order(bus):
    stream = bus.stream()
    futures = [stream.__anext__() for _ in range(4)]
    await asyncio.sleep(0.01)
    for i in range(4):
        bus.emit_run("backpressure", run_id=f"r{i}")
    events = await asyncio.wait_for(asyncio.gather(*futures), TIMEOUT)
    assert [e.run_id for e in events] == ["r0", "r1", "r2", "r3"]


async def test_call_order_holds_when_events_are_already_queued(bus):
    stream = bus.stream()
    for i in range(50):
        bus.emit_run("backpressure", run_id=f"r{i}")
    futures = [stream.__anext__() for _ in range(50)]
    events = await asyncio.wait_for(asyncio.gather(*futures), TIMEOUT)
    assert [e.run_id for e in events] == [f"r{i}" for i in range(50)]


async def test_cancelled_step_leaves_its_envelope_queued(bus):
    stream = bus.stream()
    pending = stream.__anext__()
    await asyncio.sleep(0.01)
    pending.cancel()
    await asyncio.sleep(0.01)
    bus.emit_run("backpressure", run_id="kept")
    assert (await next_event(stream)).run_id == "kept"


async def test_cancelling_in_the_same_instant_loses_nothing(bus):
    # Each round cancels a step right after the envelopes are emitted, so the
    # step may already have taken one; whatever it took must come back first.
    stream = bus.stream()
    sent = []
    got = []
    for i in range(40):
        doomed = stream.__anext__()
        bus.emit_run("backpressure", run_id=f"r{i}")
        sent.append(f"r{i}")
        if i % 3 == 0:
            await asyncio.sleep(0)
        doomed.cancel()
        if i % 4 == 0:
            got.append((await next_event(stream)).run_id)
    while len(got) < len(sent):
        got.append((await next_event(stream)).run_id)
    assert got == sent


async def test_async_for_waits_while_the_bus_lives(bus):
    stream = bus.stream()

    async def collect():
        out = []
        async for event in stream:
            out.append(event.run_id)
            if len(out) == 2:
                return out

    task = asyncio.ensure_future(collect())
    await asyncio.sleep(0.01)
    assert not task.done()
    bus.emit_run("backpressure", run_id="a")
    bus.emit_run("backpressure", run_id="b")
    assert await asyncio.wait_for(task, TIMEOUT) == ["a", "b"]


def test_dropped_stream_stops_queueing(bus):
    stream = bus.stream()
    del stream
    gc.collect()
    for _ in range(3):
        assert bus.emit_run("backpressure") is None
