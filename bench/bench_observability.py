"""The event bus and the run-tree builder next to pure-Python ways of doing the
same work, measured in the same run (medians of alternating rounds).

- emit_tool_invoked_<n>: one EventBus.emit_tool_invoked call delivered to n
  Python subscribers (each gets a new Event object), next to blinker's
  Signal.send with the same fields as keyword arguments to n receivers. Our
  emit also reads the clock and builds an envelope, which blinker does not.
- ingest_flush_10000: 10,000 runs of 10 events each, emitted through
  EventBus.emit_run into an attached RunTreeBuilder and flushed as JSON lines
  with flush_jsonl, next to a pure-Python builder that folds the same
  envelopes as dicts and writes each run with json.dumps.

Prints one line per figure, last: <figure>: ours=<v> baseline=<v> ratio=<ours/baseline>
"""

import asyncio
import json
import statistics
import sys
import time

from velto_agents._native import observability

try:
    import blinker
except ImportError:  # listed in scripts/requirements-dev.txt
    sys.exit("bench_observability needs blinker (pip install -r scripts/requirements-dev.txt)")

EMITS = 20_000
RUNS = 10_000
EVENTS_PER_RUN = 10


def alternate(rounds, ours, baseline):
    a, b = [], []
    for _ in range(rounds):
        a.append(ours())
        b.append(baseline())
    return statistics.median(a), statistics.median(b)


def report(figure, ours, baseline, unit):
    print(f"{figure}: ours={ours:.3f}{unit} baseline={baseline:.3f}{unit} ratio={ours / baseline:.3f}")


# ---- emit -------------------------------------------------------------------------


def emit_ours(subscribers):
    bus = observability.EventBus()
    for _ in range(subscribers):
        bus.subscribe(lambda event: None)
    emit = bus.emit_tool_invoked

    def run():
        start = time.perf_counter()
        for i in range(EMITS):
            emit("search", i, 3, True)
        return (time.perf_counter() - start) / EMITS * 1e6

    return run


def emit_blinker(subscribers):
    signal = blinker.Signal()
    receivers = []
    for _ in range(subscribers):
        def receiver(sender, **fields):
            return None
        receivers.append(receiver)
        signal.connect(receiver)
    send = signal.send

    def run():
        start = time.perf_counter()
        for i in range(EMITS):
            send("bus", tool_id="search", args_hash=i, elapsed_ms=3, ok=True)
        return (time.perf_counter() - start) / EMITS * 1e6

    run.receivers = receivers  # connected weakly: keep them alive
    return run


# ---- ingest and flush -------------------------------------------------------------


def forest():
    """(run_id, parent_run_id) per run: trees of one root and nine children."""
    runs = []
    for i in range(RUNS):
        root = f"run-{i - i % 10:06d}"
        runs.append((f"run-{i:06d}", None if i % 10 == 0 else root))
    return runs


RUN_LIST = forest()


def ingest_flush_ours():
    bus = observability.EventBus()
    builder = observability.RunTreeBuilder()
    builder.attach(bus)
    emit_run = bus.emit_run

    async def flush():
        return await builder.flush_jsonl()

    start = time.perf_counter()
    for run_id, parent in RUN_LIST:
        for _ in range(EVENTS_PER_RUN):
            emit_run("backpressure", run_id, parent)
    lines = asyncio.run(flush())
    elapsed = time.perf_counter() - start
    assert len(lines) == RUNS
    return elapsed * 1e3


class PyRunTree:
    """The same folding in plain Python: dict nodes, first-seen order."""

    def __init__(self):
        self.nodes = {}
        self.order = []

    def ingest(self, env):
        run_id = env.get("run_id")
        if run_id is None:
            return
        parent = env.get("parent_run_id")
        node = self.nodes.get(run_id)
        if node is None:
            self.order.append(run_id)
            node = {"run_id": run_id, "parent_run_id": parent, "kind": "other",
                    "name": "backpressure:" + env["event"]["actor_path"],
                    "started_at_ms": env["timestamp_ms"], "ended_at_ms": None, "tags": list(env.get("tags", ())),
                    "events": [], "children": [], "error": None}
            self.nodes[run_id] = node
        else:
            if node["parent_run_id"] is None and parent is not None:
                node["parent_run_id"] = parent
            for tag in env.get("tags", ()):
                if tag not in node["tags"]:
                    node["tags"].append(tag)
        node["events"].append(env)
        if parent is not None and parent == node["parent_run_id"]:
            p = self.nodes.get(parent)
            if p is None:
                self.order.append(parent)
                p = {"run_id": parent, "parent_run_id": None, "kind": "other", "name": "(parent)",
                     "started_at_ms": env["timestamp_ms"], "ended_at_ms": None, "tags": [], "events": [],
                     "children": [], "error": None}
                self.nodes[parent] = p
            if run_id not in p["children"]:
                p["children"].append(run_id)

    def flush_jsonl(self):
        dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode
        lines = []
        for run_id in self.order:
            root = self.nodes[run_id]
            if root["parent_run_id"] is not None:
                continue
            lines.append(dumps(root))
            for child in root["children"]:
                node = self.nodes[child]
                lines.append(dumps(node))
                stack = [self.nodes[c] for c in node["children"]]
                while stack:
                    n = stack.pop()
                    lines.append(dumps(n))
                    stack.extend(self.nodes[c] for c in n["children"])
        return lines


def ingest_flush_baseline():
    tree = PyRunTree()
    ingest = tree.ingest
    time_ns = time.time_ns
    start = time.perf_counter()
    for run_id, parent in RUN_LIST:
        for _ in range(EVENTS_PER_RUN):
            env = {"timestamp_ms": time_ns() // 1_000_000, "correlation_id": None, "run_id": run_id}
            if parent is not None:
                env["parent_run_id"] = parent
            env["event"] = {"kind": "backpressure", "actor_path": "/python", "queued": 0, "dropped": 0}
            ingest(env)
    lines = tree.flush_jsonl()
    elapsed = time.perf_counter() - start
    assert len(lines) == RUNS
    return elapsed * 1e3


def main():
    for n in (0, 1, 5):
        ours, base = alternate(7, emit_ours(n), emit_blinker(n))
        report(f"emit_tool_invoked_{n}", ours, base, "us")
    ours, base = alternate(7, ingest_flush_ours, ingest_flush_baseline)
    report("ingest_flush_10000", ours, base, "ms")


if __name__ == "__main__":
    main()
