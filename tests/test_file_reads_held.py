"""Reads of files that callers name (`file:` API keys, the audio files of
transcriptions, the mock's size lookup of an audio file) hold only their own
calls.

- Reads that never end, of regular files (a hung network or FUSE mount): 32
  stuck at once, the synchronous calls that wait on the runtime
  (`StreamingSession.capabilities()`, `VoiceSession.open` and `.mode()`) from
  many threads, other calls' reads of ordinary files and calls that read no
  file all end as fast as with nothing stuck; the stuck calls end when
  cancelled.
- A burst of 200 reads of a 48 MiB audio file: the synchronous calls are not
  slowed by it, and another call's small key read or size lookup does not
  wait for most of it.

Each case runs in a process of its own with a timeout. The hung files come
from tests/support/hung_files.c, preloaded into the process: a regular file
in a directory named `hung-reads` opens, but its read never returns; in one
named `hung-mount` its stat never returns either. Remote calls send to a port
where nothing listens: their ordinary outcome is a transport error."""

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

# 32 calls whose reads never end, then the measures with nothing stuck and
# with them stuck, then the stuck calls cancelled.
STUCK = COMMON + textwrap.dedent("""
    shim.velto_shim_hung_opens.restype = ctypes.c_long
    shim.velto_shim_hung_stats.restype = ctypes.c_long

    async def main():
        live = (await streams(1))[0]
        await measure(live, await streams(VOICE_THREADS), cfg["deadline"])  # everything set up
        report = {"alone": await measure(live, await streams(VOICE_THREADS), cfg["deadline"])}
        fresh = await streams(VOICE_THREADS)
        stuck = [asyncio.ensure_future(call(cfg["what"], cfg["kind"], cfg["marked"])) for _ in range(cfg["stuck"])]
        await asyncio.sleep(0.3)
        report["while stuck"] = await measure(live, fresh, cfg["deadline"])
        report["hung opens and stats"] = shim.velto_shim_hung_opens() + shim.velto_shim_hung_stats()
        report["stuck done early"] = sorted({describe(t.exception() or t.result()) for t in stuck if t.done()})
        for task in stuck:
            task.cancel()
        ended, _ = await asyncio.wait(stuck, timeout=2)
        report["stuck ended by cancel"] = len(ended)
        report["stuck outcomes"] = sorted({"cancelled" if t.cancelled() else describe(t.exception() or t.result())
                                           for t in ended})
        print(json.dumps(report), flush=True)

    asyncio.run(main())
    os._exit(0)  # threads still stuck in calls are left behind
""")

# The measures with no burst, then while 200 transcriptions of a 48 MiB audio
# file are read.
BURST = COMMON + textwrap.dedent("""
    async def main():
        live = (await streams(1))[0]
        await measure(live, await streams(VOICE_THREADS), cfg["deadline"])  # everything set up
        report = {"alone": await measure(live, await streams(VOICE_THREADS), cfg["deadline"])}
        fresh = await streams(VOICE_THREADS)
        start = time.monotonic()
        burst = [asyncio.ensure_future(call("audio file", "deepgram", cfg["big"])) for _ in range(cfg["burst"])]
        await asyncio.sleep(0.05)
        report["during burst"] = await measure(live, fresh, cfg["deadline"])
        done, pending = await asyncio.wait(burst, timeout=cfg["deadline"] * 4)
        report["burst seconds"] = round(time.monotonic() - start, 3)
        report["burst pending"] = len(pending)
        report["burst outcomes"] = sorted({describe(t.exception() or t.result())[:60] for t in done})
        print(json.dumps(report), flush=True)

    asyncio.run(main())
    os._exit(0)
""")

WORKERS = 8  # the runtime's size, whatever the machine's: 8 workers
DEADLINE = 5.0  # a measured call not ended by then has hung
BOUND = 1.5  # a call held by nothing ends well within this, on a loaded machine too
STUCK_READS = 32
BURST_READS = 200
BIG = 48 << 20


def ordinary(name, measured):
    seconds, outcome = measured
    if seconds is None:
        return False
    if name == "key read":
        return outcome.startswith("RuntimeError: transport error")
    return outcome in ("result", ["result"])


def run_child(testext, shim, script, cfg, timeout):
    """Runs `script` with the shim preloaded; returns the JSON it printed."""
    preload = " ".join(filter(None, [shim, os.environ.get("LD_PRELOAD")]))
    env = dict(os.environ, LD_PRELOAD=preload, VELTO_RUNTIME_WORKERS=str(WORKERS))
    try:
        out = subprocess.run([sys.executable, "-c", script, os.path.dirname(testext.__file__), json.dumps(cfg)],
                             capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the process hung (killed after {timeout} s)")
    assert out.returncode == 0, f"exit code {out.returncode}: {out.stderr[-3000:]}"
    return json.loads(out.stdout.strip().splitlines()[-1])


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


@pytest.fixture(scope="session")
def big_audio(tmp_path_factory):
    path = tmp_path_factory.mktemp("big") / "big.mp3"
    chunk = os.urandom(1 << 20)
    with open(path, "wb") as out:
        for _ in range(BIG >> 20):
            out.write(chunk)
    return str(path)


# What the stuck calls read, on which backend, and where the file is: in
# `hung-reads` its stat answers and only its read never returns, in
# `hung-mount` its stat never returns either (the mock only looks up the
# size).
STUCK_CASES = [
    ("stt key", "deepgram", "hung-reads"),
    ("stt key", "openai", "hung-reads"),
    ("tts key", "openai", "hung-reads"),
    ("tts key", "elevenlabs", "hung-reads"),
    ("audio file", "deepgram", "hung-reads"),
    ("audio file", "openai", "hung-reads"),
    ("stt key", "assemblyai", "hung-mount"),
    ("audio file", "deepgram", "hung-mount"),
    ("audio file", "mock", "hung-mount"),
]


@pytest.mark.parametrize("what, kind, mount", STUCK_CASES)
def test_reads_that_never_end_hold_only_their_own_calls(testext, hung_files_shim, files, what, kind, mount):
    cfg = dict(files, what=what, kind=kind, marked=os.path.join(files["dir"], mount, "file"), stuck=STUCK_READS,
               deadline=DEADLINE)
    report = run_child(testext, hung_files_shim, STUCK, cfg, timeout=60)
    # The stuck calls were stuck: in the shim's files, none ended by itself.
    assert report["hung opens and stats"] > 0, report
    assert report["stuck done early"] == [], report
    for phase in ("alone", "while stuck"):
        slow = {name: measured for name, measured in report[phase].items()
                if not ordinary(name, measured) or measured[0] > BOUND}
        assert not slow, f"{phase}, with {STUCK_READS} reads stuck: {slow}; all: {json.dumps(report)}"
    assert report["stuck ended by cancel"] == STUCK_READS, report
    assert report["stuck outcomes"] == ["cancelled"], report


# Latency that is "not held for most of the burst": a fraction of its length,
# or short whatever the burst's length (what a busy machine adds to a call
# that waits for nothing).
SHARE_OF_BURST = 0.25
SHORT = 0.5


@pytest.mark.parametrize("run", range(2))
def test_a_burst_of_large_reads_holds_no_other_call(testext, hung_files_shim, files, big_audio, run):
    cfg = dict(files, big=big_audio, burst=BURST_READS, deadline=30.0)
    report = run_child(testext, hung_files_shim, BURST, cfg, timeout=150)
    assert report["burst pending"] == 0, report
    assert report["burst outcomes"] and all(o.startswith("RuntimeError: transport error")
                                            for o in report["burst outcomes"]), report
    alone, during, burst = report["alone"], report["during burst"], report["burst seconds"]
    odd = {name: m for name, m in during.items() if not ordinary(name, m)}
    assert not odd, report
    held = []
    # The synchronous calls: no slower than a few times their time alone,
    # give or take what a busy machine adds.
    for name in ("capabilities", "voice open"):
        if during[name][0] > 5 * alone[name][0] + SHORT:
            held.append(f"{name} from threads: {during[name][0]:.3f} s ({alone[name][0]:.3f} s alone)")
    # The small reads do not wait for the large ones.
    for name in ("key read", "size lookup"):
        if during[name][0] >= max(SHARE_OF_BURST * burst, SHORT):
            held.append(f"{name}: {during[name][0]:.3f} s ({alone[name][0]:.3f} s alone)")
    assert not held, f"during a burst of {burst:.2f} s: {'; '.join(held)}; all: {json.dumps(report)}"
