"""Synthesis streams of the `tts` submodule: `SynthesisStream.close` and
`events`, the chunk iterator over the mock's and a scripted backend's
streams, cancellation, and resources over many chunks."""

import asyncio
import gc
import sys

import pytest

from velto_agents._native import tts

CHUNK_BYTES = 1600 * 4  # a tenth of a second of 16 kHz 32-bit float samples


def request(seconds=1):
    # The mock speaks 80 characters a second.
    return tts.tts_request("a" * (80 * seconds), tts.voice_library("x"))


async def open_stream(seconds=1):
    return await tts.mock_tts().synthesize_stream(request(seconds))


def chunk(seq, final=False, size=3):
    return {"seq": seq, "final": final, "size": size}


# ---- chunks through async for -------------------------------------------------------------


async def test_async_for_yields_every_chunk_in_order():
    stream = await open_stream(2)
    it = stream.events()
    assert type(it) is tts.AudioChunkIter and it.__aiter__() is it
    chunks = [c async for c in it]
    assert all(type(c) is tts.AudioChunk for c in chunks)
    assert [c.seq for c in chunks] == list(range(20))
    assert [c.is_final for c in chunks] == [False] * 19 + [True]
    assert {c.bytes() for c in chunks} == {b"\0" * CHUNK_BYTES}


async def test_short_request_gives_one_final_chunk():
    stream = await tts.mock_tts().synthesize_stream(tts.tts_request("hi", tts.voice_library("x")))
    chunks = [c async for c in stream.events()]
    assert [(c.seq, c.is_final, len(c.bytes())) for c in chunks] == [(0, True, CHUNK_BYTES)]


async def test_end_repeats_stop_async_iteration():
    stream = await open_stream()
    it = stream.events()
    assert len([c async for c in it]) == 10
    for _ in range(3):
        with pytest.raises(StopAsyncIteration) as e:
            await it.__anext__()
        assert e.value.args == ("",)
    with pytest.raises(StopAsyncIteration):  # another iterator of the stream has ended too
        await stream.events().__anext__()


async def test_two_iterators_share_the_one_stream():
    stream = await open_stream()
    a, b = stream.events(), stream.events()
    seqs = [(await it.__anext__()).seq for it in (a, b, a, b, a, b, a, b, a, b)]
    assert seqs == list(range(10))  # each chunk once, in order, whichever iterator asks
    for it in (a, b):
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()


async def test_steps_started_together_take_chunks_in_order():
    stream = await open_stream()
    it = stream.events()
    chunks = await asyncio.gather(*(it.__anext__() for _ in range(10)))
    assert [c.seq for c in chunks] == list(range(10))


async def test_error_item_ends_only_its_step(testext):
    backend = testext.tts_scripted([chunk(0), {"error": "boom"}, chunk(1, True)])
    it = (await backend.synthesize_stream(request())).events()
    assert (await it.__anext__()).seq == 0
    with pytest.raises(RuntimeError) as e:
        await it.__anext__()
    assert str(e.value) == "transport error: boom"
    assert type(e.value) is RuntimeError
    last = await it.__anext__()
    assert (last.seq, last.is_final, last.bytes()) == (1, True, b"\x07\x07\x07")
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()


async def test_async_for_ends_with_the_error(testext):
    backend = testext.tts_scripted([chunk(0), chunk(1), {"error": "lost"}, chunk(2, True)])
    seen = []
    with pytest.raises(RuntimeError, match="^transport error: lost$"):
        async for c in (await backend.synthesize_stream(request())).events():
            seen.append(c.seq)
    assert seen == [0, 1]


# ---- close --------------------------------------------------------------------------------------


async def test_close_repeats_and_later_iterators_end_at_once():
    stream = await open_stream()
    assert await stream.close() is None
    assert await stream.close() is None
    it = stream.events()
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()
    assert await stream.close() is None


async def test_close_ends_a_waiting_step(testext):
    stream = await testext.tts_scripted([chunk(0)], False).synthesize_stream(request())
    it = stream.events()
    assert (await it.__anext__()).seq == 0
    step = asyncio.ensure_future(it.__anext__())
    await asyncio.sleep(0.05)
    assert not step.done()
    # The pending step holds no lock that close needs.
    assert await asyncio.wait_for(stream.close(), 10) is None
    with pytest.raises(StopAsyncIteration):
        await asyncio.wait_for(step, 10)


async def test_failed_close_raises_its_text_and_keeps_the_stream(testext):
    backend = testext.tts_scripted([chunk(0), {"close_error": "close refused"}, chunk(1, True)])
    stream = await backend.synthesize_stream(request())
    for _ in range(2):  # each call reaches the stream's own close again
        with pytest.raises(RuntimeError) as e:
            await stream.close()
        assert str(e.value) == "transport error: close refused" and type(e.value) is RuntimeError
    assert [c.seq async for c in stream.events()] == [0, 1]


async def test_concurrent_closes_all_complete():
    stream = await open_stream()
    assert await asyncio.gather(*(stream.close() for _ in range(10))) == [None] * 10


def test_no_running_loop_raises_at_once():
    async def opened():
        return await open_stream()

    stream = asyncio.run(opened())
    it = stream.events()
    with pytest.raises(RuntimeError, match="no running event loop"):
        stream.close()
    with pytest.raises(RuntimeError, match="no running event loop"):
        it.__anext__()

    async def rest():
        return [c.seq async for c in it]

    assert asyncio.run(rest()) == list(range(10))  # nothing was taken or closed


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.close(1), "SynthesisStream.close() takes 0 positional arguments but 1 was given"),
        (lambda s: s.events(now=True), "SynthesisStream.events() got an unexpected keyword argument 'now'"),
    ],
)
async def test_argument_errors(call, message):
    stream = await open_stream()
    with pytest.raises(TypeError) as e:
        call(stream)
    assert str(e.value) == message


# ---- cancellation ------------------------------------------------------------------------------


async def test_cancelled_step_takes_no_chunk(testext):
    stream = await testext.tts_scripted([], False).synthesize_stream(request())
    it = stream.events()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(it.__anext__(), 0.05)
    waiting = asyncio.ensure_future(it.__anext__())
    behind = asyncio.ensure_future(it.__anext__())
    await asyncio.sleep(0.05)
    behind.cancel()
    waiting.cancel()
    for step in (waiting, behind):
        with pytest.raises(asyncio.CancelledError):
            await step
    await stream.close()
    with pytest.raises(StopAsyncIteration):
        await asyncio.wait_for(it.__anext__(), 10)


@pytest.mark.parametrize("delay", [0, 0.0002, 0.001])
async def test_step_cancelled_as_its_chunk_arrives_gives_the_chunk_back(testext, delay):
    # The step is cancelled while its chunk is on the way to the loop: the
    # chunk goes to the next step unless the step's future already held it.
    backend = testext.tts_scripted([], False)
    stream = await backend.synthesize_stream(request())
    it = stream.events()
    for n in range(20):
        step = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0.003)
        testext.tts_scripted_feed(backend, chunk(n))
        await asyncio.sleep(delay)
        if step.cancel():
            got = await asyncio.wait_for(it.__anext__(), 10)
        else:
            got = step.result()
        assert got.seq == n
    testext.tts_scripted_feed(backend, None)
    with pytest.raises(StopAsyncIteration):
        await asyncio.wait_for(it.__anext__(), 10)


async def test_chunks_fed_later_reach_waiting_steps_in_order(testext):
    backend = testext.tts_scripted([chunk(0)], False)
    stream = await backend.synthesize_stream(request())
    it = stream.events()
    steps = [asyncio.ensure_future(it.__anext__()) for _ in range(6)]
    await asyncio.sleep(0.02)
    for n in range(1, 5):
        testext.tts_scripted_feed(backend, chunk(n))
    testext.tts_scripted_feed(backend, {"error": "cut"})
    got = await asyncio.wait_for(asyncio.gather(*steps, return_exceptions=True), 10)
    assert [c.seq for c in got[:5]] == [0, 1, 2, 3, 4]
    assert str(got[5]) == "transport error: cut"
    testext.tts_scripted_feed(backend, None)
    assert [c async for c in it] == []


# ---- lifetimes and resources -------------------------------------------------------------------


async def test_deleted_stream_object_keeps_its_iterator_working():
    stream = await open_stream()
    it = stream.events()
    del stream
    gc.collect()
    assert len([c async for c in it]) == 10


async def test_reference_counts_stay_flat_over_100000_chunks():
    backend = tts.mock_tts()
    req = request(100)  # 1000 chunks of 6.4 kB a stream

    async def run(streams):
        n = 0
        for _ in range(streams):
            stream = await backend.synthesize_stream(req)
            async for c in stream.events():
                n += 1
            await stream.close()
        return n

    assert await run(5) == 5_000  # warm up caches and free lists
    gc.collect()
    before = (sys.getrefcount(backend), sys.getrefcount(req), len(gc.get_objects()))
    assert await run(100) == 100_000
    gc.collect()
    after = (sys.getrefcount(backend), sys.getrefcount(req), len(gc.get_objects()))
    assert after[:2] == before[:2]
    assert after[2] - before[2] < 1_000


@pytest.mark.parametrize("loop_name", ["asyncio", "uvloop"])
def test_stream_under_each_loop(loop_name):
    if loop_name == "uvloop":
        import uvloop

        factory = uvloop.new_event_loop
    else:
        factory = asyncio.new_event_loop

    async def main():
        stream = await open_stream()
        seqs = [c.seq async for c in stream.events()]
        await stream.close()
        return seqs

    with asyncio.Runner(loop_factory=factory) as runner:
        assert runner.run(main()) == list(range(10))
