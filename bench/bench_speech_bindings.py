"""Cost of the awaitable speech calls that every live session pays:
`await session.push_audio(chunk)` and one `async for` step over the mock
session's events, at 1 and at 100 sessions working at once, next to a
pure-Python session that does the same work on a worker thread and hands its
results back with `loop.call_soon_threadsafe` (futures for the pushes, an
`asyncio.Queue` for the events).

Run against a build: PYTHONPATH=<build>/pkg python bench/bench_speech_bindings.py
Each figure is the median of alternating rounds; the last lines read
`<figure>: ours=<us> baseline=<us> ratio=<ours/baseline>`."""

import asyncio
import queue
import statistics
import threading
import time

from velto_agents._native import stt

CHUNK = b"\0" * 640  # 20 ms of 16 kHz 16-bit mono audio
OPS_PER_ROUND = 400
ROUNDS = 15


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
    for label, o, b in figures:
        print(f"{label}: ours={o:.2f} baseline={b:.2f} ratio={o / b:.2f}")


if __name__ == "__main__":
    asyncio.run(main())
