"""A program that ends while remote work is in flight exits with its own status,
promptly: connects and TLS handshakes that never finish, HTTP requests, open
live and realtime sessions, a key file read that never ends.

Each run is a process of its own that ends 1, 10 or 100 ms after starting its
calls (or its sessions' work), with status 7; the runs go in parallel to keep
the test short."""

import asyncio
import concurrent.futures
import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest
from live.fakes import FakeLive, SilentPeer
from realtime.fakes import FakeRealtime

RUNS = 20
STATUS = 7  # the program's own exit status
TIMEOUT = 30  # seconds a run may take, exit included
# How the program ends: sys.exit, with the calls cancelled by asyncio.run or
# left pending, or the C library's exit without finalizing the interpreter.
ENDINGS = ("cancel", "leave", "c_exit")

CHILD = textwrap.dedent("""
    import asyncio, atexit, ctypes, importlib, json, os, shutil, sys, tempfile
    cfg = json.loads(sys.argv[1])
    sys.path.insert(0, cfg["testext_dir"])
    t = importlib.import_module("_velto_testext")
    from velto_agents._native import tts

    what, count, delay, ending = cfg["what"], cfg["count"], cfg["delay_ms"] / 1000, cfg["ending"]
    stalled = cfg["stalled_port"]
    request = tts.tts_request("hi", tts.voice_library("alloy"))

    def stalled_call():
        if what == "fifo_key":
            # The key is read on the pool for blocking work, which the read
            # then holds for good: nobody ever writes the FIFO.
            folder = tempfile.mkdtemp()
            atexit.register(shutil.rmtree, folder)
            fifo = os.path.join(folder, "key")
            os.mkfifo(fifo)
            return t.tts_backend_at("openai", f"https://127.0.0.1:{stalled}/v1/", "file:" + fifo
                                    ).synthesize(request)
        if what == "open_stream":
            settings = {"ws_url": f"wss://127.0.0.1:{stalled}/v1/listen", "api_key": "k"}
            return t.live_open_stream("deepgram", settings, {})
        if what == "open_realtime":
            return t.tts_backend_at("openai_realtime", f"wss://127.0.0.1:{stalled}/v1/realtime",
                                    "k").open_realtime()
        backend = t.tts_backend_at("openai", f"https://127.0.0.1:{stalled}/v1/", "k")
        return getattr(backend, what)(request)

    async def open_session():
        if what == "live_session":
            t.ws_add_test_ca(cfg["live_ca"])
            settings = {"ws_url": cfg["live_url"], "api_key": "k"}
            return await t.live_open_stream("deepgram", settings, {})
        backend = t.tts_backend_at("openai_realtime", cfg["realtime_url"], "k", cfg["realtime_ca"])
        return await backend.open_realtime()

    async def session_work(session):
        # Audio on its way out and a step waiting for the service's events.
        await session.push_audio(b"\\x00\\x01" * 800)
        step = asyncio.ensure_future(session.events().__anext__())
        await session.push_audio(b"\\x02\\x03" * 800)
        return await step

    async def awaited(call):
        return await call

    async def main():
        if what.endswith("_session"):
            sessions = await asyncio.gather(*(open_session() for _ in range(count)))
            calls = [session_work(s) for s in sessions]
        else:
            calls = [stalled_call() for _ in range(count)]
        if ending == "cancel":
            # Tasks: asyncio.run cancels them on the way out.
            pending = [asyncio.ensure_future(awaited(c)) for c in calls]
        else:
            # Never awaited, never cancelled: still running at exit.
            pending = [asyncio.ensure_future(c) for c in calls]
        await asyncio.sleep(delay)
        if ending == "cancel":
            sys.exit(STATUS)
        if ending == "c_exit":
            # The C library's exit, as a native library may call it: the
            # interpreter is not finalized, the C library's exit handlers run.
            ctypes.CDLL(None).exit(STATUS)

    STATUS = cfg["status"]
    if cfg["loop"] == "uvloop":
        import uvloop
        uvloop.run(main())
    else:
        asyncio.run(main())
    sys.exit(STATUS)
""")


@pytest.fixture(scope="module")
def services():
    """A server that accepts TCP and never answers (so no TLS handshake ever
    finishes), and live and realtime fakes over TLS, on a loop of their own."""
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()

    def on_loop(coro):
        return asyncio.run_coroutine_threadsafe(coro, loop).result(30)

    stalled = on_loop(SilentPeer().start())
    live = on_loop(FakeLive(tls=True).start())
    realtime = on_loop(FakeRealtime(tls=True).start())
    yield {
        "stalled_port": stalled.port,
        "live_url": live.url("/v1/listen"),
        "live_ca": live.ca_pem,
        "realtime_url": realtime.url("/v1/realtime"),
        "realtime_ca": realtime.ca_pem,
    }
    for service in (stalled, live, realtime):
        on_loop(service.stop())
    loop.call_soon_threadsafe(loop.stop)
    thread.join(30)
    loop.close()


def run_once(cfg):
    try:
        out = subprocess.run([sys.executable, "-c", CHILD, json.dumps(cfg)],
                             capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return "timeout", ""
    return out.returncode, out.stderr


# A case is what is in flight and how many; each of its delays gets RUNS
# runs, alternating between the loops and taking the endings in turn.
@pytest.mark.parametrize("what", [
    "open_stream", "open_realtime", "synthesize", "synthesize_stream",  # never get past TLS
    "live_session", "realtime_session",  # opened, with audio and an events step in flight
    "fifo_key",  # a read that never ends: it must not hold up the exit
])
def test_exit_with_work_in_flight_keeps_the_programs_status(testext, services, what):
    counts = (1, 4) if what.endswith("_session") else (1, 10)
    testext_dir = os.path.dirname(testext.__file__)
    configs = [dict(services, testext_dir=testext_dir, what=what, count=count, delay_ms=delay,
                    loop=("asyncio", "uvloop")[i % 2], ending=ENDINGS[i // 2 % len(ENDINGS)],
                    status=STATUS)
               for count in counts for delay in (1, 10, 100) for i in range(RUNS)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(run_once, configs))
    failed = {}
    for cfg, (code, err) in zip(configs, results):
        if code != STATUS:
            key = (cfg["count"], cfg["delay_ms"])
            failed.setdefault(key, []).append((cfg["loop"], cfg["ending"], code, err[-1500:]))
    summary = {key: f"{len(runs)}/{RUNS} runs" for key, runs in failed.items()}
    first = next(iter(failed.values()), [None])[0]
    assert not failed, f"(count, delay ms) failing: {summary}; first: {first}"
