"""Concurrent wss opens whose host name is answered late: the time for 100
and 300 Deepgram live opens (`open_stream`) to end, next to asyncio's
`open_connection` to the same name, in the same run.

Runs inside a private network namespace (tests/support/netns.py): a name
server of its own on 127.0.0.1:53 (tests/support/fake_dns.py) answers
api.deepgram.com with 127.0.0.1 after 50 ms, where no service listens, so
every open ends with a refused connect and the figure is how the lookups
go. Needs root and `unshare` (a private network and mount namespace); says
so and exits cleanly without them. Rounds of the two clients alternate; each
figure is the median of the rounds (seconds)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from support import netns  # noqa: E402

LEVELS = (100, 300)
ROUNDS = 5
LATE = 0.05

PROGRAM = """
import asyncio, json, statistics, sys, time
from velto_agents._native import stt
levels, rounds, host = json.loads(sys.argv[1]), int(sys.argv[2]), "api.deepgram.com"

async def ours(count):
    backend = stt.stt_deepgram("k")
    async def one():
        try:
            await backend.open_stream()
        except RuntimeError:
            pass
    start = time.monotonic()
    await asyncio.gather(*(one() for _ in range(count)))
    return time.monotonic() - start

async def baseline(count):
    async def one():
        try:
            await asyncio.open_connection(host, 443)
        except OSError:
            pass
    start = time.monotonic()
    await asyncio.gather(*(one() for _ in range(count)))
    return time.monotonic() - start

async def main():
    await ours(10)  # warm-up: the runtime's threads
    await baseline(10)
    figures = {}
    for count in levels:
        times = {"ours": [], "baseline": []}
        for _ in range(rounds):
            times["baseline"].append(await baseline(count))
            times["ours"].append(await ours(count))
        figures[count] = {k: statistics.median(v) for k, v in times.items()}
    print(json.dumps(figures))

asyncio.run(main())
"""


def main():
    why = netns.available()
    if why:
        print(f"bench_name_lookups: skipped ({why})")
        return
    import json
    done = netns.run(PROGRAM, [json.dumps(LEVELS), str(ROUNDS)],
                     dns={"names": {"api.deepgram.com": ["127.0.0.1", LATE]}}, timeout=600)
    if done.returncode != 0:
        sys.exit(done.stderr[-3000:])
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    print(f"wss opens to a name answered after {LATE * 1000:.0f} ms, {ROUNDS} alternating rounds, "
          f"median (s)")
    for count in LEVELS:
        f = figures[str(count)]
        print(f"wss_opens_{count}_late_dns_s: ours={f['ours']:.3f} baseline={f['baseline']:.3f} "
              f"ratio={f['ours'] / f['baseline']:.2f}")


if __name__ == "__main__":
    main()
