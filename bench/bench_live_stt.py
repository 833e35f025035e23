"""Latency from pushing an audio chunk to receiving its transcript event on a
live Deepgram stream, through the native session next to a Python
`websockets` client doing the same, in the same run, for 1 and 50 concurrent
sessions.

Three figures per level: the session driven from a runtime task (push, then
wait for the event, without leaving native code), the session driven from
Python through the test extension's awaitables (each event comes as a dict
of its JSON form), and the session driven from Python through the
`stt.StreamingSession` class itself, its `push_audio` and its event iterator
(the figure of record: what an application does).

A loopback fake in another process (websockets on uvloop) answers every
binary message at once with one Results message. Each session sends a chunk,
waits for its event, and repeats. The rounds of the two clients alternate;
each round gives the median latency over every exchange of every session,
and the figure is the median of the rounds.

Needs the test-only extension: VELTO_TESTEXT_DIR=<build>/native/py-bindings."""

import asyncio
import importlib
import os
import statistics
import subprocess
import sys
import time

from websockets.asyncio.client import connect

LEVELS = (1, 50)
ROUNDS = 7
EXCHANGES = 40  # per session per round
CHUNK = os.urandom(3200)  # 100 ms of 16 kHz 16-bit mono audio
RESULT = ('{"type":"Results","channel":{"alternatives":[{"transcript":"hello world","confidence":0.9,'
          '"words":[{"word":"hello","start":0.0,"end":0.5},{"word":"world","start":0.5,"end":1.0}]}]},'
          '"is_final":false,"start":0.0,"duration":1.0}')

SERVER = r"""
import asyncio, sys
try:
    import uvloop
    uvloop.install()
except ImportError:
    pass
from websockets.asyncio.server import serve

RESULT = sys.argv[1]

async def handle(conn):
    try:
        async for message in conn:
            if isinstance(message, bytes):
                await conn.send(RESULT)
            else:
                await conn.close()
    except Exception:
        pass

async def main():
    async with serve(handle, "127.0.0.1", 0, ping_interval=None, max_size=None, compression=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

asyncio.run(main())
"""


def load_testext():
    path = os.environ.get("VELTO_TESTEXT_DIR")
    if not path:
        sys.exit("VELTO_TESTEXT_DIR is not set (the test-only extension's folder)")
    sys.path.insert(0, path)
    return importlib.import_module("_velto_testext")


async def ours_session(testext, url, latencies):
    session = await testext.live_open("deepgram", {"ws_url": url, "api_key": "bench"},
                                      {"format": {"kind": "pcm", "sample_rate": 16000, "sample": "i16"}})
    events = testext.live_events(session)
    for _ in range(EXCHANGES):
        # The event is awaited before the push, as a reader of the event
        # stream running beside the pushes would; the push's own completion
        # is awaited after the event, as a producer task would await it.
        pending = testext.live_next(events)
        start = time.perf_counter()
        pushed = testext.live_push(session, CHUNK)
        item = await pending
        latencies.append(time.perf_counter() - start)
        await pushed
        assert item["kind"] == "partial", item
    await testext.live_finish(session)
    while await testext.live_next(events) is not None:
        pass


async def binding_session(testext, url, latencies):
    session = await testext.live_open_stream("deepgram", {"ws_url": url, "api_key": "bench"},
                                             {"format": {"kind": "pcm", "sample_rate": 16000, "sample": "i16"}})
    events = session.events()
    for _ in range(EXCHANGES):
        pending = events.__anext__()
        start = time.perf_counter()
        pushed = session.push_audio(CHUNK)
        item = await pending
        latencies.append(time.perf_counter() - start)
        await pushed
        assert item.kind == "partial", item
    await session.finish()
    async for _ in events:
        pass


async def native_session(testext, url, latencies):
    session = await testext.live_open("deepgram", {"ws_url": url, "api_key": "bench"},
                                      {"format": {"kind": "pcm", "sample_rate": 16000, "sample": "i16"}})
    events = testext.live_events(session)
    latencies.extend(await testext.live_exchange(session, events, CHUNK, EXCHANGES))
    await testext.live_finish(session)
    while await testext.live_next(events) is not None:
        pass


async def baseline_session(url, latencies):
    async with connect(url + "?model=nova-3&encoding=linear16&sample_rate=16000",
                       additional_headers={"Authorization": "Token bench"},
                       ping_interval=None, max_size=None, compression=None) as ws:
        for _ in range(EXCHANGES):
            pending = asyncio.ensure_future(ws.recv())
            start = time.perf_counter()
            await ws.send(CHUNK)
            await pending
            latencies.append(time.perf_counter() - start)
        await ws.send('{"type":"CloseStream"}')


async def round_of(make, level):
    latencies = []
    await asyncio.gather(*(make(latencies) for _ in range(level)))
    return statistics.median(latencies)


async def main():
    testext = load_testext()
    server = subprocess.Popen([sys.executable, "-c", SERVER, RESULT], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        url = f"ws://127.0.0.1:{port}/v1/listen"
        clients = {
            "ours": lambda lat: ours_session(testext, url, lat),
            "baseline": lambda lat: baseline_session(url, lat),
            "native": lambda lat: native_session(testext, url, lat),
            "binding": lambda lat: binding_session(testext, url, lat),
        }
        for level in LEVELS:  # warm-up: the runtime's threads, the server's imports
            for make in clients.values():
                await round_of(make, level)
        figures = {}
        for level in LEVELS:
            rounds = {name: [] for name in clients}
            for _ in range(ROUNDS):
                for name, make in clients.items():
                    rounds[name].append(await round_of(make, level))
            figures[level] = {name: statistics.median(r) for name, r in rounds.items()}
        print(f"push-to-event latency, {EXCHANGES} exchanges per session, {ROUNDS} alternating rounds, "
              f"median of round medians (ms)")
        base = {level: figures[level]["baseline"] * 1000 for level in LEVELS}
        # The session driven from its own runtime task (each exchange stays
        # native), then driven from Python (each event crosses into asyncio
        # through an awaitable), through the shipped class and the probes.
        for level in LEVELS:
            native = figures[level]["native"] * 1000
            print(f"session_push_to_event_ms_{level}_sessions: ours={native:.3f} baseline={base[level]:.3f} "
                  f"ratio={native / base[level]:.2f}")
        for level in LEVELS:
            ours = figures[level]["ours"] * 1000
            print(f"probe_push_to_event_ms_{level}_sessions: ours={ours:.3f} baseline={base[level]:.3f} "
                  f"ratio={ours / base[level]:.2f}")
        for level in LEVELS:
            ours = figures[level]["binding"] * 1000
            print(f"push_to_event_ms_{level}_sessions: ours={ours:.3f} baseline={base[level]:.3f} "
                  f"ratio={ours / base[level]:.2f}")
    finally:
        server.stdin.close()
        server.wait(timeout=10)


if __name__ == "__main__":
    asyncio.run(main())
