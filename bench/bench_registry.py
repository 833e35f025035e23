"""The artifact registry next to the plain-Python way of keeping versions,
measured in the same run (medians of alternating rounds).

- publish: Registry.publish of 10,000 versions of one artifact (parsing the
  version and converting the payload included), next to inserting the same
  records into a dict keyed by (kind, id, version text) whose versions were
  parsed once with semver.Version.parse beforehand (parsing not timed).
- latest: Registry.latest over those 10,000 versions, next to max(...) over
  the pre-parsed semver.Version objects.

Prints one line per figure, last: <figure>: ours=<v> baseline=<v> ratio=<ours/baseline>
"""

import random
import statistics
import sys
import time

from velto_agents._native import registry

try:
    import semver
except ImportError:  # listed in scripts/requirements-dev.txt
    sys.exit("bench_registry needs semver (pip install -r scripts/requirements-dev.txt)")

N = 10_000
ROUNDS = 15


def make_versions(n):
    rng = random.Random(7)
    out = set()
    while len(out) < n:
        text = f"{rng.randrange(20)}.{rng.randrange(50)}.{rng.randrange(100)}"
        if rng.random() < 0.3:
            text += "-" + rng.choice(["alpha", "beta", "rc"]) + f".{rng.randrange(10)}"
        out.add(text)
    return sorted(out)


def figure(name, ours, baseline):
    print(f"{name}: ours={ours * 1e3:.4f}ms baseline={baseline * 1e3:.4f}ms ratio={ours / baseline:.4f}")


def main():
    texts = make_versions(N)
    parsed = [semver.Version.parse(t) for t in texts]  # parsed once, not timed
    payloads = [{"n": i} for i in range(N)]

    def ours_publish():
        reg = registry.Registry()
        start = time.perf_counter()
        for t, p in zip(texts, payloads):
            reg.publish("agent", "a", t, p)
        return time.perf_counter() - start, reg

    def base_publish():
        store = {}
        start = time.perf_counter()
        now = int(time.time() * 1000)
        for t, v, p in zip(texts, parsed, payloads):
            store[("agent", "a", t)] = (v, p, now)
        return time.perf_counter() - start, store

    def time_latest(fn, repeat=20):
        start = time.perf_counter()
        for _ in range(repeat):
            fn()
        return (time.perf_counter() - start) / repeat

    _, reg = ours_publish()
    values = parsed
    expected = str(max(values))
    assert reg.latest("agent", "a")["version"] == expected

    samples = {"publish": ([], []), "latest": ([], [])}
    for _ in range(ROUNDS):
        t, reg = ours_publish()
        samples["publish"][0].append(t)
        t, _ = base_publish()
        samples["publish"][1].append(t)
        samples["latest"][0].append(time_latest(lambda: reg.latest("agent", "a")))
        samples["latest"][1].append(time_latest(lambda: max(values)))

    for name in ("publish", "latest"):
        ours, base = (statistics.median(s) for s in samples[name])
        figure(f"{name}_{N}", ours, base)


if __name__ == "__main__":
    main()
