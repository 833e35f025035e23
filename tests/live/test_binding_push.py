"""`stt.StreamingSession.push_audio` over a live session: a push that finds
room in the audio queue is done on the calling thread and its future is
complete at once; one that does not waits its turn like any other call, and
the audio still reaches the service whole and in call order."""

import asyncio
import os
import threading

import pytest

from .conftest import KEY


async def open_stream(testext, live):
    settings = {"ws_url": live.url("/v1/listen"), "api_key": KEY}
    return await testext.live_open_stream("deepgram", settings, {})


async def finished(session, live):
    await session.finish()
    await asyncio.wait_for(live.seen[0].ended.wait(), 30)


async def test_push_with_room_is_complete_at_once(testext, live):
    session = await open_stream(testext, live)
    pushed = session.push_audio(b"abc")
    assert pushed.done() and pushed.result() is None
    assert await session.push_audio(b"") is None  # sends nothing
    await finished(session, live)
    assert live.seen[0].audio == [b"abc"]


@pytest.mark.parametrize("first", ["finish", "close"])
async def test_push_after_the_end_is_refused(testext, live, first):
    session = await open_stream(testext, live)
    await getattr(session, first)()
    with pytest.raises(RuntimeError) as err:
        await session.push_audio(b"late")
    assert str(err.value) == "transport error: deepgram: stream closed"
    await asyncio.wait_for(live.seen[0].ended.wait(), 30)
    assert live.seen[0].audio == []


async def test_pushes_beyond_the_queue_keep_call_order(testext, live):
    # Started together without awaiting: the service, on this very loop,
    # reads nothing meanwhile, so the socket's buffers and then the queue of
    # 64 fill and the later pushes wait their turn on the runtime.
    session = await open_stream(testext, live)
    chunks = [i.to_bytes(2, "big") + os.urandom(64 * 1024) for i in range(300)]
    futures = [session.push_audio(chunk) for chunk in chunks]
    assert not all(f.done() for f in futures)
    await asyncio.wait_for(asyncio.gather(*futures), 60)
    # A push made now, with the queue drained, is again done at once.
    tail = session.push_audio(b"tail")
    await tail
    await finished(session, live)
    assert live.seen[0].audio == chunks + [b"tail"]


async def test_push_without_a_running_loop_sends_nothing(testext, live):
    session = await open_stream(testext, live)
    errors = []

    def push():
        try:
            session.push_audio(b"from a thread")
        except RuntimeError as error:
            errors.append(error)

    thread = threading.Thread(target=push)
    thread.start()
    thread.join()
    assert len(errors) == 1
    await finished(session, live)
    assert live.seen[0].audio == []


async def test_events_of_the_pushed_audio_arrive(testext, live):
    live.on_audio = lambda data: [
        '{"type":"Results","channel":{"alternatives":[{"transcript":"hi"}]},"start":0,"duration":1}']
    session = await open_stream(testext, live)
    events = session.events()
    for _ in range(5):
        step = events.__anext__()
        await session.push_audio(b"\x00" * 320)
        event = await asyncio.wait_for(step, 30)
        assert event.kind == "partial"
    await finished(session, live)
    with pytest.raises(StopAsyncIteration):
        await asyncio.wait_for(events.__anext__(), 30)
