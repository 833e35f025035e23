"""Cost of the awaitable speech calls that every live session pays:
`await session.push_audio(chunk)` and one `async for` step over the mock
session's events, at 1 and at 100 sessions working at once, next to a
pure-Python session that does the same work on a worker thread and hands its
results back with `loop.call_soon_threadsafe` (futures for the pushes, an
`asyncio.Queue` for the events).

Synthesis: one `async for` step over a mock synthesis stream whose chunks
are queued, next to the same pure-Python pattern (chunks made on a worker
thread, handed over through an `asyncio.Queue`); and the copy of a 10 MB
audio buffer into Python (`AudioChunk.bytes()`, `AudioOutput.container_bytes()`)
next to one plain copy of a buffer of the same size (`bytes(memoryview(buf))`).
The 10 MB records come from a scripted backend of the test-only extension
(VELTO_TESTEXT_DIR, default build/dev/native/py-bindings).

Run against a build: PYTHONPATH=<build>/pkg python bench/bench_speech_bindings.py
Each figure is the median of alternating rounds; the last lines read
`<figure>: ours=<us> baseline=<us> ratio=<ours/baseline>`."""

import asyncio
import importlib
import os
import queue
import sys
import statistics
import threading
import time

from velto_agents._native import stt, tts

CHUNK = b"\0" * 640  # 20 ms of 16 kHz 16-bit mono audio
OPS_PER_ROUND = 400
ROUNDS = 15
# The mock speaks 80 characters a second, in chunks of a tenth of a second.
STREAM_REQUEST_TEXT = "a" * (8 * OPS_PER_ROUND)
SYNTH_CHUNK = b"\0" * 6400  # a tenth of a second of 16 kHz 32-bit float mono audio
BIG = 10 * 1024 * 1024
COPY_ROUNDS = 31


class ThreadSession:
    """The baseline: the mock session's work done on a worker thread."""

    def __init__(self, loop):
        self._loop = loop
        self._requests = queue.SimpleQueue()
        self._events = asyncio.Queue()
        self._total = 0
        self._worker = threading.Thread(target=self._run, daemon=True)
        self._worker.start()

    def _run(self):
        while True:
            item = self._requests.get()
            if item is None:
                return
            chunk, future = item
            self._total += len(chunk)
            event = {"kind": "partial", "text": f"(partial {self._total})"}
            self._loop.call_soon_threadsafe(self._events.put_nowait, event)
            self._loop.call_soon_threadsafe(_resolve, future)

    def push_audio(self, chunk):
        future = self._loop.create_future()
        self._requests.put((bytes(chunk), future))
        return future

    def events(self):
        return self

    def __aiter__(self):
        return self

    async def __anext__(self):
        return await self._events.get()

    def stop(self):
        self._requests.put(None)
        self._worker.join()


def _resolve(future):
    if not future.cancelled():
        future.set_result(None)


async def push_round(sessions, per_session):
    start = time.perf_counter()
    for _ in range(per_session):
        await asyncio.gather(*(s.push_audio(CHUNK) for s, _ in sessions))
    return (time.perf_counter() - start) / (per_session * len(sessions)) * 1e6


async def step_round(sessions, per_session):
    # The events of the pushes are queued first; the round times the steps.
    for _ in range(per_session):
        await asyncio.gather(*(s.push_audio(CHUNK) for s, _ in sessions))
    start = time.perf_counter()
    for _ in range(per_session):
        await asyncio.gather(*(it.__anext__() for _, it in sessions))
    return (time.perf_counter() - start) / (per_session * len(sessions)) * 1e6


async def single_push_round(sessions, per_session):
    s, _ = sessions[0]
    start = time.perf_counter()
    for _ in range(per_session):
        await s.push_audio(CHUNK)
    return (time.perf_counter() - start) / per_session * 1e6


async def single_step_round(sessions, per_session):
    s, it = sessions[0]
    for _ in range(per_session):
        await s.push_audio(CHUNK)
    start = time.perf_counter()
    for _ in range(per_session):
        await it.__anext__()
    return (time.perf_counter() - start) / per_session * 1e6


class ThreadChunk:
    """What the baseline stream hands out: the chunk's bytes and its number."""

    __slots__ = ("data", "seq", "is_final")

    def __init__(self, data, seq, is_final):
        self.data = data
        self.seq = seq
        self.is_final = is_final


class ThreadStream:
    """The baseline synthesis stream: chunks made on a worker thread and
    handed to the loop with `call_soon_threadsafe`, read with `async for`."""

    def __init__(self, loop, count):
        self._queue = asyncio.Queue()
        self._count = count
        self.ready = loop.create_future()

        def run():
            for seq in range(count):
                item = ThreadChunk(bytes(SYNTH_CHUNK), seq, seq == count - 1)
                loop.call_soon_threadsafe(self._queue.put_nowait, item)
            loop.call_soon_threadsafe(self._queue.put_nowait, None)
            loop.call_soon_threadsafe(_resolve, self.ready)

        threading.Thread(target=run, daemon=True).start()

    def __aiter__(self):
        return self

    async def __anext__(self):
        item = await self._queue.get()
        if item is None:
            raise StopAsyncIteration
        return item


async def ours_stream_round(backend, request):
    stream = await backend.synthesize_stream(request)
    it = stream.events()
    start = time.perf_counter()
    n = 0
    async for _ in it:
        n += 1
    elapsed = time.perf_counter() - start
    await stream.close()
    return elapsed / n * 1e6


async def baseline_stream_round(loop, count):
    stream = ThreadStream(loop, count)
    await stream.ready  # every chunk queued, as the mock's are
    start = time.perf_counter()
    n = 0
    async for _ in stream:
        n += 1
    return (time.perf_counter() - start) / n * 1e6


async def synthesis_step_figure(loop):
    backend = tts.mock_tts()
    request = tts.tts_request(STREAM_REQUEST_TEXT, tts.voice_library("x"))
    await ours_stream_round(backend, request)  # warm up
    await baseline_stream_round(loop, OPS_PER_ROUND)
    samples = {"ours": [], "baseline": []}
    for _ in range(ROUNDS):
        samples["ours"].append(await ours_stream_round(backend, request))
        samples["baseline"].append(await baseline_stream_round(loop, OPS_PER_ROUND))
    return ("async for step, synthesis stream (us per chunk)", statistics.median(samples["ours"]),
            statistics.median(samples["baseline"]))


def timed_copy(fn):
    start = time.perf_counter()
    out = fn()
    elapsed = time.perf_counter() - start
    assert len(out) == BIG
    return elapsed * 1e6


async def copy_figures():
    sys.path.insert(0, os.environ.get("VELTO_TESTEXT_DIR", "build/dev/native/py-bindings"))
    probes = importlib.import_module("_velto_testext")
    request = tts.tts_request("x", tts.voice_library("x"))
    stream = await probes.tts_scripted([{"seq": 0, "final": True, "size": BIG}]).synthesize_stream(request)
    chunk = await stream.events().__anext__()
    output = await probes.tts_scripted([{"container": BIG}]).synthesize(request)
    plain = bytearray(BIG)
    figures = []
    for label, ours in (("AudioChunk.bytes() of 10 MB (us per call)", chunk.bytes),
                        ("AudioOutput.container_bytes() of 10 MB (us per call)", output.container_bytes)):
        baseline = lambda: bytes(memoryview(plain))
        timed_copy(ours)  # warm up: pages of the allocator
        timed_copy(baseline)
        samples = {"ours": [], "baseline": []}
        for _ in range(COPY_ROUNDS):
            samples["ours"].append(timed_copy(ours))
            samples["baseline"].append(timed_copy(baseline))
        figures.append((label, statistics.median(samples["ours"]), statistics.median(samples["baseline"])))
    return figures


async def main():
    loop = asyncio.get_running_loop()
    backend = stt.mock_speech_to_text()
    figures = []
    for count in (1, 100):
        ours = []
        for _ in range(count):
            s = await backend.open_stream()
            ours.append((s, s.events()))
        theirs = []
        for _ in range(count):
            s = ThreadSession(loop)
            theirs.append((s, s.events()))
        per_session = max(4, OPS_PER_ROUND // count)
        cases = (
            ("push_audio", single_push_round if count == 1 else push_round),
            ("async for step", single_step_round if count == 1 else step_round),
        )
        for name, fn in cases:
            await fn(ours, per_session)  # warm up
            await fn(theirs, per_session)
            samples = {"ours": [], "baseline": []}
            for _ in range(ROUNDS):
                samples["ours"].append(await fn(ours, per_session))
                samples["baseline"].append(await fn(theirs, per_session))
            o = statistics.median(samples["ours"])
            b = statistics.median(samples["baseline"])
            label = f"{name}, {count} session{'s' if count > 1 else ''} (us per call)"
            figures.append((label, o, b))
        for s, _ in theirs:
            s.stop()
        for s, _ in ours:
            await s.close()
    figures.append(await synthesis_step_figure(loop))
    figures.extend(await copy_figures())
    for label, o, b in figures:
        print(f"{label}: ours={o:.2f} baseline={b:.2f} ratio={o / b:.2f}")


if __name__ == "__main__":
    asyncio.run(main())
