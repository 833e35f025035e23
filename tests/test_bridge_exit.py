"""Interpreter exit while native bodies are still running: the process must end
normally whatever the bodies are doing. Each run is a process of its own; the
runs go in parallel to keep the test short."""

import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

RUNS = 20

# Starts `count` bodies that are never awaited and lets asyncio.run return
# while they sleep for up to 19 ms, so their outcomes arrive while the
# interpreter exits.
SCRIPT = textwrap.dedent("""
    import asyncio, sys
    sys.path.insert(0, sys.argv[1])
    import _velto_testext as t
    count, loop_name, probe = int(sys.argv[2]), sys.argv[3], sys.argv[4]

    async def main():
        if probe == "sleep_value":
            pending = [t.sleep_value(i, i % 20) for i in range(count)]
        else:  # a body that takes the interpreter lock to build its exception
            pending = [t.fail_after("late", i % 20) for i in range(count)]
        await asyncio.sleep(0)

    if loop_name == "uvloop":
        import uvloop
        uvloop.run(main())
    else:
        asyncio.run(main())
""")


def run_once(testext_dir, count, loop_name, probe):
    out = subprocess.run(
        [sys.executable, "-c", SCRIPT, testext_dir, str(count), loop_name, probe],
        capture_output=True, text=True, timeout=120)
    return out.returncode, out.stderr


@pytest.mark.parametrize("loop_name", ["asyncio", "uvloop"])
@pytest.mark.parametrize("count, probe", [
    (1, "sleep_value"), (100, "sleep_value"), (1000, "sleep_value"), (1000, "fail_after"),
])
def test_exit_with_running_bodies_is_clean(testext, count, loop_name, probe):
    testext_dir = os.path.dirname(testext.__file__)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: run_once(testext_dir, count, loop_name, probe),
                                range(RUNS)))
    failed = [(code, err[-2000:]) for code, err in results if code != 0]
    assert not failed, f"{len(failed)}/{RUNS} runs failed; first: {failed[0]}"
    for _, err in results:
        assert "Fatal Python error" not in err and "terminate" not in err, err[-2000:]


# Lets asyncio.run return while steps of live-session iterators are still
# pending: voice-session steps over the mock speech-to-text stream and steps of
# the stream's own event iterator, started with ensure_future and never
# awaited. Some of them get events pushed meanwhile, so their outcomes and
# done-callbacks are under way while the loop closes and the interpreter exits.
SPEECH_SCRIPT = textwrap.dedent("""
    import asyncio, sys
    sys.path.insert(0, sys.argv[1])
    from velto_agents._native import stt, voice
    loop_name = sys.argv[2]

    async def main():
        backend = stt.mock_speech_to_text(text="hello world")
        pending = []
        for i in range(4):
            stream = await backend.open_stream()
            pending += [asyncio.ensure_future(stream.events().__anext__()) for _ in range(3)]
            await stream.push_audio(b"abc")
            if i % 2:  # the end reaches the waiting steps while the loop closes
                pending.append(asyncio.ensure_future(stream.finish()))
        for i in range(4):
            stream = await backend.open_stream()
            if i % 2:  # the voice task makes its events and ends while the loop closes
                await stream.push_audio(b"abc")
                await stream.finish()
            session = voice.VoiceSession.open(stream, voice.VoiceMode.live())
            pending += [asyncio.ensure_future(session.events().__anext__()) for _ in range(3)]
        await asyncio.sleep(0)

    if loop_name == "uvloop":
        import uvloop
        uvloop.run(main())
    else:
        asyncio.run(main())
""")


@pytest.mark.parametrize("loop_name", ["asyncio", "uvloop"])
def test_exit_with_pending_speech_steps_is_clean(loop_name):
    import velto_agents

    pkg_dir = os.path.dirname(os.path.dirname(velto_agents.__file__))

    def once(_):
        out = subprocess.run([sys.executable, "-c", SPEECH_SCRIPT, pkg_dir, loop_name],
                             capture_output=True, text=True, timeout=120)
        return out.returncode, out.stderr

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(once, range(RUNS)))
    failed = [(code, err[-2000:]) for code, err in results if code != 0]
    assert not failed, f"{len(failed)}/{RUNS} runs failed; first: {failed[0]}"
    for _, err in results:
        assert "Fatal Python error" not in err and "terminate" not in err, err[-2000:]



# ---- threads blocked in a method that waits on the runtime ---------------------------------

# Daemon threads loop on a method that lets go of the interpreter lock while it
# waits for the runtime, and the main thread exits meanwhile. The interpreter
# ends such a thread when it takes the lock back during finalization; that must
# not abort the process.
BLOCKING_SCRIPT = textwrap.dedent("""
    import asyncio, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    from velto_agents._native import stt, voice
    method, threads, delay = sys.argv[2], int(sys.argv[3]), float(sys.argv[4])

    backend = stt.mock_speech_to_text(text="t")

    async def open_many(n):
        return [await backend.open_stream() for _ in range(n)]

    sessions = asyncio.run(open_many(2000 if method == "open" else 1))
    mode = voice.VoiceMode.live()

    def capabilities():
        s = sessions[0]
        while True:
            s.capabilities()

    def open_voice(start):
        i = start
        while True:
            try:
                voice.VoiceSession.open(sessions[i % len(sessions)], mode)
            except RuntimeError:  # taken already by another round
                pass
            i += 1

    for k in range(threads):
        target = capabilities if method == "capabilities" else lambda k=k: open_voice(k * 500)
        threading.Thread(target=target, daemon=True).start()
    time.sleep(delay)
""")


@pytest.mark.parametrize("method", ["capabilities", "open"])
def test_exit_with_daemon_threads_in_blocking_methods_is_clean(method):
    import velto_agents

    pkg_dir = os.path.dirname(os.path.dirname(velto_agents.__file__))

    def once(i):
        threads = 1 + i % 4
        delay = 0.02 * (i % 5)
        out = subprocess.run([sys.executable, "-c", BLOCKING_SCRIPT, pkg_dir, method, str(threads),
                              str(delay)], capture_output=True, text=True, timeout=120)
        return out.returncode, out.stderr

    with concurrent.futures.ThreadPoolExecutor(max_workers=5) as pool:
        results = list(pool.map(once, range(RUNS)))
    failed = [(code, err[-2000:]) for code, err in results if code != 0]
    assert not failed, f"{len(failed)}/{RUNS} runs failed; first: {failed[0]}"
    for _, err in results:
        assert "Fatal Python error" not in err and "terminate" not in err, err[-2000:]


# ---- awaitables in an exit hook that runs after the package's own ---------------------------

# The application registers its exit hook before the package registers its own
# (at the first awaitable), so the application's runs last, after the package
# has closed its bridge. Awaitables it runs must finish or fail at once with a
# RuntimeError: the process must exit.
LATE_HOOK_SCRIPT = textwrap.dedent("""
    import asyncio, atexit, json, sys
    sys.path.insert(0, sys.argv[1])
    loop_name = sys.argv[2]

    class PortlessLoop(asyncio.SelectorEventLoop):
        # A loop that cannot watch a file descriptor: every outcome for it
        # needs a worker to enter the interpreter.
        def add_reader(self, *args, **kwargs):
            raise NotImplementedError

    def run(main):
        if loop_name == "uvloop":
            import uvloop
            return uvloop.run(main())
        if loop_name == "portless":
            with asyncio.Runner(loop_factory=PortlessLoop) as runner:
                return runner.run(main())
        return asyncio.run(main())

    def late_hook():
        from velto_agents._native import cache, observability, parser, registry, stt, tts

        builder = observability.RunTreeBuilder()
        bus = observability.EventBus()
        builder.attach(bus)
        bus.emit_run("backpressure", run_id="1", parent_run_id=None)
        stream = bus.stream()
        bus.emit_tool_invoked("t", 1, 2, True)
        llm_cache = cache.InMemoryLlmCache()
        key = cache.CacheKey("m", 1, 1)
        calls = {
            "flush_jsonl": lambda: builder.flush_jsonl(),
            "flush_langsmith": lambda: builder.flush_langsmith("p"),
            "flush_stdout": lambda: observability.RunTreeBuilder().flush_stdout(),
            "parse": lambda: parser.JsonParser().parse('{"a": [1, null]}'),
            "parse_error": lambda: parser.JsonParser().parse("{"),
            "cache_put": lambda: llm_cache.put(key, cache.CachedTurn("hit")),
            "cache_get": lambda: llm_cache.get(key),
            "cache_miss": lambda: llm_cache.get(cache.CacheKey("m", 2, 2)),
            "publish_async": lambda: registry.Registry().publish_async("agent", "a", "1.0.0", {}),
            "event_stream": lambda: stream.__anext__(),
            "transcribe": lambda: stt.mock_speech_to_text(text="t").transcribe(
                stt.audio_bytes(b"abcd", "wav")),
            "open_stream": lambda: stt.mock_speech_to_text().open_stream(),
            "synthesize": lambda: tts.mock_tts().synthesize(
                tts.tts_request("hi", tts.voice_library("x"))),
        }

        async def main():
            results = {}
            for name, call in calls.items():
                try:
                    value = await call()
                except RuntimeError as e:
                    results[name] = ["RuntimeError", str(e)]
                except Exception as e:
                    results[name] = [type(e).__name__, str(e)]
                else:
                    if name == "cache_get":
                        value = value.text
                    elif name in ("event_stream", "transcribe", "open_stream", "synthesize"):
                        value = type(value).__name__
                    elif name == "flush_jsonl":
                        value = [json.loads(line)["run_id"] for line in value]
                    elif name == "flush_langsmith":
                        value = len(value)
                    results[name] = ["ok", value]
            print("RESULTS", json.dumps(results), flush=True)

        run(main)

    atexit.register(late_hook)

    from velto_agents._native import parser

    async def first():  # the package's exit hook is registered here
        assert await parser.JsonParser().parse("1") == 1

    run(first)
""")


@pytest.mark.parametrize("loop_name", ["asyncio", "uvloop", "portless"])
def test_awaitables_in_a_later_exit_hook_finish_or_fail_at_once(loop_name):
    import json

    import velto_agents

    pkg_dir = os.path.dirname(os.path.dirname(velto_agents.__file__))
    out = subprocess.run([sys.executable, "-c", LATE_HOOK_SCRIPT, pkg_dir, loop_name],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-3000:]
    results = json.loads(out.stdout.split("RESULTS", 1)[1])
    if loop_name == "portless":
        # No result can reach this loop without a worker in the interpreter:
        # every call fails at once.
        assert all(outcome == "RuntimeError" and "exiting" in value
                   for outcome, value in results.values()), results
        return
    # Results made on the loop thread need no worker in the interpreter: these finish.
    assert results["flush_jsonl"] == ["ok", ["1"]]
    assert results["flush_langsmith"][0] == "ok" and results["flush_langsmith"][1] >= 1
    assert results["flush_stdout"] == ["ok", None]
    assert results["parse"] == ["ok", {"a": [1, None]}]
    assert results["parse_error"][0] == "AgentError"
    assert results["cache_put"] == ["ok", None]
    assert results["cache_get"] == ["ok", "hit"]
    assert results["cache_miss"] == ["ok", None]
    assert results["publish_async"] == ["ok", None]
    assert results["transcribe"] == ["ok", "Transcript"]
    assert results["open_stream"] == ["ok", "StreamingSession"]
    assert results["synthesize"] == ["ok", "AudioOutput"]
    # Anything else may fail instead, but only with a RuntimeError that says why.
    outcome, value = results["event_stream"]
    assert outcome == "ok" and value == "Event" or outcome == "RuntimeError" and "exiting" in value
