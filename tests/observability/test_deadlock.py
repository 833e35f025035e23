"""Re-entrant and multi-threaded use of one bus, each case in a child process
under a watchdog, so a deadlock fails the test instead of hanging the run."""
import subprocess
import sys
import textwrap

import pytest

WATCHDOG = 60

CASES = {
    "reentrant": """
        bus = observability.EventBus()
        builder = observability.RunTreeBuilder()
        builder.attach(bus)
        late = observability.RunTreeBuilder()
        streams, depth = [], [0]
        def sub(event):
            if depth[0] < 3:
                depth[0] += 1
                bus.emit_run("backpressure", run_id=f"inner{depth[0]}", parent_run_id="outer")
                bus.subscribe(lambda e: None)
                streams.append(bus.stream())
                late.attach(bus)
        bus.subscribe(sub)
        bus.emit_run("backpressure", run_id="outer")
        lines = asyncio.run(flush(builder.flush_jsonl))
        assert len(lines) == 4, lines
        bus.emit_run("backpressure", run_id="after")
        assert len(asyncio.run(flush(late.flush_jsonl))) == 1
        print("ok")
    """,
    "threads": """
        bus = observability.EventBus()
        count = [0]
        lock = threading.Lock()
        def sub(event):
            time.sleep(0)  # hands the interpreter lock to the other emitter
            with lock:
                count[0] += 1
        bus.subscribe(sub)
        builder = observability.RunTreeBuilder()
        builder.attach(bus)
        def emit(n):
            for i in range(2000):
                bus.emit_run("backpressure", run_id=f"t{n}-{i % 50}")
                bus.emit_tool_invoked("t", i, 1, True)
        threads = [threading.Thread(target=emit, args=(n,)) for n in range(2)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert count[0] == 8000, count
        assert len(asyncio.run(flush(builder.flush_langsmith, "p"))) == 100
        print("ok")
    """,
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_no_deadlock(case):
    code = "import asyncio, threading, time\nfrom velto_agents._native import observability\n"
    code += "async def flush(method, *args):\n    return await method(*args)\n"
    code += textwrap.dedent(CASES[case])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=WATCHDOG)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok\n"
