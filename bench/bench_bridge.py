"""Round-trip cost of awaiting a trivial native body, next to
`loop.run_in_executor(None, f)` (the baseline) and `asyncio.sleep(0)`, with 1,
100 and 10,000 calls in flight. Needs the test-only extension
(VELTO_TESTEXT_DIR). Prints a table, then one line per figure:
`<figure>: ours=<us> baseline=<us> ratio=<ours/baseline>`.

The cases alternate in many short rounds, so that the drifts of a shared
machine hit all of them alike; each reports its median. Wake-up latencies on
a virtual machine depend heavily on how busy the other CPUs are, so the
baseline itself moves between runs: compare figures from one run only."""

import asyncio
import os
import statistics
import sys
import time

sys.path.insert(0, os.environ.get("VELTO_TESTEXT_DIR", "build/test/native/py-bindings"))
import _velto_testext as probes  # noqa: E402


def noop():
    return None


async def measure(make, in_flight, total):
    rounds = max(1, total // in_flight)
    start = time.perf_counter()
    for _ in range(rounds):
        if in_flight == 1:
            await make()
        else:
            await asyncio.gather(*(make() for _ in range(in_flight)))
    return (time.perf_counter() - start) / (rounds * in_flight) * 1e6


async def main():
    loop = asyncio.get_running_loop()
    cases = {
        "native body": lambda: probes.sleep_value(None),
        "run_in_executor": lambda: loop.run_in_executor(None, noop),
        "asyncio.sleep(0)": lambda: asyncio.sleep(0),
    }
    print(f"{'in flight':>10} " + "".join(f"{name:>20}" for name in cases) + f"{'native/executor':>18}")
    figures = []
    for in_flight in (1, 100, 10_000):
        total = 20_000 if in_flight > 1 else 5_000
        for make in cases.values():  # warm up
            await measure(make, in_flight, min(total, 2_000))
        # Many short rounds alternate between the cases so that the drifts of
        # a shared machine hit all of them alike; each case reports its median.
        samples = {name: [] for name in cases}
        for _ in range(15):
            for name, make in cases.items():
                samples[name].append(await measure(make, in_flight, total // 5))
        row = {name: statistics.median(values) for name, values in samples.items()}
        ratio = row["native body"] / row["run_in_executor"]
        print(f"{in_flight:>10} " + "".join(f"{row[n]:>17.2f} us" for n in cases) + f"{ratio:>18.2f}")
        figures.append((f"awaitable round trip, {in_flight} in flight (us per call)",
                        row["native body"], row["run_in_executor"], ratio))
    for name, ours, baseline, ratio in figures:
        print(f"{name}: ours={ours:.2f} baseline={baseline:.2f} ratio={ratio:.2f}")


if __name__ == "__main__":
    asyncio.run(main())
