"""Reads of files that are slow yet end (a network mount whose server answers
late: every read call takes 60 to 200 ms) in bursts of hundreds to thousands:
audio files of transcriptions and `file:` API keys, with and without an
address-space limit of the process's size plus 256 MiB.

The threads for file reads stay within a fixed bound, and go back to their
number once the burst is over; the process lives and every call ends with its
ordinary outcome (the remote calls send to a port where nothing listens: a
transport error); meanwhile a synchronous call, another call's key read and a
size lookup end within a fraction of a second. With no limit, the burst is
served by as many threads as the bound allows: it ends within about the time
its read calls take spread over that many threads.

The cases run at once, each in a process of its own with a timeout; the slow
files come from tests/support/hung_files.c, preloaded (files in a directory
named `slow-reads`)."""

import os
import textwrap

import pytest

from support.file_calls import COMMON, child_report, ordinary, start_child

SLOW = COMMON + textwrap.dedent("""
    import resource, threading

    shim.velto_shim_slow_reads.restype = ctypes.c_long
    shim.velto_shim_slept_ms.restype = ctypes.c_long
    # The measures' threads, under the address-space limit too.
    threading.stack_size(256 << 10)

    def thread_count():
        return len(os.listdir("/proc/self/task"))

    def address_space():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")

    async def main():
        live = (await streams(1))[0]
        await measure(live, await streams(VOICE_THREADS), cfg["deadline"])  # everything set up
        report = {"alone": await measure(live, await streams(VOICE_THREADS), cfg["deadline"])}
        fresh = await streams(VOICE_THREADS)
        before = thread_count()
        if cfg["limit"]:
            size = address_space() + (256 << 20)
            resource.setrlimit(resource.RLIMIT_AS, (size, size))
        peak, measuring = before, False

        async def watch():
            nonlocal peak
            while True:
                if not measuring:  # the measures' own threads do not count
                    peak = max(peak, thread_count())
                await asyncio.sleep(0.01)

        watcher = asyncio.ensure_future(watch())
        start = time.monotonic()
        burst = [asyncio.ensure_future(call(cfg["what"], cfg["kind"], cfg["slow"])) for _ in range(cfg["burst"])]
        await asyncio.sleep(0.5)
        measuring = True
        report["during burst"] = await measure(live, fresh, cfg["deadline"])
        await asyncio.sleep(0.2)  # the measures' threads have ended
        measuring = False
        done, pending = await asyncio.wait(burst, timeout=cfg["burst deadline"])
        report["burst seconds"] = round(time.monotonic() - start, 3)
        report["burst pending"] = len(pending)
        report["burst outcomes"] = sorted({describe(t.exception() or t.result())[:60] for t in done})
        waited = time.monotonic()
        while thread_count() > before and time.monotonic() - waited < 10:
            await asyncio.sleep(0.05)
        watcher.cancel()
        report["threads"] = {"before": before, "peak": peak, "after": thread_count()}
        report["slow reads"] = shim.velto_shim_slow_reads()
        report["slept seconds"] = shim.velto_shim_slept_ms() / 1000
        print(json.dumps(report), flush=True)

    asyncio.run(main())
    os._exit(0)
""")

AUDIO_SIZE = 2 << 20
# What the burst reads, on which backend, how many calls, under the limit or not.
CASES = [
    ("audio file", "deepgram", 200, True),
    ("audio file", "openai", 200, False),
    ("audio file", "deepgram", 1000, True),
    ("stt key", "deepgram", 1000, False),
    ("tts key", "openai", 3000, True),
    ("stt key", "assemblyai", 3000, False),
    ("audio file", "openai", 3000, False),
]
# The threads for file reads beyond those before the burst, at most: a fixed
# bound, whatever the burst's size (64 beyond the base threads, and a few
# that the measures' calls may start).
MORE_THREADS = 72
# The threads for file reads there may be: the base ones (as many as the
# runtime's workers) and 64 more.
FILE_READ_THREADS = 8 + 64
# A burst with no limit ends within twice the time its read calls' sleep
# takes spread over that many threads, and what a busy machine adds.
SPREAD_SHARE = 2.0
SPREAD_SLACK = 5.0
# "A fraction of a second": a measured call waits for about one step of the
# reads under way (one read call, 200 ms at most), plus what a busy machine adds.
SHORT = 1.0


@pytest.fixture(scope="module")
def children(testext, hung_files_shim, tmp_path_factory):
    """Every case's process, started at once: they mostly sleep in reads."""
    root = tmp_path_factory.mktemp("slow")
    (root / "slow-reads").mkdir()
    key = root / "key.txt"
    key.write_text("file-key\n")
    audio = root / "a.wav"
    audio.write_bytes(b"RIFF" + bytes(100))
    slow = {"audio file": root / "slow-reads" / "a.mp3", "key": root / "slow-reads" / "key.txt"}
    slow["audio file"].write_bytes(os.urandom(AUDIO_SIZE))
    slow["key"].write_text("slow-key\n")
    started = {}
    for case in CASES:
        what, kind, burst, limit = case
        cfg = {"key": str(key), "audio": str(audio), "what": what, "kind": kind, "burst": burst, "limit": limit,
               "slow": str(slow["audio file" if what == "audio file" else "key"]), "deadline": 10.0,
               "burst deadline": 400.0}
        started[case] = start_child(testext, hung_files_shim, SLOW, cfg)
    yield started
    for child in started.values():
        if child.poll() is None:
            child.kill()
            child.communicate()


@pytest.mark.parametrize("what, kind, burst, limit", CASES)
def test_bursts_of_slow_reads_use_bounded_threads_and_hold_no_other_call(children, what, kind, burst, limit):
    report = child_report(children[(what, kind, burst, limit)], timeout=600)
    assert report["slow reads"] >= burst, report
    assert report["burst pending"] == 0, report
    assert report["burst outcomes"] and all(o.startswith("RuntimeError: transport error")
                                            for o in report["burst outcomes"]), report
    threads = report["threads"]
    assert threads["peak"] <= threads["before"] + MORE_THREADS, report
    assert threads["after"] <= threads["before"], report
    during = report["during burst"]
    odd = {name: m for name, m in during.items() if not ordinary(name, m)}
    assert not odd, report
    slow = {name: m for name, m in during.items() if m[0] > SHORT}
    assert not slow, f"held during a burst of {report['burst seconds']} s: {slow}; all: {report}"
    if not limit:
        spread = report["slept seconds"] / FILE_READ_THREADS
        assert report["burst seconds"] <= SPREAD_SHARE * spread + SPREAD_SLACK, report
