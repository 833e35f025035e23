"""Interpreter exit while native bodies are still running: the process must end
normally whatever the bodies are doing. Each run is a process of its own; the
runs go in parallel to keep the test short."""

import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

RUNS = 20

# Starts `count` bodies that are never awaited and lets asyncio.run return
# while they sleep for up to 19 ms, so their outcomes arrive while the
# interpreter exits.
SCRIPT = textwrap.dedent("""
    import asyncio, sys
    sys.path.insert(0, sys.argv[1])
    import _velto_testext as t
    count, loop_name, probe = int(sys.argv[2]), sys.argv[3], sys.argv[4]

    async def main():
        if probe == "sleep_value":
            pending = [t.sleep_value(i, i % 20) for i in range(count)]
        else:  # a body that takes the interpreter lock to build its exception
            pending = [t.fail_after("late", i % 20) for i in range(count)]
        await asyncio.sleep(0)

    if loop_name == "uvloop":
        import uvloop
        uvloop.run(main())
    else:
        asyncio.run(main())
""")


def run_once(testext_dir, count, loop_name, probe):
    out = subprocess.run(
        [sys.executable, "-c", SCRIPT, testext_dir, str(count), loop_name, probe],
        capture_output=True, text=True, timeout=120)
    return out.returncode, out.stderr


@pytest.mark.parametrize("loop_name", ["asyncio", "uvloop"])
@pytest.mark.parametrize("count, probe", [
    (1, "sleep_value"), (100, "sleep_value"), (1000, "sleep_value"), (1000, "fail_after"),
])
def test_exit_with_running_bodies_is_clean(testext, count, loop_name, probe):
    testext_dir = os.path.dirname(testext.__file__)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: run_once(testext_dir, count, loop_name, probe),
                                range(RUNS)))
    failed = [(code, err[-2000:]) for code, err in results if code != 0]
    assert not failed, f"{len(failed)}/{RUNS} runs failed; first: {failed[0]}"
    for _, err in results:
        assert "Fatal Python error" not in err and "terminate" not in err, err[-2000:]
