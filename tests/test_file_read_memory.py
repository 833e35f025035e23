"""The memory a burst of large audio-file reads holds at once is bounded by
the rule for large reads: one begins only while fewer than the base's number
of threads are under way, or while the sizes of those under way stay within
256 MiB in all.

A process of its own starts 48 transcriptions of a 16 MiB audio file, all at
once, each read slowed (every read call of it sleeps 60 to 200 ms: the file
is in a directory named `slow-reads`, see tests/support/hung_files.c), so that
without the rule all of them would be under way together and hold 768 MiB.
The growth of its peak resident memory over what it held before the burst
stays within the bound, give or take a margin, and every call ends as it
should (a transport error: the backend sends to a port where nothing
listens)."""

import os
import textwrap

import pytest

from support.file_calls import COMMON, WORKERS, run_child

BURST = COMMON + textwrap.dedent("""
    def status_kib(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])

    async def main():
        # Everything set up: the runtime, its threads, a client and a read.
        await asyncio.gather(call("audio file", "deepgram", AUDIO), return_exceptions=True)
        # VmHWM, the peak of this process's own memory: ru_maxrss would also
        # count the peak of the process it was forked from (a large test run).
        before = status_kib("VmRSS")
        peak_before = status_kib("VmHWM")
        start = time.monotonic()
        burst = [asyncio.ensure_future(call("audio file", "deepgram", cfg["big"])) for _ in range(cfg["burst"])]
        done, pending = await asyncio.wait(burst, timeout=cfg["deadline"])
        print(json.dumps({
            "before kib": before, "peak before kib": peak_before,
            "peak kib": status_kib("VmHWM"),
            "seconds": round(time.monotonic() - start, 3), "pending": len(pending),
            "outcomes": sorted({describe(t.exception() or t.result())[:60] for t in done}),
            "slow reads": shim.velto_shim_slow_reads()}), flush=True)

    shim.velto_shim_slow_reads.restype = ctypes.c_long
    asyncio.run(main())
    os._exit(0)
""")

SIZE = 16 << 20
BURST_READS = 48
BASE_THREADS = max(4, WORKERS)  # the runtime's base threads for file reads
BOUND = max(BASE_THREADS * SIZE, 256 << 20)  # the sizes that may be under way at once
# What a read adds beyond its file's size (the first 4 MiB it reads before
# setting the whole size aside are copied once), a file read to its end whose
# call has yet to fail, the threads' stacks, and the rest of the process's
# own growth meanwhile. (Measured: about 240 MiB in all with the rule, over
# 700 MiB without it.)
MARGIN = 96 << 20


@pytest.fixture
def big_audio(tmp_path):
    folder = tmp_path / "slow-reads"
    folder.mkdir()
    path = folder / "big.mp3"
    with open(path, "wb") as f:
        f.truncate(SIZE)  # sparse: its bytes take memory only once read
    key = tmp_path / "key.txt"
    key.write_text("file-key\n")
    audio = tmp_path / "a.wav"
    audio.write_bytes(b"RIFF" + bytes(100))
    return {"key": str(key), "audio": str(audio), "big": str(path)}


def test_a_burst_of_large_reads_holds_no_more_than_the_rule_allows(testext, hung_files_shim, big_audio, monkeypatch):
    # Every large buffer straight from the system and back to it once freed,
    # so that resident memory is what the reads hold (by default the C
    # library's allocator keeps up to twice the largest buffer freed lately
    # in each thread's arena, to serve the next from).
    monkeypatch.setenv("MALLOC_MMAP_THRESHOLD_", str(128 << 10))
    cfg = dict(big_audio, burst=BURST_READS, deadline=60.0)
    report = run_child(testext, hung_files_shim, BURST, cfg, timeout=120)
    assert report["pending"] == 0, report
    assert report["outcomes"] and all(o.startswith("RuntimeError: transport error") for o in report["outcomes"]), \
        report
    # Every read went through the slow file, call by call.
    assert report["slow reads"] >= BURST_READS * SIZE // (1 << 20), report
    grown = (report["peak kib"] - report["before kib"]) << 10
    assert grown <= BOUND + MARGIN, (
        f"{grown >> 20} MiB more at the peak than before the burst, over the bound of {BOUND >> 20} MiB "
        f"(+{MARGIN >> 20} MiB): {report}")
