"""Observability demo: an event bus with a run-tree builder attached, a few
runs emitted under one another, then the run tree printed on standard output
and its JSON lines summarised."""

import asyncio
import json

from velto_agents._native import observability


async def _print_run_tree():
    bus = observability.EventBus()
    builder = observability.RunTreeBuilder()
    builder.attach(bus)

    seen = []
    bus.subscribe(lambda event: seen.append(event.kind))
    stream = bus.stream()

    # A session run with two agent steps below it, the first with a nested
    # tool run; typed events in between are delivered but build no runs.
    bus.emit_run("backpressure", run_id="run-session")
    bus.emit_agent_turn("agent-demo", 120, 48, 35)
    bus.emit_run("backpressure", run_id="run-plan", parent_run_id="run-session")
    bus.emit_tool_invoked("search", 0x5EED, 12, True)
    bus.emit_run("backpressure", run_id="run-search", parent_run_id="run-plan")
    bus.emit_run("backpressure", run_id="run-answer", parent_run_id="run-session")
    bus.emit_workflow_step("wf-demo", "answer", "llm", 20, True)

    first = await stream.__anext__()
    print(f"bus delivered {len(seen)} events; first on the stream: {first!r}")
    print("run tree:", flush=True)
    await builder.flush_stdout()
    lines = await builder.flush_jsonl()
    print("json lines:", ", ".join(json.loads(line)["run_id"] for line in lines))


def print_run_tree_demo():
    """Runs the demo on a new event loop and prints the run tree of what it did."""
    asyncio.run(_print_run_tree())


if __name__ == "__main__":
    print_run_tree_demo()
