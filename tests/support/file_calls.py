"""What the tests of calls that read files share: a child process's calls
(its key files, audio files, a port where nothing listens), the measures of
the calls that must not be held, and how a child is run with a shim
preloaded."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

# What both children share: ordinary files, a port where nothing listens, the
# calls, and the measures taken of the calls that must not be held.
COMMON = textwrap.dedent("""
    import asyncio, ctypes, json, os, socket, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    import _velto_testext as testext
    from velto_agents._native import parser, stt, tts, voice

    cfg = json.loads(sys.argv[2])
    shim = ctypes.CDLL(None)
    KEY, AUDIO = cfg["key"], cfg["audio"]

    s = socket.socket(); s.bind(("127.0.0.1", 0)); REFUSED = s.getsockname()[1]; s.close()
    BASE = f"http://127.0.0.1:{REFUSED}/v1/"

    def request():
        return tts.tts_request("hi", tts.voice_library("alloy"))

    def stt_backend(kind, key):
        if kind == "mock":
            return stt.mock_speech_to_text(text="heard")
        return testext.stt_backend_at(kind, {"base_url": BASE, "api_key": key, "max_attempts": 1})

    def call(what, kind, path):
        # A call that reads `path`: as its key file, or as its audio file.
        if what == "stt key":
            return stt_backend(kind, "file:" + path).transcribe(stt.audio_bytes(b"ab", "mp3"))
        if what == "audio file":
            return stt_backend(kind, "inline-key").transcribe(stt.audio_file(path))
        return testext.tts_backend_at(kind, BASE, "file:" + path).synthesize(request())

    def describe(outcome):
        if not isinstance(outcome, BaseException):
            return "result"
        return f"{type(outcome).__name__}: {outcome}"

    async def timed(make, deadline):
        # [seconds, outcome] of one awaitable call; [None, "hung"] when it has
        # not ended by the deadline.
        start = time.monotonic()
        try:
            value = await asyncio.wait_for(make(), deadline)
        except asyncio.TimeoutError:
            return [None, "hung"]
        except Exception as e:
            value = e
        return [round(time.monotonic() - start, 4), describe(value)]

    async def from_threads(fn, args, deadline):
        # [seconds, outcomes] of fn(arg) called once in a thread per arg, all at
        # once: the longest call; [None, "hung"] when one has not ended by the
        # deadline (its thread is left behind).
        times, outcomes = [None] * len(args), [None] * len(args)
        go = threading.Event()
        def run(i):
            go.wait()
            start = time.monotonic()
            try:
                fn(args[i])
                outcomes[i] = "result"
            except Exception as e:
                outcomes[i] = describe(e)
            times[i] = time.monotonic() - start
        threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(len(args))]
        for t in threads:
            t.start()
        go.set()
        start = time.monotonic()
        while any(t is None for t in times) and time.monotonic() - start < deadline:
            await asyncio.sleep(0.005)
        if any(t is None for t in times):
            return [None, "hung"]
        return [round(max(times), 4), sorted(set(outcomes))]

    THREADS = 16
    VOICE_THREADS = 8

    async def streams(n):
        return [await stt.mock_speech_to_text(text="heard").open_stream() for _ in range(n)]

    async def measure(live, fresh, deadline):
        # The calls that must not be held, all at once.
        names = ["capabilities", "voice open", "key read", "size lookup", "parse"]
        mode = voice.VoiceMode.live()
        taken = await asyncio.gather(
            from_threads(lambda s: s.capabilities(), [live] * THREADS, deadline),
            from_threads(lambda s: voice.VoiceSession.open(s, mode).mode(), fresh, deadline),
            timed(lambda: call("stt key", "deepgram", KEY), deadline),
            timed(lambda: stt.mock_speech_to_text(text="heard").transcribe(stt.audio_file(AUDIO)), deadline),
            timed(lambda: parser.JsonParser().parse("[1]"), deadline))
        return dict(zip(names, taken))
""")


WORKERS = 8  # the runtime's size, whatever the machine's: 8 workers


def ordinary(name, measured):
    seconds, outcome = measured
    if seconds is None:
        return False
    if name == "key read":
        return outcome.startswith("RuntimeError: transport error")
    return outcome in ("result", ["result"])


def start_child(testext, shim, script, cfg):
    """Starts `script` with the shim preloaded (see `child_report`)."""
    preload = " ".join(filter(None, [shim, os.environ.get("LD_PRELOAD")]))
    env = dict(os.environ, LD_PRELOAD=preload, VELTO_RUNTIME_WORKERS=str(WORKERS))
    return subprocess.Popen([sys.executable, "-c", script, os.path.dirname(testext.__file__), json.dumps(cfg)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def child_report(child, timeout):
    """The JSON that a child printed last, once it has exited 0."""
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        raise AssertionError(f"the process hung (killed after {timeout} s)")
    assert child.returncode == 0, f"exit code {child.returncode}: {err[-3000:]}"
    return json.loads(out.strip().splitlines()[-1])


def run_child(testext, shim, script, cfg, timeout):
    """Runs `script` with the shim preloaded; returns the JSON it printed."""
    return child_report(start_child(testext, shim, script, cfg), timeout)


@pytest.fixture
def files(tmp_path):
    key = tmp_path / "key.txt"
    key.write_text("file-key\n")
    audio = tmp_path / "a.wav"
    audio.write_bytes(b"RIFF" + bytes(100))
    for mount in ("hung-reads", "hung-mount"):
        (tmp_path / mount).mkdir()
        (tmp_path / mount / "file").write_text("file-key\n")
    return {"key": str(key), "audio": str(audio), "dir": str(tmp_path)}


