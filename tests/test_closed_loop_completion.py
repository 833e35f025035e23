"""Calls still running when their program's event loop closes: their outcomes
have nobody to go to and are dropped without a word, so whatever the program
prints last (its own error) stays last. Each run is a process of its own."""

import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

RUNS = 8

# main() starts calls that end 30 ms later and fails at once; the loop closes
# with the calls still running, and the process lives on past their ends
# before it reports the program's own error.
SCRIPT = textwrap.dedent("""
    import asyncio, sys, time
    sys.path.insert(0, sys.argv[1])
    import _velto_testext as t
    loop_name, probe = sys.argv[2], sys.argv[3]

    async def main():
        if probe == "sleep_value":
            calls = [asyncio.ensure_future(t.sleep_value(i, 30)) for i in range(20)]
        else:  # a body that takes the interpreter lock to build its exception
            calls = [asyncio.ensure_future(t.fail_after("late", 30)) for i in range(20)]
        raise ValueError("the program's own error")

    try:
        if loop_name == "uvloop":
            import uvloop
            uvloop.run(main())
        else:
            asyncio.run(main())
    finally:
        time.sleep(0.3)
""")


def run_once(testext_dir, loop_name, probe):
    out = subprocess.run([sys.executable, "-c", SCRIPT, testext_dir, loop_name, probe],
                         capture_output=True, text=True, timeout=120)
    return out.returncode, out.stdout, out.stderr


@pytest.mark.parametrize("loop_name", ["asyncio", "uvloop"])
@pytest.mark.parametrize("probe", ["sleep_value", "fail_after"])
def test_outcomes_for_a_closed_loop_are_dropped_quietly(testext, loop_name, probe):
    testext_dir = os.path.dirname(testext.__file__)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: run_once(testext_dir, loop_name, probe), range(RUNS)))
    for code, out, err in results:
        assert (code, out) == (1, ""), err[-2000:]
        assert err.splitlines()[-1] == "ValueError: the program's own error", err[-2000:]
        assert "Event loop is closed" not in err, err[-2000:]
