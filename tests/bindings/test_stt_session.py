"""Live transcription sessions of the `stt` submodule over the mock backend:
the awaitable methods, their lock order and cancellation, the event
iterators, and the interpreter-lock rules under threads."""

import asyncio
import gc
import sys
import threading
import time

import pytest

from velto_agents._native import stt, voice

CONSUMED = "StreamingSession was consumed (e.g. by VoiceSession.open)"
ALREADY_CONSUMED = "StreamingSession already consumed (e.g. by VoiceSession.open)"


def partial(total):
    return f"(partial {total})"


async def open_session(text=None):
    return await stt.mock_speech_to_text(text=text).open_stream()


async def drain(it, count):
    return [await it.__anext__() for _ in range(count)]


# ---- methods and events ------------------------------------------------------------------


async def test_events_follow_pushes_then_final_then_end():
    s = await open_session("all done")
    for size in (3, 4, 5):
        assert await s.push_audio(b"x" * size) is None
    assert await s.finish() is None
    assert await s.close() is None
    seen = [(ev.kind, ev.to_dict()) async for ev in s.events()]
    assert [k for k, _ in seen] == ["partial", "partial", "partial", "final"]
    assert [d["text"] for _, d in seen[:3]] == [partial(3), partial(7), partial(12)]
    assert seen[3][1] == {
        "kind": "final",
        "segment": {"confidence": 1.0, "end_ms": 0, "speaker": None, "start_ms": 0,
                    "text": "all done", "words": []},
    }


async def test_empty_chunk_is_passed_on():
    s = await open_session()
    await s.push_audio(b"")
    await s.close()
    assert [repr(ev) async for ev in s.events()] == ['StreamEvent.Partial("(partial 0)")']


async def test_bytes_subclass_is_accepted():
    class Raw(bytes):
        pass

    s = await open_session()
    await s.push_audio(Raw(b"abc"))
    await s.close()
    assert [ev.to_dict()["text"] async for ev in s.events()] == [partial(3)]


@pytest.mark.parametrize("bad", [bytearray(b"x"), memoryview(b"x"), "x", None, 3])
async def test_push_audio_refuses_non_bytes_before_any_awaitable(bad):
    s = await open_session()
    with pytest.raises(TypeError) as e:
        s.push_audio(bad)
    assert str(e.value) == (
        f"argument 'data': '{type(bad).__name__}' object cannot be converted to 'PyBytes'"
    )
    await s.close()
    assert [ev async for ev in s.events()] == []  # nothing reached the session


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.push_audio(), "StreamingSession.push_audio() missing 1 required positional argument: 'data'"),
        (lambda s: s.push_audio(b"", b""), "StreamingSession.push_audio() takes 1 positional arguments but 2 were given"),
        (lambda s: s.push_audio(b"", data=b""), "StreamingSession.push_audio() got multiple values for argument 'data'"),
        (lambda s: s.finish(now=True), "StreamingSession.finish() got an unexpected keyword argument 'now'"),
    ],
)
async def test_argument_errors_are_raised_by_the_call(call, message):
    s = await open_session()
    with pytest.raises(TypeError) as e:
        call(s)
    assert str(e.value) == message


async def test_end_repeats_stop_async_iteration():
    s = await open_session()
    await s.close()
    it = s.events()
    assert it.__aiter__() is it
    for _ in range(3):
        with pytest.raises(StopAsyncIteration) as e:
            await it.__anext__()
        assert e.value.args == ("",)
    # A new iterator of the same session has ended too.
    with pytest.raises(StopAsyncIteration):
        await s.events().__anext__()


async def test_closed_session_still_answers():
    s = await open_session("t")
    await s.push_audio(b"ab")
    await s.close()
    assert await s.close() is None
    # After close the mock still accepts audio and finish, but its events end
    # once those queued before close are read.
    assert await s.push_audio(b"cd") is None
    assert await s.finish() is None
    assert repr(s.capabilities()) == repr(stt.mock_speech_to_text().capabilities())
    assert [ev.to_dict()["text"] async for ev in s.events()] == [partial(2)]


async def test_two_iterators_share_one_stream():
    s = await open_session()
    a, b = s.events(), s.events()
    for size in range(1, 7):
        await s.push_audio(b"x" * size)
    await s.close()
    got = []
    for it in (a, b, a, b, a, b):
        got.append((await it.__anext__()).to_dict()["text"])
    totals = [partial(sum(range(1, n + 1))) for n in range(1, 7)]
    assert got == totals  # each event once, in order, whichever iterator asks
    for it in (a, b):
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()


async def test_pending_step_does_not_hold_up_the_session():
    s = await open_session()
    step = asyncio.ensure_future(s.events().__anext__())
    await asyncio.sleep(0.05)
    assert not step.done()
    await asyncio.wait_for(s.push_audio(b"abc"), 10)
    caps = await asyncio.to_thread(s.capabilities)
    assert caps.streaming_push is True
    ev = await asyncio.wait_for(step, 10)
    assert ev.to_dict()["text"] == partial(3)
    await asyncio.wait_for(s.close(), 10)


async def test_gather_keeps_call_order():
    s = await open_session()
    sizes = list(range(1, 81))
    await asyncio.gather(*(s.push_audio(b"x" * n) for n in sizes))
    await s.close()
    texts = [ev.to_dict()["text"] async for ev in s.events()]
    running, expected = 0, []
    for n in sizes:
        running += n
        expected.append(partial(running))
    assert texts == expected


async def test_steps_started_together_take_items_in_order():
    s = await open_session()
    it = s.events()
    steps = [asyncio.ensure_future(it.__anext__()) for _ in range(20)]
    for n in range(1, 21):
        await s.push_audio(b"x")
    events = await asyncio.wait_for(asyncio.gather(*steps), 10)
    assert [e.to_dict()["text"] for e in events] == [partial(n) for n in range(1, 21)]
    await s.close()


async def test_steps_called_among_pushes_in_flight_keep_call_order():
    # Each step is called while pushes are still running on the runtime, so
    # some find their item already queued and some must wait for it; a step
    # that finds one queued must still not pass a step called before it.
    for _ in range(30):
        s = await open_session()
        its = [s.events(), s.events()]
        pushes, steps = [], []
        for n in range(12):
            pushes.append(s.push_audio(b"x"))
            steps.append(its[n % 2].__anext__())
        await asyncio.wait_for(asyncio.gather(*pushes), 10)
        events = await asyncio.wait_for(asyncio.gather(*steps), 10)
        assert [e.to_dict()["text"] for e in events] == [partial(n) for n in range(1, 13)]
        await s.close()


async def test_deleted_session_object_keeps_pending_calls_and_iterators_alive():
    s = await open_session("kept")
    it = s.events()
    await s.push_audio(b"abcd")
    done = s.finish()
    del s
    gc.collect()
    assert await done is None
    assert [ev.kind for ev in await drain(it, 2)] == ["partial", "final"]


async def test_two_sessions_and_two_calls_of_one_backend_run_at_once():
    backend = stt.mock_speech_to_text()
    a, b = await asyncio.gather(backend.open_stream(), backend.open_stream())
    await asyncio.gather(a.push_audio(b"1"), b.push_audio(b"22"))
    await asyncio.gather(a.close(), b.close())
    assert [e.to_dict()["text"] async for e in a.events()] == [partial(1)]
    assert [e.to_dict()["text"] async for e in b.events()] == [partial(2)]


def test_no_running_loop_raises_at_once_and_nothing_runs():
    async def opened():
        return await open_session()

    s = asyncio.run(opened())
    with pytest.raises(RuntimeError, match="no running event loop"):
        s.push_audio(b"lost")
    with pytest.raises(RuntimeError, match="no running event loop"):
        s.events().__anext__()

    async def check():
        # The refused call gave its place in line back: the next ones proceed.
        await asyncio.wait_for(s.push_audio(b"ab"), 10)
        await s.close()
        return [e.to_dict()["text"] async for e in s.events()]

    assert asyncio.run(check()) == [partial(2)]


# ---- cancellation ------------------------------------------------------------------------


async def test_cancelled_waiting_step_takes_no_item():
    s = await open_session()
    it = s.events()
    waiting = asyncio.ensure_future(it.__anext__())  # holds the steps' line
    behind = asyncio.ensure_future(it.__anext__())  # waits for its turn
    await asyncio.sleep(0.05)
    behind.cancel()
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    with pytest.raises(asyncio.CancelledError):
        await behind
    await asyncio.sleep(0.05)
    await s.push_audio(b"abc")
    await s.push_audio(b"d")
    first = await asyncio.wait_for(it.__anext__(), 10)
    second = await asyncio.wait_for(s.events().__anext__(), 10)
    assert [first.to_dict()["text"], second.to_dict()["text"]] == [partial(3), partial(4)]
    await s.close()


async def test_cancelled_step_in_the_middle_of_the_line():
    s = await open_session()
    it = s.events()
    steps = [asyncio.ensure_future(it.__anext__()) for _ in range(3)]
    await asyncio.sleep(0.05)
    steps[1].cancel()  # waiting for the lock of the steps, behind steps[0]
    for n in range(2):
        await s.push_audio(b"x")
    first, last = await asyncio.wait_for(asyncio.gather(steps[0], steps[2]), 10)
    assert [first.to_dict()["text"], last.to_dict()["text"]] == [partial(1), partial(2)]
    assert steps[1].cancelled()
    await s.close()


async def test_step_cancelled_in_line_never_keeps_an_item():
    # The cancellation reaches a waiting body through the runtime and may come
    # after later items; whichever way the race goes, no item is lost.
    for _ in range(60):
        s = await open_session()
        it = s.events()
        steps = [asyncio.ensure_future(it.__anext__()) for _ in range(3)]
        await asyncio.sleep(0.002)
        steps[1].cancel()
        for _ in range(2):
            await s.push_audio(b"x")
        first, last = await asyncio.wait_for(asyncio.gather(steps[0], steps[2]), 10)
        assert [first.to_dict()["text"], last.to_dict()["text"]] == [partial(1), partial(2)]
        await s.close()


async def test_cancelled_push_leaves_the_session_usable():
    s = await open_session()
    pushes = [s.push_audio(b"x" * n) for n in (1, 2, 4, 8, 16)]
    pushes[2].cancel()
    results = await asyncio.gather(*pushes, return_exceptions=True)
    assert isinstance(results[2], asyncio.CancelledError)
    await asyncio.wait_for(s.push_audio(b"x" * 32), 10)
    await s.close()
    texts = [e.to_dict()["text"] async for e in s.events()]
    # The cancelled chunk may or may not have reached the session; the others
    # came in call order, and the session took further calls.
    sums_with = [partial(t) for t in (1, 3, 7, 15, 31, 63)]
    sums_without = [partial(t) for t in (1, 3, 11, 27, 59)]
    assert texts in (sums_with, sums_without)


async def test_cancelling_a_step_through_wait_for_timeout():
    s = await open_session()
    it = s.events()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(it.__anext__(), 0.05)
    await s.push_audio(b"xy")
    assert (await asyncio.wait_for(it.__anext__(), 10)).to_dict()["text"] == partial(2)
    await s.close()


# ---- consumed sessions -----------------------------------------------------------------------


needs_voice = pytest.mark.skipif(
    not hasattr(voice, "VoiceSession"), reason="the voice submodule has no VoiceSession yet"
)


@needs_voice
async def test_consumed_session_texts():
    s = await open_session()
    taken = voice.VoiceSession.open(s, voice.VoiceMode.live())
    with pytest.raises(RuntimeError) as e:
        await s.push_audio(b"x")
    assert str(e.value) == CONSUMED
    with pytest.raises(RuntimeError) as e:
        await s.finish()
    assert str(e.value) == CONSUMED
    with pytest.raises(RuntimeError) as e:
        s.capabilities()
    assert str(e.value) == CONSUMED
    it = s.events()  # succeeds
    with pytest.raises(RuntimeError) as e:
        await it.__anext__()
    assert str(e.value) == CONSUMED
    assert await s.close() is None
    assert await s.close() is None
    with pytest.raises(RuntimeError) as e:
        voice.VoiceSession.open(s, voice.VoiceMode.live())
    assert str(e.value) == ALREADY_CONSUMED
    await taken.close()


# ---- threads, loops and the interpreter lock -----------------------------------------------


@pytest.mark.parametrize("loop_name", ["asyncio", "uvloop"])
def test_session_under_each_loop(loop_name):
    if loop_name == "uvloop":
        import uvloop

        factory = uvloop.new_event_loop
    else:
        factory = asyncio.new_event_loop

    async def main():
        s = await open_session("done")
        it = s.events()
        await asyncio.gather(*(s.push_audio(b"x" * n) for n in (1, 2, 3)))
        await s.finish()
        events = await drain(it, 4)
        await s.close()
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
        return [e.to_dict().get("text") for e in events[:3]] + [events[3].kind]

    with asyncio.Runner(loop_factory=factory) as runner:
        assert runner.run(main()) == [partial(1), partial(3), partial(6), "final"]


def test_two_threads_with_their_own_loops_never_stall():
    session = asyncio.run(open_session())
    stop_at = time.monotonic() + 3.0
    counts = [0, 0]
    errors = []

    def worker(index):
        async def main():
            it = session.events()
            while time.monotonic() < stop_at:
                await session.push_audio(b"x")
                session.capabilities()  # blocks on the slot lock without the interpreter lock
                await it.__anext__()
                counts[index] += 1

        try:
            asyncio.run(main())
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads), "a thread stalled"
    assert errors == []
    assert counts[0] > 0 and counts[1] > 0


# ---- resources -------------------------------------------------------------------------------


async def test_reference_counts_stay_flat():
    backend = stt.mock_speech_to_text()
    s = await backend.open_stream()
    it = s.events()
    chunk = b"\0" * 64

    async def batch(n):
        for _ in range(n // 100):
            await asyncio.gather(*(s.push_audio(chunk) for _ in range(100)))
            await asyncio.gather(*(it.__anext__() for _ in range(100)))

    await batch(2_000)  # warm up caches and free lists
    gc.collect()
    before = (sys.getrefcount(s), sys.getrefcount(it), sys.getrefcount(backend),
              sys.getrefcount(chunk), len(gc.get_objects()))
    await batch(100_000)
    gc.collect()
    after = (sys.getrefcount(s), sys.getrefcount(it), sys.getrefcount(backend),
             sys.getrefcount(chunk), len(gc.get_objects()))
    assert after[:4] == before[:4]
    assert after[4] - before[4] < 1_000
    await s.close()


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


async def test_memory_stays_flat_over_an_hour_of_chunks():
    # One hour of 20 ms chunks of 16 kHz 16-bit mono audio, pushed and read as
    # fast as the bindings go, bounded in time: the check compares the
    # resident size after a warm-up with the size at the end.
    s = await open_session()
    it = s.events()
    chunk = b"\0" * 640
    hour_of_chunks = 3600 * 50
    batch = 500
    deadline = time.monotonic() + 6.0
    pushed = 0
    warm = None
    while pushed < hour_of_chunks and (pushed < 20_000 or time.monotonic() < deadline):
        await asyncio.gather(*(s.push_audio(chunk) for _ in range(batch)))
        await asyncio.gather(*(it.__anext__() for _ in range(batch)))
        pushed += batch
        if pushed == 10_000:
            gc.collect()
            warm = rss_bytes()
    gc.collect()
    assert warm is not None
    assert pushed >= 20_000
    growth = rss_bytes() - warm
    # A leak of one chunk per push would grow by pushed * 640 bytes.
    assert growth < max(8 << 20, (pushed - 10_000) * 640 // 4)
    await s.close()
