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
import textwrap

import pytest

from support.file_calls import COMMON, files, ordinary, run_child  # noqa: F401 (files: a fixture)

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

DEADLINE = 5.0  # a measured call not ended by then has hung
BOUND = 1.5  # a call held by nothing ends well within this, on a loaded machine too
STUCK_READS = 32
BURST_READS = 200
BIG = 48 << 20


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
