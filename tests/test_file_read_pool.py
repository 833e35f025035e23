"""Reads of files that callers name (`file:` API keys, the audio files of
transcriptions) when the file system is slow or hung, and when no more threads
can be started:

- a steady flow of key reads whose every read call takes 60 to 200 ms,
  arriving at 1.1 and 1.3 times what the base threads serve, each call with a
  20 s timeout: none times out, and none waits for the flow to stop (the
  calls of the first seconds end long before it does); calls that read
  nothing slow are not held meanwhile;
- reads whose every read call takes 600 to 900 ms, under an address-space
  limit of the process's size plus 256 MiB, or while no thread can be started
  (a pids limit): every call ends with its ordinary outcome, served by the
  threads there are;
- behind 32 reads that never end (a hung mount), and more that have just
  begun to hang, another call's small read is served at once, not once some
  time has passed;
- an audio file is read a step of one read call at a time: while every
  thread reads a large slow file, a small read waits for one read call, not
  for a whole file.

Every case runs in a process of its own with a timeout, all at once (they
mostly sleep in reads). Slow and hung files come from
tests/support/hung_files.c, refused threads from tests/support/thread_limit.c,
both preloaded. Remote calls send to a port where nothing listens: their
ordinary outcome is a transport error."""

import json
import os
import statistics
import textwrap

import pytest

from support.file_calls import COMMON, child_report, start_child

SETUP = COMMON + textwrap.dedent("""
    import resource, statistics
    shim.velto_shim_slow_reads.restype = ctypes.c_long
    shim.velto_shim_slept_ms.restype = ctypes.c_long
    shim.velto_shim_hung_opens.restype = ctypes.c_long
    if hasattr(shim, "velto_shim_allow_threads"):
        shim.velto_shim_allow_threads.argtypes = [ctypes.c_long]
        shim.velto_shim_threads_refused.restype = ctypes.c_long

    BASE_THREADS = max(4, int(os.environ["VELTO_RUNTIME_WORKERS"]))

    def address_space():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")

    async def warm_up():
        # The runtime and the HTTP client are up.
        await asyncio.gather(call("stt key", "deepgram", KEY), call("audio file", "deepgram", AUDIO),
                             return_exceptions=True)
""")

# Key reads arriving at a steady rate for `seconds`, each with a timeout of
# 20 s, and calls that read nothing slow alongside.
STEADY = SETUP + textwrap.dedent("""
    async def main():
        await warm_up()
        # What one key read costs the threads: its read calls' sleep.
        slept = shim.velto_shim_slept_ms()
        await asyncio.gather(call("stt key", "deepgram", cfg["slow"]), return_exceptions=True)
        per_call = (shim.velto_shim_slept_ms() - slept) / 1000
        rate = cfg["factor"] * BASE_THREADS / per_call
        calls, others = [], []
        start = time.monotonic()
        n = 0
        while (now := time.monotonic()) - start < cfg["seconds"]:
            due = start + n / rate
            if now < due:
                await asyncio.sleep(due - now)
                continue
            calls.append((time.monotonic() - start, asyncio.ensure_future(
                timed(lambda: call("stt key", "deepgram", cfg["slow"]), 20))))
            if n % 5 == 0:
                others.append(asyncio.ensure_future(timed(lambda: call("stt key", "deepgram", KEY), 20)))
            n += 1
        load_end = time.monotonic() - start
        results = [(at, await task) for at, task in calls]
        other = [await task for task in others]
        timed_out = sum(1 for _, (seconds, _) in results if seconds is None)
        waits = sorted(seconds for _, (seconds, _) in results if seconds is not None)
        early = [at + seconds for at, (seconds, _) in results if seconds is not None and at < cfg["seconds"] / 4]
        print(json.dumps({
            "per call": per_call, "rate": rate, "calls": len(results), "load seconds": load_end,
            "timed out": timed_out, "max": waits[-1] if waits else None,
            "p99": waits[int(0.99 * (len(waits) - 1))] if waits else None,
            "early calls last end": max(early) if early else None,
            "outcomes": sorted({outcome[:60] for _, (_, outcome) in results}),
            "others max": max((s for s, _ in other if s is not None), default=None),
            "others hung": sum(1 for s, _ in other if s is None),
            "others outcomes": sorted({o[:60] for _, o in other})}), flush=True)

    asyncio.run(main())
    os._exit(0)
""")

# `calls` reads of a file whose every read call takes 600 to 900 ms, at once,
# under an address-space limit or while no thread can be started.
LATE = SETUP + textwrap.dedent("""
    async def main():
        await warm_up()
        if cfg["limit"] == "address space":
            size = address_space() + (256 << 20)
            resource.setrlimit(resource.RLIMIT_AS, (size, size))
        else:
            shim.velto_shim_allow_threads(0)
        start = time.monotonic()
        results = await asyncio.gather(*(timed(lambda: call(cfg["what"], "deepgram", cfg["late"]), 120)
                                         for _ in range(cfg["calls"])))
        report = {"seconds": round(time.monotonic() - start, 3),
                  "outcomes": sorted({outcome[:60] for _, outcome in results}),
                  "slow reads": shim.velto_shim_slow_reads()}
        if cfg["limit"] != "address space":
            report["threads refused"] = shim.velto_shim_threads_refused()
        print(json.dumps(report), flush=True)

    asyncio.run(main())
    os._exit(0)
""")

# 32 calls whose key reads never end; then rounds: a few more such calls,
# and as soon as they wait in their reads, a small read (a key file, an audio
# file's size, by turns). Each round begins once the threads that the last
# one may have left idle have ended.
STUCK = SETUP + textwrap.dedent("""
    async def until_hung(n):
        start = time.monotonic()
        while shim.velto_shim_hung_opens() < n and time.monotonic() - start < 30:
            await asyncio.sleep(0.002)

    def hang(n):
        return [asyncio.ensure_future(call("stt key", "deepgram", cfg["hung"])) for _ in range(n)]

    async def main():
        await warm_up()
        stuck = hang(cfg["stuck"])
        await until_hung(cfg["stuck"])
        waits = []
        for i in range(cfg["rounds"]):
            await asyncio.sleep(1.5)
            stuck += hang(cfg["more"])
            await until_hung(len(stuck))
            if i % 2 == 0:
                waits.append(await timed(lambda: call("stt key", "deepgram", KEY), 10))
            else:
                waits.append(await timed(
                    lambda: stt.mock_speech_to_text(text="heard").transcribe(stt.audio_file(AUDIO)), 10))
        print(json.dumps({"hung opens": shim.velto_shim_hung_opens(), "stuck": len(stuck), "waits": waits,
                          "stuck done": sum(t.done() for t in stuck)}), flush=True)

    asyncio.run(main())
    os._exit(0)  # the stuck threads are left behind
""")

# While no thread can be started, as many large slow audio files are read as
# there are base threads; small reads meanwhile, one at a time.
STEPS = SETUP + textwrap.dedent("""
    async def main():
        await warm_up()
        shim.velto_shim_allow_threads(0)
        large = [asyncio.ensure_future(call("audio file", "deepgram", cfg["large"])) for _ in range(BASE_THREADS)]
        start = time.monotonic()
        while shim.velto_shim_slow_reads() < 2 * BASE_THREADS and time.monotonic() - start < 30:
            await asyncio.sleep(0.05)
        waits = []
        for _ in range(cfg["rounds"]):
            waits.append(await timed(
                lambda: stt.mock_speech_to_text(text="heard").transcribe(stt.audio_file(AUDIO)), 30))
            await asyncio.sleep(0.1)
        print(json.dumps({"waits": waits, "large done": sum(t.done() for t in large),
                          "threads refused": shim.velto_shim_threads_refused()}), flush=True)

    asyncio.run(main())
    os._exit(0)
""")

LOAD_SECONDS = 12
FACTORS = [1.1, 1.3]
LATE_CALLS = 60
LATE_CASES = [(limit, what) for limit in ("address space", "pids") for what in ("stt key", "audio file")]
STUCK_READS = 32
MORE_STUCK = 8  # each round's: the threads there may be, 72, are never all stuck
ROUNDS = 4
# A small read behind reads that never end, or behind large reads, waits for
# no more than one read call of theirs: its median wait is well within this,
# on a busy machine too (a thread started only once some time has passed, or
# a whole file read before the small one, takes half a second or more).
SMALL_READ = 0.25
# A wait for one read call of 200 ms at most, and what a busy machine adds.
ONE_READ = 1.0
LARGE = 64 << 20


@pytest.fixture(scope="module")
def children(testext, hung_files_shim, thread_limit_shim, tmp_path_factory):
    root = tmp_path_factory.mktemp("pool")
    for folder in ("slow-reads", "late-reads", "hung-reads"):
        (root / folder).mkdir()
    key = root / "key.txt"
    key.write_text("file-key\n")
    audio = root / "a.wav"
    audio.write_bytes(b"RIFF" + bytes(100))
    for folder in ("slow-reads", "late-reads", "hung-reads"):
        (root / folder / "key.txt").write_text("slow-key\n")
        (root / folder / "a.wav").write_bytes(b"RIFF" + bytes(100))
    large = root / "slow-reads" / "large.mp3"
    with open(large, "wb") as out:
        out.truncate(LARGE)
    common = {"key": str(key), "audio": str(audio), "slow": str(root / "slow-reads" / "key.txt")}
    both = f"{hung_files_shim} {thread_limit_shim}"
    started = {}
    for factor in FACTORS:
        cfg = dict(common, factor=factor, seconds=LOAD_SECONDS)
        started[("steady", factor)] = start_child(testext, hung_files_shim, STEADY, cfg)
    for limit, what in LATE_CASES:
        late = root / "late-reads" / ("key.txt" if what == "stt key" else "a.wav")
        cfg = dict(common, limit=limit, what=what, late=str(late), calls=LATE_CALLS)
        started[("late", limit, what)] = start_child(testext, both, LATE, cfg)
    cfg = dict(common, hung=str(root / "hung-reads" / "key.txt"), stuck=STUCK_READS, more=MORE_STUCK, rounds=ROUNDS)
    started[("stuck",)] = start_child(testext, hung_files_shim, STUCK, cfg)
    cfg = dict(common, large=str(large), rounds=ROUNDS)
    started[("steps",)] = start_child(testext, both, STEPS, cfg)
    yield started
    for child in started.values():
        if child.poll() is None:
            child.kill()
            child.communicate()


def transport_errors(outcomes):
    return outcomes and all(o.startswith("RuntimeError: transport error") for o in outcomes)


@pytest.mark.parametrize("factor", FACTORS)
def test_a_steady_flow_of_slow_reads_starves_no_call(children, factor):
    report = child_report(children[("steady", factor)], timeout=180)
    assert report["calls"] >= report["rate"] * LOAD_SECONDS * 0.9, report
    assert report["timed out"] == 0, report
    assert transport_errors(report["outcomes"]), report
    # No call waits for the flow to stop: each ends within a fraction of the
    # flow's length (waiting for the flow to end, the first calls would wait
    # nearly all of it).
    assert report["max"] < LOAD_SECONDS / 4, report
    assert report["early calls last end"] < LOAD_SECONDS * 0.6, report
    # The calls reading an ordinary key file meanwhile are not held.
    assert report["others hung"] == 0, report
    assert transport_errors(report["others outcomes"]), report
    assert report["others max"] < LOAD_SECONDS / 4, report


@pytest.mark.parametrize("limit, what", LATE_CASES)
def test_late_reads_with_no_thread_to_spare_end_as_usual(children, limit, what):
    report = child_report(children[("late", limit, what)], timeout=240)
    assert "hung" not in report["outcomes"], report
    assert transport_errors(report["outcomes"]), report
    assert report["slow reads"] >= LATE_CALLS, report
    if limit == "pids":
        assert report["threads refused"] > 0, report


def median_wait(measures):
    assert all(seconds is not None for seconds, _ in measures), measures
    return statistics.median(seconds for seconds, _ in measures)


def test_a_small_read_behind_reads_that_never_end_is_served_at_once(children):
    report = child_report(children[("stuck",)], timeout=120)
    assert report["hung opens"] >= report["stuck"] == STUCK_READS + ROUNDS * MORE_STUCK, report
    assert report["stuck done"] == 0, report
    measures = report["waits"]
    assert all(o == "result" or o.startswith("RuntimeError: transport error") for _, o in measures), report
    assert median_wait(measures) < SMALL_READ, json.dumps(report)


def test_a_large_file_is_read_one_read_call_a_step(children):
    report = child_report(children[("steps",)], timeout=120)
    assert report["large done"] == 0, report  # still read while measured
    assert all(outcome == "result" for _, outcome in report["waits"]), report
    # Each waits for one read call under way (200 ms at most), not for a file.
    assert max(seconds for seconds, _ in report["waits"]) < ONE_READ, report
