"""Streamed synthesis over HTTP for OpenAI and ElevenLabs: numbered chunks as
the body arrives, the last one final, a queue of 64 with back-pressure."""

import asyncio
import json
import pathlib

import pytest

from .conftest import KEY, checked, read_all, speech
from .fakes import AUDIO, Reply

VOICE = "21m00Tcm4TlvDq8ikWAM"
BACKENDS = {
    "openai": {"route": "POST /v1/audio/speech", "voice": "alloy", "error": "openai stream: ",
               "post": "openai POST: "},
    "elevenlabs": {"route": f"POST /v1/text-to-speech/{VOICE}/stream", "voice": VOICE,
                   "error": "elevenlabs stream: ", "post": "11labs stream POST: "},
}
GOLDEN = json.loads((pathlib.Path(__file__).parent / "data" / "capabilities.json").read_text())


@pytest.fixture(params=list(BACKENDS))
def backend(request):
    return request.param


async def open_stream(testext, fake, backend, text="Hello", options=None, **settings):
    settings.setdefault("api_key", KEY)
    request = speech(text, voice=BACKENDS[backend]["voice"], **(options or {}))
    return await checked(testext.tts_stream(backend, fake.settings("/v1/", **settings), request))


def pieces(data, size):
    return [(0.02, data[i:i + size]) for i in range(0, len(data), size)]


async def test_chunks_equal_the_served_file(testext, fake, backend):
    fake.script(BACKENDS[backend]["route"], Reply(pieces=pieces(AUDIO, 4000)))
    stream = await open_stream(testext, fake, backend)
    chunks = await read_all(testext, stream)
    assert b"".join(c["bytes"] for c in chunks) == AUDIO
    assert [c["seq"] for c in chunks] == list(range(len(chunks)))
    assert [c["is_final"] for c in chunks] == [False] * (len(chunks) - 1) + [True]
    assert all(c["bytes"] and c["words"] == 0 for c in chunks)
    # The pieces were written with pauses between them: each one is its own chunk.
    assert len(chunks) >= 4
    (req,) = fake.seen
    if backend == "openai":
        assert req.body == b'{"model":"tts-1","input":"Hello","voice":"alloy","response_format":"mp3"}'
        assert req.headers["authorization"] == f"Bearer {KEY}"
    else:
        assert req.raw_query == "output_format=mp3_44100_128"
        assert req.body == b'{"text":"Hello","model_id":"eleven_turbo_v2_5"}'
        assert req.headers["xi-api-key"] == KEY
    info = testext.tts_stream_info(stream)
    assert info["capabilities"] == GOLDEN[backend]


async def test_three_pieces_three_chunks(testext, plain_fake_only, backend):
    fake = plain_fake_only
    fake.script(BACKENDS[backend]["route"], Reply(pieces=[(0.05, b"one"), (0.05, b"two"), (0.05, b"three")]))
    stream = await open_stream(testext, fake, backend)
    chunks = await read_all(testext, stream)
    assert [(c["bytes"], c["seq"], c["is_final"]) for c in chunks] == [
        (b"one", 0, False), (b"two", 1, False), (b"three", 2, True)]


async def test_empty_body_gives_one_empty_final_chunk(testext, plain_fake_only, backend):
    fake = plain_fake_only
    fake.script(BACKENDS[backend]["route"], Reply(body=b""))
    stream = await open_stream(testext, fake, backend)
    chunks = await read_all(testext, stream)
    assert [(c["bytes"], c["seq"], c["is_final"]) for c in chunks] == [(b"", 0, True)]


async def test_body_failing_midway(testext, fake, backend):
    fake.script(BACKENDS[backend]["route"], Reply(pieces=[(0.05, b"first"), (0.05, b"second")], abort=True))
    stream = await open_stream(testext, fake, backend)
    events = testext.tts_stream_events(stream)
    first = await testext.tts_events_next(events)
    assert (first["bytes"], first["seq"], first["is_final"]) == (b"first", 0, False)
    # The held-back second piece is dropped and no final chunk follows.
    with pytest.raises(RuntimeError, match=rf"^transport error: {BACKENDS[backend]['error']}") as caught:
        await checked(testext.tts_events_next(events))
    assert KEY not in str(caught.value)
    assert await testext.tts_events_next(events) is None


async def test_events_handed_out_once(testext, plain_fake_only, backend):
    fake = plain_fake_only
    fake.script(BACKENDS[backend]["route"], Reply(pieces=[(0.01, b"ab"), (0.01, b"cd")]))
    stream = await open_stream(testext, fake, backend)
    first = testext.tts_stream_events(stream)
    second = testext.tts_stream_events(stream)
    assert await testext.tts_events_next(second) is None
    await testext.tts_stream_close(stream)  # does not touch the stream already handed out
    got = []
    while (item := await testext.tts_events_next(first)) is not None:
        got.append(item["bytes"])
    assert b"".join(got) == b"abcd"


async def test_close_before_events_stops_the_pump(testext, plain_fake_only, backend):
    fake = plain_fake_only
    fake.script(BACKENDS[backend]["route"], Reply(size=64 * 1024 * 1024))
    stream = await open_stream(testext, fake, backend)
    await testext.tts_stream_close(stream)
    await testext.tts_stream_close(stream)  # closing again succeeds
    assert await testext.tts_events_next(testext.tts_stream_events(stream)) is None
    # The pump stops at its next send and drops the exchange: the server
    # sees the connection go long before the body is written.
    await asyncio.wait_for(fake.finished.wait(), 30)
    assert fake.sent < 64 * 1024 * 1024


async def test_back_pressure_bounds_what_is_read(testext, plain_fake_only, backend):
    fake = plain_fake_only
    total = 96 * 1024 * 1024
    fake.script(BACKENDS[backend]["route"], Reply(size=total, block=16384))
    stream = await open_stream(testext, fake, backend)
    events = testext.tts_stream_events(stream)
    # Nobody reads: the transfer pauses once the queue holds 64 chunks, and
    # the server can write only what the socket buffers take.
    previous = -1
    for _ in range(200):
        await asyncio.sleep(0.05)
        if fake.sent == previous:
            break
        previous = fake.sent
    stalled = fake.sent
    assert stalled < total // 3
    await asyncio.sleep(0.3)
    assert fake.sent == stalled
    # Reading resumes the transfer, and everything arrives in order.
    size, seq, final = 0, 0, False
    while (item := await testext.tts_events_next(events)) is not None:
        assert item["seq"] == seq and not final
        seq += 1
        size += len(item["bytes"])
        final = item["is_final"]
    assert size == total and final


@pytest.mark.parametrize(
    "reply, error",
    [
        (Reply(429, headers={"Retry-After": "7"}), r"^rate limited; retry after 1000 ms$"),
        (Reply(503, "later"), r"^backend rejected request \(503\): later$"),
        (Reply(401, "who"), r"^authentication failed$"),
        (Reply(400, pieces=[(0, b"bad "), (0.02, b"text")]), r"^backend rejected request \(400\): bad text$"),
    ],
)
async def test_refused_streams_are_not_retried(testext, plain_fake_only, backend, reply, error):
    fake = plain_fake_only
    fake.script(BACKENDS[backend]["route"], reply)
    with pytest.raises(RuntimeError, match=error):
        await open_stream(testext, fake, backend)
    assert len(fake.seen) == 1


async def test_send_failure(testext, backend):
    settings = {"base_url": "http://127.0.0.1:9/v1/", "api_key": KEY}
    with pytest.raises(RuntimeError, match=rf"^transport error: {BACKENDS[backend]['post']}"):
        await checked(testext.tts_stream(backend, settings, speech(voice="v")))


@pytest.mark.parametrize(
    "settings, options, fmt",
    [
        ({"output_format": "pcm_16000"}, {"output_format": "mp3"}, {"kind": "pcm", "sample_rate": 16000, "channels": 1, "sample": "i16"}),
        ({}, {"output_format": "pcm"}, {"kind": "mp3"}),
    ],
)
async def test_elevenlabs_stream_format_follows_the_configuration(testext, plain_fake_only, settings, options, fmt):
    fake = plain_fake_only
    fake.script(BACKENDS["elevenlabs"]["route"], Reply(body=b"x"))
    stream = await open_stream(testext, fake, "elevenlabs", options=options, **settings)
    info = testext.tts_stream_info(stream)
    assert {k: v for k, v in info["format"].items() if not k.endswith("_all")} == fmt


async def test_openai_stream_format_and_refusals(testext, plain_fake_only):
    fake = plain_fake_only
    fake.script(BACKENDS["openai"]["route"], Reply(body=b"x"))
    stream = await open_stream(testext, fake, "openai", options={"output_format": "pcm", "rate": 0.3})
    assert testext.tts_stream_info(stream)["format"]["kind"] == "pcm"
    assert fake.seen[0].body.endswith(b'"response_format":"pcm","speed":0.3}')
    with pytest.raises(RuntimeError, match="^capability not supported by backend: sound_effects$"):
        await testext.tts_stream("openai", fake.settings(api_key=KEY), {"kind": "sfx", "text": "x"})
    with pytest.raises(RuntimeError, match="^capability not supported by backend: sfx streaming$"):
        await testext.tts_stream("elevenlabs", fake.settings(api_key=KEY), {"kind": "sfx", "text": "x"})
    assert len(fake.seen) == 1


async def test_dropping_an_unread_stream_ends_the_exchange(testext, plain_fake_only, backend):
    fake = plain_fake_only
    fake.script(BACKENDS[backend]["route"], Reply(size=64 * 1024 * 1024))
    stream = await open_stream(testext, fake, backend)
    testext.tts_stream_drop(stream)
    await asyncio.wait_for(fake.finished.wait(), 30)
    assert fake.sent < 64 * 1024 * 1024
