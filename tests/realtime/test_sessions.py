"""Behaviour every realtime session shares, against WebSocket fakes on
127.0.0.1: audio round trips, one "done" last on every ending, the event
stream handed out once, back-pressure and the refusals after close."""

import asyncio
import os

import pytest

from .backends import ALL, CONVAI, GEMINI, OPENAI
from .conftest import open_session

pytestmark = pytest.mark.asyncio

by_name = pytest.mark.parametrize("backend", ALL, ids=[b.name for b in ALL])


async def opened(testext, fake, backend, options=None, **settings):
    session = await open_session(testext, backend.name, backend.settings(fake, **settings), options)
    conn = await fake.next_conn()
    if backend.first_message:
        await conn.wait_messages(1)
    return session, conn


@by_name
@pytest.mark.parametrize("tls", [True, False], ids=["wss", "ws"])
async def test_audio_round_trips_byte_for_byte(testext, fake, plain_fake, backend, tls):
    service = fake if tls else plain_fake
    session, conn = await opened(testext, service, backend)
    skip = 1 if backend.first_message else 0
    chunks = [bytes(range(256)), os.urandom(1), os.urandom(2), os.urandom(3), os.urandom(4801)]
    for chunk in chunks:
        await session.push_audio(chunk)
    await session.push_audio(b"")  # sends nothing
    received = await conn.wait_messages(skip + len(chunks))
    assert received[skip:] == [backend.audio_message(c) for c in chunks]
    for chunk in chunks:
        await conn.send(backend.audio_reply(chunk))
    for seq, chunk in enumerate(chunks):
        event = await session.next()
        assert event == {"kind": "audio_out", "bytes": chunk, "seq": seq, "is_final": False}
    await asyncio.sleep(0.2)
    assert len(conn.received) == skip + len(chunks)
    await conn.ws.close()
    assert await session.drain() == [{"kind": "done"}]


async def end_by_server_close(session, conn):
    await conn.ws.close()


async def end_by_receive_error(session, conn):
    conn.ws.transport.abort()


async def end_by_our_close(session, conn):
    await session.close()


async def end_by_drop(session, conn):
    await session.drop()


@by_name
@pytest.mark.parametrize(
    "ending", [end_by_server_close, end_by_receive_error, end_by_our_close, end_by_drop],
    ids=["server_close", "receive_error", "our_close", "drop"],
)
async def test_done_is_delivered_once_and_last(testext, fake, backend, ending):
    session, conn = await opened(testext, fake, backend)
    stream = session.events()
    session.stream = stream
    await conn.send(backend.audio_reply(b"\x01\x02"))
    assert (await session.next())["kind"] == "audio_out"
    await ending(session, conn)
    rest = await session.drain()
    assert rest[-1] == {"kind": "done"}
    assert rest.count({"kind": "done"}) == 1
    if ending is end_by_receive_error:
        prefix = {"openai_realtime": "openai realtime recv: ", "gemini_live": "gemini live recv: ",
                  "elevenlabs": "convai recv: "}[backend.name]
        assert len(rest) == 2 and rest[0]["error"].startswith("transport error: " + prefix)
    else:
        assert rest == [{"kind": "done"}]
    # The stream stays ended; a second stream of the session ends at once.
    assert await testext.rt_next(stream) is None
    if ending is not end_by_drop:
        assert await testext.rt_next(session.events()) is None
    if ending in (end_by_our_close, end_by_drop):
        await asyncio.wait_for(conn.ended.wait(), 20)
        assert conn.close_code == 1000  # the client's close frame


@by_name
async def test_second_events_call_gets_an_empty_stream(testext, fake, backend):
    session, conn = await opened(testext, fake, backend)
    first = session.events()
    second = session.events()
    assert await testext.rt_next(second) is None
    await conn.send(backend.audio_reply(b"x"))
    await conn.ws.close()
    items = []
    while (item := await testext.rt_next(first)) is not None:
        items.append(item["kind"])
    assert items == ["audio_out", "done"]


@by_name
async def test_after_close_sending_calls_fail_with_stream_closed(testext, fake, backend):
    session, conn = await opened(testext, fake, backend)
    await session.close()
    await session.close()  # a second close succeeds and sends nothing
    await asyncio.wait_for(conn.ended.wait(), 20)
    with pytest.raises(RuntimeError) as info:
        await session.push_audio(b"\x00\x01")
    assert str(info.value) == "transport error: " + backend.closed_text
    await session.push_audio(b"")  # sends nothing: still fine
    if backend is CONVAI:
        # What the agent session makes a no-op stays one; text stays unsupported.
        await session.commit_input()
        await session.interrupt()
        with pytest.raises(RuntimeError, match="^capability not supported by backend: convai expects audio input"):
            await session.push_text("hi")
    else:
        for call in (lambda: session.push_text("late"), session.interrupt):
            with pytest.raises(RuntimeError) as info:
                await call()
            assert str(info.value) == "transport error: " + backend.closed_text
        if backend is OPENAI:
            with pytest.raises(RuntimeError, match=backend.closed_text):
                await session.commit_input()
        else:
            await session.commit_input()  # sends nothing on Gemini Live
    assert len(conn.received) == (1 if backend.first_message else 0)
    assert await session.drain() == [{"kind": "done"}]


@by_name
async def test_pushes_fail_once_the_service_has_gone(testext, fake, backend):
    session, conn = await opened(testext, fake, backend)
    conn.ws.transport.abort()
    assert (await session.drain())[-1] == {"kind": "done"}
    # The writer stops at its first failed send; every push after that fails.
    async def refused():
        for _ in range(200):
            try:
                await session.push_audio(b"\x00" * 1024)
            except RuntimeError as error:
                return str(error)
            await asyncio.sleep(0.01)

    assert await refused() == "transport error: " + backend.closed_text
    await session.close()  # still succeeds


@pytest.mark.parametrize("backend", [OPENAI, GEMINI], ids=["openai_realtime", "gemini_live"])
async def test_backpressure_at_64_and_close_on_a_peer_that_stopped_reading(testext, fake, backend):
    fake.max_queue = 1
    session, conn = await opened(testext, fake, backend)
    conn.reading.clear()  # the service stops reading
    await asyncio.sleep(0.1)
    chunk = b"\x07" * (256 * 1024)
    accepted = 0
    blocked = False
    for _ in range(400):
        try:
            await asyncio.wait_for(session.push_audio(chunk), 2)
        except asyncio.TimeoutError:
            blocked = True
            break
        accepted += 1
    assert blocked, "pushes never waited for room"
    assert accepted >= 64  # the outgoing queue alone holds 64
    # close cannot queue its request; after a bounded wait it ends the writer.
    await asyncio.wait_for(session.close(), 30)
    assert await session.drain(timeout=30) == [{"kind": "done"}]
    with pytest.raises(RuntimeError, match=backend.closed_text):
        await session.push_audio(b"\x01")


async def test_event_queue_backpressure_holds_reading(testext, fake):
    """While nobody reads the events, the session stops reading the socket
    after 64 queued events; every event arrives in order once read."""
    session, conn = await opened(testext, fake, OPENAI)
    for i in range(300):
        await conn.send(OPENAI.audio_reply(bytes([i % 256])))
    await asyncio.sleep(0.3)
    closing = asyncio.create_task(conn.ws.close())
    items = await session.drain()
    await closing
    assert [i["seq"] for i in items[:-1]] == list(range(300))
    assert [i["bytes"] for i in items[:-1]] == [bytes([i % 256]) for i in range(300)]
    assert items[-1] == {"kind": "done"}


async def test_concurrent_sessions_keep_their_own_audio(testext, fake):
    settings = GEMINI.settings(fake)
    sessions = await asyncio.gather(*(open_session(testext, GEMINI.name, settings) for _ in range(10)))
    for n, session in enumerate(sessions):
        await session.push_audio(bytes([n]) * 10)
    for conn in fake.conns:
        got = await conn.wait_messages(2)
        n = [GEMINI.audio_message(bytes([k]) * 10) for k in range(10)].index(got[1])
        await conn.send(GEMINI.audio_reply(bytes([n]) * 3))
    for n, session in enumerate(sessions):
        assert (await session.next())["bytes"] == bytes([n]) * 3
        await session.close()
    for session in sessions:
        assert await session.drain() == [{"kind": "done"}]
