"""A send that fails because the service has gone ends the sending side
only: every message the service sent before its close frame still reaches
the user, in order, and the session ends as a clean close.

Each of the five WebSocket backends, through its public session class,
pushes 20 ms of audio every 20 ms over wss while the service, at the first
audio message, sends K results and its close frame and then ends the
connection: a reset at once; its socket closed with the audio unread (the
kernel answers with a reset); a FIN; or the polite closing handshake. The
audio goes on meanwhile, so sends fail against the reset, racing the read
of the last results. Many sessions per case, run side by side.
"""

import asyncio
import base64
import json
import random

import pytest
from blunt_ws import LIBS, BluntServer, trust_test_ca
from realtime.backends import ALL as REALTIME

from .conftest import KEY

SESSIONS = 200
BATCH = 40
LIVE = {
    "deepgram": ("/v1/listen", lambda text: json.dumps(
        {"type": "Results", "channel": {"alternatives": [{"transcript": text}]}, "start": 0, "duration": 1})),
    "assemblyai": ("/v3/ws", lambda text: json.dumps(
        {"type": "Turn", "turn_order": 1, "turn_is_formatted": True, "end_of_turn": False, "transcript": text})),
}
BACKENDS = list(LIVE) + [b.name for b in REALTIME]
REALTIME_BY_NAME = {b.name: b for b in REALTIME}
ENDINGS = ("close_reset", "close_stop", "close_fin", "polite")


def script_for(backend, k):
    """Soon after the first audio message: `k` results, then the end as the
    server's ending says (a service that stops reading stops at that first
    message)."""
    realtime = REALTIME_BY_NAME.get(backend)

    async def script(peer):
        if realtime is not None and realtime.first_message:
            await peer.next()  # the session's configuration
        if await peer.next() is None:
            return
        if peer.ending == "close_stop":
            peer.stop_reading()
        # The end lands at a random point of the audio's 20 ms cadence, at
        # times just before an audio message goes out; one has arrived
        # meanwhile, which a service that stopped reading leaves unread.
        await asyncio.sleep(random.uniform(0.03, 0.042))
        for i in range(k):
            if realtime is None:
                await peer.send(LIVE[backend][1](f"r{i}"))
            else:
                await peer.send(realtime.audio_reply(bytes([i])))
        await peer.end()

    return script


def record(got, event):
    """Appends what a test compares of one event: a partial's text, an audio
    chunk's bytes, else the event's kind."""
    if event.kind == "partial":
        got.append(event.to_dict()["text"])
    elif event.kind == "audio_out":
        got.append(bytes(event.to_dict()["chunk"]["bytes"]))
    else:
        got.append(event.kind)


async def open_public(testext, backend, server):
    """The backend's public session class over the fake service."""
    if backend in LIVE:
        settings = {"ws_url": server.url(LIVE[backend][0]), "api_key": KEY}
        return await testext.live_open_stream(backend, settings, {})
    kind = "elevenlabs_agent" if backend == "elevenlabs" else backend
    target = testext.tts_backend_at(kind, server.url(REALTIME_BY_NAME[backend].path), KEY)
    return await target.open_realtime()


async def one_session(testext, backend, server):
    """Pushes 20 ms of audio every 20 ms until the session refuses it, and
    gives what the event stream held: results by their text (live) or audio
    byte (realtime), "done", and ("error", text) for an error item."""
    session = await open_public(testext, backend, server)
    events = session.events()
    chunk = b"\x00\x01" * (320 if backend in LIVE else 480)

    async def pushing():
        while True:
            try:
                await session.push_audio(chunk)
            except RuntimeError:
                return  # the writer has ended
            await asyncio.sleep(0.02)

    pusher = asyncio.ensure_future(pushing())
    got = []
    try:
        while True:
            try:
                event = await events.__anext__()
            except StopAsyncIteration:
                break
            except RuntimeError as error:
                got.append(("error", str(error)))
                continue
            record(got, event)
    finally:
        pusher.cancel()
        if backend not in LIVE:
            await session.close()
    return got


@pytest.mark.parametrize("k", [1, 5])
@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("lib", LIBS)
@pytest.mark.parametrize("backend", BACKENDS)
async def test_failed_send_loses_nothing(testext, backend, lib, ending, k):
    trust_test_ca(testext)
    server = await BluntServer(lib, True, ending, script_for(backend, k)).start()
    if backend in LIVE:
        expected = [f"r{i}" for i in range(k)]
    else:
        expected = [bytes([i]) for i in range(k)] + ["done"]
    try:
        wrong = []
        for start in range(0, SESSIONS, BATCH):
            runs = await asyncio.wait_for(
                asyncio.gather(*(one_session(testext, backend, server) for _ in range(BATCH))), 60)
            wrong += [got for got in runs if got != expected]
        assert not wrong, f"{len(wrong)} of {SESSIONS} sessions: {wrong[:3]}"
    finally:
        await server.stop()
