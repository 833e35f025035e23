"""Streamed synthesis from a local fake service: the native OpenAI speech
stream next to aiohttp reading the same reply from Python, in the same run.

Figures:
- time to the first chunk and total time of a 1 MB reply (medians of
  alternating rounds), read chunk by chunk from Python through the stream
  probes of the test-only extension, and through the public API
  (`TextToSpeech.synthesize_stream` and `async for` over its chunks, taking
  each chunk's bytes) on a backend whose base URL is the fake;
- the same request read to its end by a native consumer (no Python step
  per chunk), for comparison;
- the peak memory growth of this process while a slow consumer (10 ms per
  chunk) reads a 20 MB reply: the native stream holds at most its queue of
  64 chunks, the chunk being handed over and the newest piece (the HTTP
  client keeps fewer pieces of its own as the queue fills, none once it is
  full), so the figure is bounded by the queue, not by the reply size.
  Each client first reads part of that reply as slowly, so that what its
  threads allocate once is not counted as growth.

The timed rounds run in several processes of their own, one after another,
and each figure is the median of all their rounds. Where a process's threads
land on the CPUs, and how long a sleeping CPU takes to wake, is set once per
process and moved a run's medians by a tenth or more; pooled over fresh
processes, runs agree far better.

The fake service runs in a process of its own: a minimal HTTP/1.1 responder
that sends the reply in 16 KiB blocks as fast as the socket takes them. It
stands for a service on another machine, so it gets a CPU of its own, which
this process leaves free (when there are two CPUs or more). Left to the
kernel, it was at times placed for many rounds on the CPU of the thread
reading its reply, and the two then took turns on that CPU; whether that
happened decided a run's figures more than either client did.

Needs the test-only extension: VELTO_TESTEXT_DIR=<build>/native/py-bindings."""

import asyncio
import importlib
import json
import os
import statistics
import subprocess
import sys
import time

import aiohttp

# A process that runs timed rounds for the main one (see rounds_main) is
# given the service's port; it inherits the CPUs left to the main process.
WORKER_PORT = os.environ.get("BENCH_TTS_WORKER_PORT")

# The service's CPU, set apart before any thread of this process starts
# (threads inherit the mask of the thread that starts them).
CPUS = sorted(os.sched_getaffinity(0))
SERVER_CPU = CPUS[-1] if len(CPUS) > 1 and WORKER_PORT is None else None
if SERVER_CPU is not None:
    os.sched_setaffinity(0, set(CPUS[:-1]))

from velto_agents._native import tts  # noqa: E402

ROUNDS = 40  # per process
PROCESSES = 5
SMALL = 1024 * 1024
LARGE = 20 * 1024 * 1024
BLOCK = 16384

SERVER = r"""
import asyncio, sys

BLOCK = bytes(range(256)) * 64


class Conn(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport
        self.buffer = bytearray()
        self.paused = None

    def pause_writing(self):
        self.paused = asyncio.get_running_loop().create_future()

    def resume_writing(self):
        if self.paused and not self.paused.done():
            self.paused.set_result(None)
        self.paused = None

    def connection_lost(self, exc):
        self.resume_writing()  # a reply waiting for room sees the closed transport

    def data_received(self, data):
        self.buffer += data
        end = self.buffer.find(b"\r\n\r\n")
        if end < 0:
            return
        head = bytes(self.buffer[:end]).split(b"\r\n")
        length = 0
        for line in head[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        if len(self.buffer) < end + 4 + length:
            return
        del self.buffer[:end + 4 + length]
        size = int(head[0].split(b" ")[1].split(b"/")[1])
        asyncio.get_running_loop().create_task(self.reply(size))

    async def reply(self, size):
        self.transport.write(b"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: "
                             + str(size).encode() + b"\r\n\r\n")
        left = size
        while left > 0:
            if self.paused:
                await self.paused
            if self.transport.is_closing():
                return
            n = min(left, len(BLOCK))
            self.transport.write(BLOCK[:n])
            left -= n


async def main():
    server = await asyncio.get_running_loop().create_server(Conn, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


asyncio.run(main())
"""


def rss_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class Peak:
    """Samples this process's resident memory every millisecond or so."""

    def __init__(self):
        self.base = rss_bytes()
        self.peak = self.base
        self._task = None

    async def _run(self):
        while True:
            self.peak = max(self.peak, rss_bytes())
            await asyncio.sleep(0.001)

    def __enter__(self):
        self._task = asyncio.get_running_loop().create_task(self._run())
        return self

    def __exit__(self, *exc):
        self._task.cancel()
        self.peak = max(self.peak, rss_bytes())

    @property
    def growth(self):
        return self.peak - self.base


BACKENDS = {}


def backend(probes, port, size):
    """One backend (and so one HTTP client with its connections) per reply size."""
    key = (port, size)
    if key not in BACKENDS:
        settings = {"base_url": f"http://127.0.0.1:{port}/{size}/", "api_key": "bench-key"}
        BACKENDS[key] = probes.tts_backend("openai", settings)
    return BACKENDS[key]


async def ours(probes, port, size, delay=0.0, stop_after=None):
    request = {"kind": "speech", "text": "bench", "voice": {"library": "alloy"}, "options": {}}
    handle = backend(probes, port, size)
    start = time.perf_counter()
    stream = await probes.tts_stream(handle, None, request)
    events = probes.tts_stream_events(stream)
    first = None
    total = 0
    while (chunk := await probes.tts_events_next(events)) is not None:
        if first is None:
            first = time.perf_counter() - start
        total += len(chunk["bytes"])
        if delay:
            await asyncio.sleep(delay)
        if stop_after is not None and total >= stop_after:
            await probes.tts_stream_close(stream)
            return first, time.perf_counter() - start
    assert total == size, total
    return first, time.perf_counter() - start


PUBLIC = {}


def public_backend(probes, port, size):
    """A public `tts.TextToSpeech` over the OpenAI speech backend, one per reply size."""
    key = (port, size)
    if key not in PUBLIC:
        PUBLIC[key] = probes.tts_backend_at("openai", f"http://127.0.0.1:{port}/{size}/", "bench-key")
    return PUBLIC[key]


async def public(probes, port, size):
    request = tts.tts_request("bench", tts.voice_library("alloy"))
    backend = public_backend(probes, port, size)
    start = time.perf_counter()
    stream = await backend.synthesize_stream(request)
    first = None
    total = 0
    async for chunk in stream.events():
        if first is None:
            first = time.perf_counter() - start
        total += len(chunk.bytes())
    assert total == size, total
    return first, time.perf_counter() - start


async def baseline(session, port, size, delay=0.0, stop_after=None):
    start = time.perf_counter()
    async with session.post(f"http://127.0.0.1:{port}/{size}/audio/speech", data=b'{"model":"tts-1"}',
                            headers={"Authorization": "Bearer bench-key", "Content-Type": "application/json"}) as reply:
        first = None
        total = 0
        iterator = reply.content.iter_chunked(BLOCK) if delay else reply.content.iter_any()
        async for piece in iterator:
            if first is None:
                first = time.perf_counter() - start
            total += len(piece)
            if delay:
                await asyncio.sleep(delay)
            if stop_after is not None and total >= stop_after:
                return first, time.perf_counter() - start
    assert total == size, total
    return first, time.perf_counter() - start


def load_probes():
    sys.path.insert(0, os.environ.get("VELTO_TESTEXT_DIR", "build/dev/native/py-bindings"))
    return importlib.import_module("_velto_testext")


async def timed_rounds(probes, port):
    """The alternating 1 MB rounds and the native consumer's rounds of one process."""
    async with aiohttp.ClientSession() as session:
        for _ in range(3):  # warm up: connections, caches
            await ours(probes, port, SMALL)
            await public(probes, port, SMALL)
            await baseline(session, port, SMALL)
        firsts = {"ours": [], "public": [], "baseline": []}
        totals = {"ours": [], "public": [], "baseline": []}
        for _ in range(ROUNDS):
            for name, run in (("ours", lambda: ours(probes, port, SMALL)),
                              ("public", lambda: public(probes, port, SMALL)),
                              ("baseline", lambda: baseline(session, port, SMALL))):
                first, total = await run()
                firsts[name].append(first * 1e3)
                totals[name].append(total * 1e3)
    native = []
    for _ in range(ROUNDS):
        request = {"kind": "speech", "text": "bench", "voice": {"library": "alloy"}, "options": {}}
        native.append(await probes.tts_stream_timed(backend(probes, port, SMALL), None, request))
    return {"firsts": firsts, "totals": totals, "native": native}


def rounds_main():
    """A process that runs timed rounds against the main process's service
    and prints them as JSON."""
    results = asyncio.run(timed_rounds(load_probes(), int(WORKER_PORT)))
    print(json.dumps(results))


def rounds_in_processes(port):
    """The rounds of PROCESSES fresh processes, pooled."""
    pooled = {"firsts": {}, "totals": {}, "native": []}
    env = dict(os.environ, BENCH_TTS_WORKER_PORT=str(port))
    for _ in range(PROCESSES):
        out = subprocess.run([sys.executable, os.path.abspath(__file__)], env=env, check=True,
                             stdout=subprocess.PIPE, text=True).stdout
        results = json.loads(out.strip().splitlines()[-1])
        for kind in ("firsts", "totals"):
            for name, values in results[kind].items():
                pooled[kind].setdefault(name, []).extend(values)
        pooled["native"].extend(results["native"])
    return pooled


async def main():
    probes = load_probes()
    pin = (lambda: os.sched_setaffinity(0, {SERVER_CPU})) if SERVER_CPU is not None else None
    server = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              preexec_fn=pin)
    try:
        port = int(server.stdout.readline())
        rounds = await asyncio.get_running_loop().run_in_executor(None, rounds_in_processes, port)
        firsts, totals, native = rounds["firsts"], rounds["totals"], rounds["native"]
        async with aiohttp.ClientSession() as session:
            # Warm-up: a slow read far enough to fill each client's queue and
            # buffers once, so that the figure shows growth with the reply's
            # size, not a thread's first allocations.
            await ours(probes, port, LARGE, delay=0.01, stop_after=200 * BLOCK)
            await baseline(session, port, LARGE, delay=0.01, stop_after=200 * BLOCK)
            memory = {}
            with Peak() as peak:
                await ours(probes, port, LARGE, delay=0.01)
            memory["ours"] = peak.growth / 2**20
            with Peak() as peak:
                await baseline(session, port, LARGE, delay=0.01)
            memory["baseline"] = peak.growth / 2**20
    finally:
        server.stdin.close()
        server.wait(timeout=10)

    def line(figure, a, b, unit):
        print(f"{figure}: ours={a:.3f}{unit} baseline={b:.3f}{unit} ratio={a / b:.2f}")

    first = {k: statistics.median(v) for k, v in firsts.items()}
    total = {k: statistics.median(v) for k, v in totals.items()}
    chunks = statistics.median(n["chunks"] for n in native)
    print(f"rounds per figure: {len(totals['ours'])}, in {PROCESSES} processes")
    print(f"chunks per 1 MB reply (median): {chunks:.0f}")
    line("native consumer: time to first chunk, 1 MB reply (median ms)",
         statistics.median(n["first_s"] * 1e3 for n in native), first["baseline"], "")
    line("native consumer: total time, 1 MB reply (median ms)",
         statistics.median(n["total_s"] * 1e3 for n in native), total["baseline"], "")
    line("probe: time to first chunk, 1 MB reply (median ms)", first["ours"], first["baseline"], "")
    line("probe: total time, 1 MB reply (median ms)", total["ours"], total["baseline"], "")
    line("public API: time to first chunk, 1 MB reply (median ms)", first["public"], first["baseline"], "")
    line("public API: total time, 1 MB reply (median ms)", total["public"], total["baseline"], "")
    # The baseline reads with the same chunk size and the same delay.
    line("peak memory growth, slow consumer of a 20 MB reply (MiB)", max(memory["ours"], 0.001),
         max(memory["baseline"], 0.001), "")


if __name__ == "__main__":
    if WORKER_PORT is not None:
        rounds_main()
    else:
        asyncio.run(main())
