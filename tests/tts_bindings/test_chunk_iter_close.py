"""`AudioChunkIter`s and `SynthesisStream.close()` on every backend.

Each iterator takes the stream's chunk queue at its first step. A remote
stream (OpenAI, ElevenLabs) hands its queue out once and drops it on close();
the mock closes its queue. So an iterator made after close() ends at once, a
second iterator on a remote stream ends at once, and close() does not end an
iterator that took a remote stream's queue before it: that one ends when the
queue ends.

The remote fakes hold the body back at a gate after the second piece, so a
step that waited for a later chunk instead of ending would time out here
rather than pass by luck."""

import asyncio

import pytest
from tts.fakes import FakeService, Reply

from velto_agents._native import tts

VOICE = "21m00Tcm4TlvDq8ikWAM"
REMOTE = {
    "openai": ("POST /v1/audio/speech", "alloy"),
    "elevenlabs": (f"POST /v1/text-to-speech/{VOICE}/stream", VOICE),
}
WAIT = 10  # seconds; only a wrong answer waits this long


@pytest.fixture
async def fake():
    service = await FakeService(tls=False).start()
    yield service
    await service.stop()


@pytest.fixture
async def gate(fake):
    event = asyncio.Event()
    yield event
    event.set()  # lets a body still held back end before the fake stops


async def open_stream(testext, fake, gate, backend):
    """A synthesis stream whose chunk 0 ("one") comes at once and whose later
    chunks ("two", "three", "four") wait for the gate."""
    if backend == "mock":
        return await tts.mock_tts().synthesize_stream(tts.tts_request("a" * 80, tts.voice_library("x")))
    route, voice = REMOTE[backend]
    # A chunk is handed out when the next piece arrives (the last one is
    # marked final), so "one" comes with "two".
    fake.script(route, Reply(pieces=[(0, b"one"), (0.05, b"two"), (gate, b"three"), (0, b"four")]))
    backend_obj = testext.tts_backend_at(backend, fake.url("/v1/"), "test-key")
    return await backend_obj.synthesize_stream(tts.tts_request("Hello", tts.voice_library(voice)))


async def ends_at_once(it):
    with pytest.raises(StopAsyncIteration):
        await asyncio.wait_for(it.__anext__(), WAIT)


async def rest(it):
    return [(c.seq, c.is_final) async for c in it]


# (backend, chunks the first iterator still gets after close(), as (seq, is_final))
AFTER_CLOSE = [
    pytest.param("mock", [], id="mock"),  # the mock's close ends every iterator of it
    pytest.param("openai", [(1, False), (2, False), (3, True)], id="openai"),
    pytest.param("elevenlabs", [(1, False), (2, False), (3, True)], id="elevenlabs"),
]


@pytest.mark.parametrize("backend, first_rest", AFTER_CLOSE)
async def test_iterator_made_after_close_ends_at_once(testext, fake, gate, backend, first_rest):
    stream = await open_stream(testext, fake, gate, backend)
    first = stream.events()
    assert (await asyncio.wait_for(first.__anext__(), WAIT)).seq == 0
    assert await stream.close() is None
    await ends_at_once(stream.events())
    # The first iterator took the queue before close(): it goes on to the
    # queue's end (remote), or ends with the closed queue (mock).
    gate.set()
    assert await asyncio.wait_for(rest(first), WAIT) == first_rest
    await ends_at_once(first)
    await ends_at_once(stream.events())


@pytest.mark.parametrize("backend", ["mock", "openai", "elevenlabs"])
async def test_close_before_any_iterator_leaves_nothing_to_read(testext, fake, gate, backend):
    stream = await open_stream(testext, fake, gate, backend)
    assert await stream.close() is None
    a, b = stream.events(), stream.events()
    await ends_at_once(a)
    await ends_at_once(b)
    assert await stream.close() is None


@pytest.mark.parametrize("backend", list(REMOTE))
async def test_second_iterator_on_a_remote_stream_ends_at_once(testext, fake, gate, backend):
    stream = await open_stream(testext, fake, gate, backend)
    first = stream.events()
    assert (await asyncio.wait_for(first.__anext__(), WAIT)).seq == 0
    second = stream.events()
    await ends_at_once(second)
    # The first one keeps its queue and reads it to the end.
    gate.set()
    assert await asyncio.wait_for(rest(first), WAIT) == [(1, False), (2, False), (3, True)]
    await ends_at_once(second)

