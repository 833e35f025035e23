"""No native body touches a Python object without the interpreter lock.

On CPython 3.11 `None` has an ordinary reference count, so a worker that takes
or drops a reference to it without the lock races with the interpreter: the
count drifts until the process dies in `none_dealloc`. Every awaitable of the
module is driven many times, awaited and cancelled, in a process of its own,
and the count of `None` must come back to where it started, in one of two
windows of the whole workload at least. The processes of the table run a few
at a time, started together on first use."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

AWAITED = 100_000
CANCELLED = 20_000
TOLERANCE = 100

# The child: builds the case, makes calls to warm every cache up, then
# reads the count of None, drives the calls in batches (a batch started
# together and gathered, so that bodies run on several workers at once), and
# reads the count again once every result is gone.
SCRIPT = textwrap.dedent("""
    import asyncio, gc, os, sys
    sys.path.insert(0, sys.argv[1])
    from velto_agents._native import cache, observability, parser, registry, stt, tts, voice
    name, awaited, cancelled = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    BATCH = 100
    STALL = 120

    class Case:
        # call(): one awaitable call; ready(n): makes n items there for n
        # iterator steps (None: the calls need nothing). Cancelled steps get
        # no items: they are cancelled while they wait, so none is lost.
        def __init__(self, call, ready=None):
            self.call, self.ready = call, ready

    def tts_request(chars):
        return tts.tts_request("a" * chars, tts.voice_library("x"))

    async def closed_stt_session():
        s = await stt.mock_speech_to_text(text="t").open_stream()
        await s.close()  # a closed mock session takes calls and adds no event
        return s

    async def closed_realtime_session():
        s = await tts.mock_tts().open_realtime()
        await s.close()
        return s

    async def make_case():
        if name == "registry.publish_async":
            reg = registry.Registry()
            return Case(lambda: reg.publish_async("agent", "a", "1.0.0", {"n": None}))
        if name.startswith("parser."):
            cls, text = {
                "parser.JsonParser": (parser.JsonParser, '{"a": null, "b": [1, 2]}'),
                "parser.JsonSchemaParser": (lambda: parser.JsonSchemaParser({"type": "object"}), '{"a": null}'),
                "parser.XmlParser": (parser.XmlParser, "<a>1</a><b>2</b>"),
                "parser.YamlParser": (parser.YamlParser, "a: 1\\nb: 2"),
                "parser.CommaListParser": (parser.CommaListParser, "a, b, c"),
            }[name]
            p = cls()
            return Case(lambda: p.parse(text))
        if name == "cache.get":
            c = cache.InMemoryLlmCache()
            await c.put(cache.CacheKey("m", 1, 1), cache.CachedTurn("x"))
            keys = [cache.CacheKey("m", 1, 1), cache.CacheKey("m", 2, 2)]  # a hit and a miss
            i = iter(range(10**9))
            return Case(lambda: c.get(keys[next(i) % 2]))
        if name == "cache.put":
            c = cache.InMemoryLlmCache()
            key, turn = cache.CacheKey("m", 1, 1), cache.CachedTurn("x")
            return Case(lambda: c.put(key, turn))
        if name.startswith("observability.RunTreeBuilder."):
            b = observability.RunTreeBuilder()
            method = name.rsplit(".", 1)[1]
            if method != "flush_stdout":  # an empty tree prints nothing
                bus = observability.EventBus()
                b.attach(bus)
                bus.emit_run("backpressure", run_id="1", parent_run_id=None)
            if method == "flush_langsmith":
                return Case(lambda: b.flush_langsmith("p"))
            return Case(getattr(b, method))
        if name == "observability.EventStream.__anext__":
            bus = observability.EventBus()
            stream = bus.stream()
            def ready(n):
                for _ in range(n):
                    bus.emit_tool_invoked("t", 1, 2, True)
            return Case(stream.__anext__, ready)
        if name == "stt.SpeechToText.transcribe":
            backend = stt.mock_speech_to_text(text="t")
            audio = stt.audio_bytes(b"abcd", "wav")
            return Case(lambda: backend.transcribe(audio))
        if name == "stt.SpeechToText.open_stream":
            backend = stt.mock_speech_to_text(text="t")
            return Case(backend.open_stream)
        if name.startswith("stt.StreamingSession."):
            s = await closed_stt_session()
            method = name.rsplit(".", 1)[1]
            if method == "push_audio":
                return Case(lambda: s.push_audio(b"x"))
            return Case(getattr(s, method))
        if name == "stt.StreamEventIter.__anext__":
            s = await stt.mock_speech_to_text(text="t").open_stream()
            it = s.events()
            async def ready(n):
                for _ in range(n):
                    await s.push_audio(b"x")  # one partial event each
            return Case(it.__anext__, ready)
        if name == "tts.TextToSpeech.synthesize":
            backend, request = tts.mock_tts(), tts_request(8)
            return Case(lambda: backend.synthesize(request))
        if name == "tts.TextToSpeech.synthesize_stream":
            backend, request = tts.mock_tts(), tts_request(8)
            return Case(lambda: backend.synthesize_stream(request))
        if name == "tts.TextToSpeech.open_realtime":
            backend = tts.mock_tts()
            return Case(backend.open_realtime)
        if name == "tts.SynthesisStream.close":
            s = await tts.mock_tts().synthesize_stream(tts_request(8))
            return Case(s.close)
        if name == "tts.AudioChunkIter.__anext__":
            backend = tts.mock_tts()
            state = {}
            async def ready(n):
                # The mock speaks 80 characters a second, in chunks of a tenth.
                stream = await backend.synthesize_stream(tts_request(8 * n))
                state["it"] = stream.events()
            await ready(1)
            return Case(lambda: state["it"].__anext__(), ready)
        if name.startswith("tts.RealtimeSession."):
            s = await closed_realtime_session()
            method = name.rsplit(".", 1)[1]
            if method == "push_text":
                return Case(lambda: s.push_text("hi"))
            if method == "push_audio":
                return Case(lambda: s.push_audio(b"x"))
            return Case(getattr(s, method))
        if name == "tts.RealtimeEventIter.__anext__":
            s = await tts.mock_tts().open_realtime()
            it = s.events()
            async def ready(n):
                for _ in range(n):
                    await s.commit_input()  # one user_speech_ended event each
            return Case(it.__anext__, ready)
        if name == "voice.VoiceSession.close":
            s = await stt.mock_speech_to_text(text="t").open_stream()
            v = voice.VoiceSession.open(s, voice.VoiceMode.live())
            return Case(v.close)
        if name == "voice.VoiceEventIter.__anext__":
            backend = stt.mock_speech_to_text(text="t")
            state = {}
            async def ready(n):
                # A voice session over a stream that got n pushes: one partial
                # transcript each.
                s = await backend.open_stream()
                for _ in range(n):
                    await s.push_audio(b"x")
                state["it"] = voice.VoiceSession.open(s, voice.VoiceMode.live()).events()
            await ready(1)
            return Case(lambda: state["it"].__anext__(), ready)
        raise SystemExit(f"unknown case {name}")

    async def prepare(case, n):
        if case.ready is not None:
            r = case.ready(n)
            if asyncio.iscoroutine(r):
                await r

    async def batch(calls, what):
        # A batch that has not ended after STALL seconds never will: the run
        # ends at once, saying where, rather than wait for the whole table's
        # deadline.
        try:
            return await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), STALL)
        except asyncio.TimeoutError:
            print(f"a batch of {what} calls never ended", file=sys.stderr, flush=True)
            os._exit(3)

    async def run_awaited(case, total):
        done = 0
        while done < total:
            n = min(BATCH, total - done)
            await prepare(case, n)
            results = await batch([case.call() for _ in range(n)], "awaited")
            for r in results:
                if isinstance(r, BaseException):
                    raise r
            del results
            done += n

    async def run_cancelled(case, total):
        done = 0
        while done < total:
            n = min(BATCH, total - done)
            futures = [asyncio.ensure_future(case.call()) for _ in range(n)]
            await asyncio.sleep(0)  # some bodies are under way, some have not started
            for f in futures:
                f.cancel()
            await batch(futures, "cancelled")
            del futures
            done += n

    async def quiet_count(case):
        # The same calls just before each count leave the interpreter's and
        # asyncio's caches (which hold references to None of their own) in
        # the same state. Bodies still ending drop their references
        # meanwhile; references dropped on a worker are released at the next
        # entry into the module (any call), which the new EventBus makes.
        # On a loaded machine bodies may take a while to end: the count is
        # read once it has stopped moving.
        await run_awaited(case, 2000)
        last = None
        for _ in range(100):
            await asyncio.sleep(0.05)
            observability.EventBus()
            gc.collect()
            count = sys.getrefcount(None)
            if count == last:
                break
            last = count
        return count

    async def main():
        case = await make_case()
        # Warm-up: the caches and pools of the interpreter, asyncio and the
        # runtime grow to their working size (they hold references to None of
        # their own, a bounded number); a race goes on drifting after it.
        await run_awaited(case, awaited // 2)
        await run_cancelled(case, cancelled // 2)
        # Two windows of the full workload: a race drifts in each of them,
        # while the bounded ebb of those caches may show in one window.
        print("warmed up", flush=True)
        counts = [await quiet_count(case)]
        for window in range(2):
            await run_awaited(case, awaited)
            await run_cancelled(case, cancelled)
            counts.append(await quiet_count(case))
            print("window", window + 1, "done", flush=True)
        print("NONE", *counts, flush=True)

    asyncio.run(main())
""")

CASES = [
    "registry.publish_async",
    "parser.JsonParser",
    "parser.JsonSchemaParser",
    "parser.XmlParser",
    "parser.YamlParser",
    "parser.CommaListParser",
    "cache.get",
    "cache.put",
    "observability.RunTreeBuilder.flush_stdout",
    "observability.RunTreeBuilder.flush_jsonl",
    "observability.RunTreeBuilder.flush_langsmith",
    "observability.EventStream.__anext__",
    "stt.SpeechToText.transcribe",
    "stt.SpeechToText.open_stream",
    "stt.StreamingSession.push_audio",
    "stt.StreamingSession.finish",
    "stt.StreamingSession.close",
    "stt.StreamEventIter.__anext__",
    "tts.TextToSpeech.synthesize",
    "tts.TextToSpeech.synthesize_stream",
    "tts.TextToSpeech.open_realtime",
    "tts.SynthesisStream.close",
    "tts.AudioChunkIter.__anext__",
    "tts.RealtimeSession.push_text",
    "tts.RealtimeSession.push_audio",
    "tts.RealtimeSession.commit_input",
    "tts.RealtimeSession.interrupt",
    "tts.RealtimeSession.close",
    "tts.RealtimeEventIter.__anext__",
    "voice.VoiceSession.close",
    "voice.VoiceEventIter.__anext__",
]

# The cases that take longest.
LONGEST = {
    "voice.VoiceEventIter.__anext__",
    "observability.EventStream.__anext__",
    "tts.RealtimeEventIter.__anext__",
}
# Cases whose calls each wait for the call before them: a step of the event
# stream reads the queue only once the step before it has reached its future,
# a round trip between a worker and the loop's thread. On a machine where a
# thread takes long to wake, such a run takes many times as long as the
# others, so it makes this fraction of their calls.
SERIAL = {"observability.EventStream.__anext__": 4}


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Every case's outcome: (exit status, stdout, stderr). The processes are
    started from this thread, a few at a time, with their output in files."""
    import velto_agents

    pkg_dir = os.path.dirname(os.path.dirname(velto_agents.__file__))
    out_dir = tmp_path_factory.mktemp("none-refcount")
    # The longest runs start first, beside the short ones.
    waiting = sorted(CASES, key=lambda name: name not in LONGEST)
    running, results = {}, {}
    deadline = time.monotonic() + 900
    while waiting or running:
        while waiting and len(running) < min(6, len(os.sched_getaffinity(0))):
            name = waiting.pop(0)
            out, err = open(out_dir / f"{name}.out", "w+"), open(out_dir / f"{name}.err", "w+")
            proc = subprocess.Popen(
                [sys.executable, "-c", SCRIPT, pkg_dir, name, str(AWAITED // SERIAL.get(name, 1)),
                 str(CANCELLED // SERIAL.get(name, 1))],
                stdout=out, stderr=err, text=True)
            running[name] = (proc, out, err)
        for name, (proc, out, err) in list(running.items()):
            code = proc.poll()
            if code is None and time.monotonic() < deadline:
                continue
            if code is None:
                proc.kill()
                proc.wait()
            out.seek(0)
            err.seek(0)
            results[name] = (code, out.read(), err.read() if code is not None else "timed out")
            out.close()
            err.close()
            del running[name]
        time.sleep(0.05)
    return results


@pytest.mark.parametrize("name", CASES)
def test_none_refcount_is_unchanged_by_awaited_and_cancelled_calls(runs, name):
    code, out, err = runs[name]
    assert code == 0, f"exit status {code}: {err[-3000:]} (after: {' / '.join(out.splitlines())})"
    assert "Fatal Python error" not in err, err[-3000:]
    counts = [int(v) for v in out.split("NONE", 1)[1].split()]
    drifts = [abs(b - a) for a, b in zip(counts, counts[1:])]
    assert min(drifts) <= TOLERANCE, f"None's count went {' -> '.join(map(str, counts))}"

