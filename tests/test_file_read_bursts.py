"""Reads of files off the runtime's threads (audio files of transcriptions,
`file:` API keys) in bursts, and when no thread can be had for them.

- Thousands of concurrent reads of regular files use a bounded number of
  threads, the rest wait their turn. Under an address-space limit of the
  process's size plus 256 MiB the process lives, and every call ends with its
  result or an ordinary error; calls stuck on FIFO key files nobody writes
  hold up only themselves meanwhile, and end when cancelled.
- A call whose file read cannot get a thread fails with the call's ordinary
  RuntimeError naming the cause, never the bridge's internal NativeTaskError,
  and works again once threads can be had.

Each case runs in a process of its own with a timeout. Thread creation is
watched (and, for the second part, refused) by tests/support/thread_limit.c,
preloaded into the process. Remote calls send to a port where nothing
listens: their ordinary outcome is a transport error."""

import json
import os
import resource
import subprocess
import sys
import textwrap

import pytest

# Set up shared by both children: files, a port where nothing listens, the
# preloaded shim, the calls.
COMMON = textwrap.dedent("""
    import asyncio, ctypes, json, os, resource, socket, sys, time
    sys.path.insert(0, sys.argv[1])
    import _velto_testext as testext
    from velto_agents._native import stt, tts

    cfg = json.loads(sys.argv[2])
    shim = ctypes.CDLL(None)
    shim.velto_shim_allow_threads.argtypes = [ctypes.c_long]
    for name in ("threads_made", "threads_refused", "peak_threads"):
        getattr(shim, "velto_shim_" + name).restype = ctypes.c_long

    s = socket.socket(); s.bind(("127.0.0.1", 0)); REFUSED = s.getsockname()[1]; s.close()
    BASE = f"http://127.0.0.1:{REFUSED}/v1/"
    KEY, AUDIO = cfg["key"], cfg["audio"]

    def request():
        return tts.tts_request("hi", tts.voice_library("alloy"))

    def stt_backend(kind, key):
        if kind == "mock":
            return stt.mock_speech_to_text(text="heard")
        return testext.stt_backend_at(kind, {"base_url": BASE, "api_key": key, "max_attempts": 1})

    async def stream_all(backend):
        stream = await backend.synthesize_stream(request())
        return [chunk async for chunk in stream.events()]

    def call(what, kind, path):
        # A call that reads `path`: as its key file, or as its audio file.
        if what == "stt key":
            return stt_backend(kind, "file:" + path).transcribe(stt.audio_bytes(b"ab", "mp3"))
        if what == "audio file":
            return stt_backend(kind, "inline-key").transcribe(stt.audio_file(path))
        backend = testext.tts_backend_at(kind, BASE, "file:" + path)
        return backend.synthesize(request()) if what == "tts key" else stream_all(backend)

    def describe(outcome):
        # "result", or the error as "<kind>: <text>", its kind "RuntimeError"
        # for a RuntimeError (or a subclass other than the bridge's internal
        # type), else the full name of its type.
        if not isinstance(outcome, BaseException):
            return "result"
        kind = type(outcome)
        if isinstance(outcome, (RuntimeError, MemoryError)) and kind.__name__ != "NativeTaskError":
            return f"{(RuntimeError if isinstance(outcome, RuntimeError) else MemoryError).__name__}: {outcome}"
        return f"{kind.__module__}.{kind.__qualname__}: {outcome}"

    def feed(fifos):
        # Each FIFO gets a line if a reader waits at it, so no thread stays stuck.
        for fifo in fifos:
            try:
                fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                continue
            os.write(fd, b"fifo-key\\n")
            os.close(fd)
""")

# 3000 audio-file transcriptions on the mock and 3000 syntheses with a
# regular key file, at once, a few rounds, under an address-space limit of
# the size the process has once its runtime runs plus 256 MiB. With `fifos`,
# that many calls stuck on FIFO key files run alongside, and are cancelled
# after each round.
BURST = COMMON + textwrap.dedent("""
    import re

    def vm_size():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

    def stuck_call(i, fifo):
        return call(("tts key", "stt key", "tts stream key", "audio file")[i % 4],
                    ("openai", "deepgram", "elevenlabs", "openai")[i % 4], fifo)

    async def start_stuck():
        stuck = [asyncio.ensure_future(stuck_call(i, f)) for i, f in enumerate(cfg["fifos"])]
        await asyncio.sleep(0.2)
        return stuck

    async def burst(stuck):
        mock = stt.mock_speech_to_text(text="heard")
        speech = testext.tts_backend_at("openai", BASE, "file:" + KEY)
        shim.velto_shim_reset_peak()
        calls = [asyncio.ensure_future(mock.transcribe(stt.audio_file(AUDIO))) for _ in range(cfg["calls"])]
        calls += [asyncio.ensure_future(speech.synthesize(request())) for _ in range(cfg["calls"])]
        done, pending = await asyncio.wait(calls, timeout=60)
        report = {"peak threads": shim.velto_shim_peak_threads(), "pending": len(pending),
                  "stuck done early": sum(t.done() for t in stuck)}
        seen = report["outcomes"] = {}
        for task in done:
            # Ports and timings left out, so that alike outcomes count as one.
            text = re.sub(r"[0-9]+", "N", describe(task.exception() or task.result()))
            seen[text] = seen.get(text, 0) + 1
        for task in list(pending) + stuck:
            task.cancel()
        ended, hung = await asyncio.wait(stuck, timeout=5) if stuck else (set(), set())
        report["stuck not ended by cancel"] = len(hung)
        report["stuck outcomes"] = sorted({"cancelled" if t.cancelled() else describe(t.exception() or t.result())
                                           for t in ended})
        return report

    async def main():
        # The runtime and the HTTP client are up before the limit.
        await stt.mock_speech_to_text().transcribe(stt.audio_bytes(b"x", "wav"))
        await asyncio.gather(testext.tts_backend_at("openai", BASE, "file:" + KEY).synthesize(request()),
                             return_exceptions=True)
        # So are the threads of the first round's stuck reads: a thread
        # started while the address space is used up can die in the C
        # library's own set-up of its thread-local data. Later rounds reuse
        # them, as they linger a moment once their reads end.
        stuck = await start_stuck()
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (256 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
        rounds = []
        for i in range(cfg["rounds"]):
            rounds.append(await burst(stuck if i == 0 else await start_stuck()))
            feed(cfg["fifos"])
            await asyncio.sleep(0.2)
        print(json.dumps(rounds), flush=True)

    try:
        asyncio.run(main())
    finally:
        feed(cfg["fifos"])
""")

CALLS = 3000
ROUNDS = 2
WORKERS = 8  # the runtime: 8 workers, 8 threads for blocking waits, 2 I/O threads
MAX_THREADS = 64


def files(tmp_path):
    key = tmp_path / "key.txt"
    key.write_text("file-key\n")
    audio = tmp_path / "a.wav"
    audio.write_bytes(b"RIFF" + bytes(100))
    return {"key": str(key), "audio": str(audio)}


def make_fifos(tmp_path, count, name="stuck"):
    fifos = [str(tmp_path / f"{name}-{i}.fifo") for i in range(count)]
    for fifo in fifos:
        os.mkfifo(fifo)
    return fifos


def release(fifos):
    for fifo in fifos:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            continue
        os.write(fd, b"late\n")
        os.close(fd)


def run_child(testext, shim, script, cfg, timeout):
    """Runs `script` with the shim preloaded and 8 MiB thread stacks; returns
    the JSON it printed last."""
    def limits():
        resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]))

    preload = " ".join(filter(None, [shim, os.environ.get("LD_PRELOAD")]))
    env = dict(os.environ, LD_PRELOAD=preload, VELTO_RUNTIME_WORKERS=str(WORKERS))
    try:
        out = subprocess.run([sys.executable, "-c", script, os.path.dirname(testext.__file__), json.dumps(cfg)],
                             capture_output=True, text=True, timeout=timeout, env=env, preexec_fn=limits)
    except subprocess.TimeoutExpired:
        raise AssertionError("the process hung")
    finally:
        release(cfg.get("fifos", []))
    assert out.returncode == 0, f"exit code {out.returncode}: {out.stderr[-3000:]}"
    return json.loads(out.stdout.strip().splitlines()[-1])


def ordinary(text):
    """Whether an outcome is a result or an ordinary error that names its
    cause: a RuntimeError or a MemoryError, never the bridge's internal type,
    nor a text that hides why the call failed."""
    if text == "result":
        return True
    kind, _, message = text.partition(": ")
    return kind in ("RuntimeError", "MemoryError") and not message.endswith(
        "background task failed")


@pytest.mark.parametrize("run", range(3))
@pytest.mark.parametrize("stuck", [0, 12])
def test_bursts_of_file_reads_under_an_address_space_limit(testext, thread_limit_shim, tmp_path, stuck, run):
    cfg = dict(files(tmp_path), fifos=make_fifos(tmp_path, stuck), calls=CALLS, rounds=ROUNDS)
    rounds = run_child(testext, thread_limit_shim, BURST, cfg, timeout=150)
    for i, report in enumerate(rounds):
        assert report["pending"] == 0, (i, report)
        assert sum(report["outcomes"].values()) == 2 * CALLS, (i, report)
        odd = {text: n for text, n in report["outcomes"].items() if not ordinary(text)}
        assert not odd, (i, report)
        assert report["peak threads"] <= MAX_THREADS, (i, report)
        # The stuck calls waited the whole round, and the cancel ended them.
        assert report["stuck done early"] == 0, (i, report)
        assert report["stuck not ended by cancel"] == 0, (i, report)
        assert set(report["stuck outcomes"]) <= {"cancelled"}, (i, report)


# One call whose file read may need a thread of its own while none can be
# started: the shim refuses every thread from the moment the runtime runs;
# with `stuck`, that many calls on FIFO key files took the threads that the
# shim allowed first. A read of a FIFO needs a thread of its own (it may never
# end), and fails naming the cause; a read of a regular file waits its turn on
# the runtime's threads, and the mock only looks the file up: both need no new
# thread. Then threads can be had again, and the same call gives its ordinary
# outcome, its FIFO fed meanwhile.
NO_THREAD = COMMON + textwrap.dedent("""
    async def outcome(what, kind, path):
        try:
            value = await asyncio.wait_for(call(what, kind, path), 10)
        except asyncio.TimeoutError:
            return "hung"
        except Exception as e:
            return describe(e)
        return describe(value)

    async def feeding(path):
        while True:
            feed([path])
            await asyncio.sleep(0.02)

    async def main():
        await stt.mock_speech_to_text().transcribe(stt.audio_bytes(b"x", "wav"))
        fifos = cfg["fifos"]
        if cfg["file"] == "fifo":
            path = cfg["own_fifo"]
        else:
            path = AUDIO if cfg["what"] == "audio file" else KEY
        shim.velto_shim_allow_threads(len(fifos))
        stuck = [asyncio.ensure_future(call("tts key", "openai", f)) for f in fifos]
        await asyncio.sleep(0.5)
        refused_before = shim.velto_shim_threads_refused()
        report = {"first": await outcome(cfg["what"], cfg["kind"], path),
                  "refused": shim.velto_shim_threads_refused() - refused_before}
        shim.velto_shim_allow_threads(-1)
        feeder = asyncio.ensure_future(feeding(path))
        report["then"] = await outcome(cfg["what"], cfg["kind"], path)
        feeder.cancel()
        for task in stuck:
            task.cancel()
        ended = (await asyncio.wait(stuck, timeout=5))[0] if stuck else set()
        report["stuck"] = sorted({"cancelled" if t.cancelled() else describe(t.exception() or t.result())
                                  for t in ended})
        report["stuck ended"] = len(ended)
        print(json.dumps(report), flush=True)

    try:
        asyncio.run(main())
    finally:
        feed(cfg["fifos"])
""")

NO_THREAD_CASES = [
    ("stt key", "deepgram"),
    ("stt key", "openai"),
    ("stt key", "assemblyai"),
    ("tts key", "openai"),
    ("tts key", "elevenlabs"),
    ("tts stream key", "elevenlabs"),
    ("audio file", "mock"),
    ("audio file", "deepgram"),
    ("audio file", "openai"),
]
CAUSE = "Resource temporarily unavailable"


def named_cause(text):
    return text.startswith("RuntimeError: ") and CAUSE in text


@pytest.mark.parametrize("stuck", [0, 8])
@pytest.mark.parametrize("file", ["fifo", "regular"])
@pytest.mark.parametrize("what, kind", NO_THREAD_CASES)
def test_a_file_read_without_a_thread_fails_with_a_runtime_error_naming_the_cause(
        testext, thread_limit_shim, tmp_path, what, kind, file, stuck):
    own_fifo = make_fifos(tmp_path, 1, "own")[0] if file == "fifo" else None
    cfg = dict(files(tmp_path), fifos=make_fifos(tmp_path, stuck), what=what, kind=kind, file=file,
               own_fifo=own_fifo)
    report = run_child(testext, thread_limit_shim, NO_THREAD, cfg, timeout=60)
    first, then = report["first"], report["then"]
    ordinary_outcome = "result" if kind == "mock" else "RuntimeError: transport error: "
    assert then.startswith(ordinary_outcome), report
    if file == "fifo" and kind != "mock":
        assert report["refused"] > 0, report
        assert named_cause(first), report
    else:
        assert report["refused"] == 0, report
        assert first.startswith(ordinary_outcome), report
    # The stuck calls end when cancelled.
    assert report["stuck ended"] == stuck, report
    assert set(report["stuck"]) <= {"cancelled"}, report
