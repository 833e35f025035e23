"""The shared runtime's first start when the process cannot start all of its
threads (a pids limit of a container or of systemd, a lower `ulimit -u`).
Whatever the thread at which starting fails, the first call ends at once
with the RuntimeError of a runtime that could not be built, naming the
cause, and once threads can be had again the next call builds the runtime
and works. The same in a fresh process and in a child made by fork after the
parent has used its runtime.

Tests run as root, where the kernel's task limits do not bind, so the
failures are injected: tests/support/thread_limit.c, preloaded into each
process, lets only a given number of threads start. A calibration run with
no limit counts the threads that the first call starts; then every count
from 0 to that full number runs in a process of its own."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

WORKERS = 4  # a small runtime: 4 workers, their pools and I/O threads

CHILD = textwrap.dedent("""
    import asyncio, ctypes, json, os, signal, socket, sys
    sys.path.insert(0, sys.argv[1])
    import _velto_testext as testext
    from velto_agents._native import parser, stt

    case = json.loads(sys.argv[2])
    shim = ctypes.CDLL(None)
    shim.velto_shim_allow_threads.argtypes = [ctypes.c_long]
    shim.velto_shim_threads_made.restype = ctypes.c_long

    s = socket.socket(); s.bind(("127.0.0.1", 0)); REFUSED = s.getsockname()[1]; s.close()

    def call(kind):
        if kind == "parse":
            return parser.JsonParser().parse("[1]")
        if kind == "mock":
            return stt.mock_speech_to_text(text="heard").transcribe(stt.audio_bytes(b"ab", "wav"))
        settings = {"base_url": f"http://127.0.0.1:{REFUSED}/v1/", "api_key": "k", "max_attempts": 1}
        return testext.stt_backend_at("deepgram", settings).transcribe(stt.audio_bytes(b"ab", "mp3"))

    async def outcome(kind):
        try:
            value = await call(kind)
        except Exception as e:
            return [type(e).__name__, str(e)]
        return ["ok", value if isinstance(value, list) else value.text]

    async def first_start():
        # The limit is armed with the loop running: from here on only the
        # runtime starts threads.
        shim.velto_shim_allow_threads(case["limit"])
        first = await outcome(case["call"])
        made = shim.velto_shim_threads_made()
        shim.velto_shim_allow_threads(-1)
        return {"first": first, "made": made, "then": await outcome(case["call"])}

    if case["mode"] == "fresh":
        print(json.dumps(asyncio.run(first_start())), flush=True)
    else:
        async def use():
            return [await outcome(kind) for kind in ("parse", "mock", "remote")]
        parent_before = asyncio.run(use())
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            signal.alarm(10)  # a hung child ends (it waits holding the interpreter lock)
            try:
                os.write(write, json.dumps(asyncio.run(first_start())).encode())
            finally:
                os._exit(0)
        os.close(write)
        report = b""
        while chunk := os.read(read, 65536):
            report += chunk
        _, status = os.waitpid(pid, 0)
        result = json.loads(report) if report else {}
        result.update(child_exit=os.waitstatus_to_exitcode(status), parent_before=parent_before, parent_after=asyncio.run(use()))
        print(json.dumps(result), flush=True)
""")

PREFIX = "failed to build the shared runtime:"
CAUSE = "Resource temporarily unavailable"
# What each call gives once the runtime runs: the remote call sends to a port
# where nothing listens.
ORDINARY = {
    "parse": lambda out: out == ["ok", [1]],
    "mock": lambda out: out == ["ok", "heard"],
    "remote": lambda out: out[0] == "RuntimeError" and out[1].startswith("transport error: deepgram POST: "),
}


def start(testext, shim, mode, call, limit):
    preload = " ".join(filter(None, [shim, os.environ.get("LD_PRELOAD")]))
    env = dict(os.environ, LD_PRELOAD=preload, VELTO_RUNTIME_WORKERS=str(WORKERS))
    case = {"mode": mode, "call": call, "limit": limit}
    return subprocess.Popen([sys.executable, "-c", CHILD, os.path.dirname(testext.__file__), json.dumps(case)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def finish(proc, deadline):
    """The report of a process, or a description of how it failed. A process
    still running at `deadline` (time.monotonic()) has hung."""
    try:
        out, err = proc.communicate(timeout=max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return "hung: the process did not end within 20 s"
    if proc.returncode != 0:
        return f"exit code {proc.returncode}: {err[-1500:]}"
    report = json.loads(out.strip().splitlines()[-1])
    code = report.get("child_exit", 0)
    if code == -signal.SIGALRM:
        return "hung: the forked child ran into its alarm"
    if code != 0:
        return f"the forked child ended with exit code {code}"
    return report


@pytest.mark.parametrize("mode", ["fresh", "fork"])
@pytest.mark.parametrize("call", ["parse", "mock", "remote"])
def test_a_runtime_short_of_threads_fails_the_first_call_and_the_next_one_works(
        testext, thread_limit_shim, mode, call):
    calibration = finish(start(testext, thread_limit_shim, mode, call, -1), time.monotonic() + 20)
    assert isinstance(calibration, dict), calibration
    assert ORDINARY[call](calibration["first"]), calibration
    full = calibration["made"]
    assert full >= WORKERS, calibration

    # Every count at once, each in a process of its own.
    deadline = time.monotonic() + 20
    procs = {limit: start(testext, thread_limit_shim, mode, call, limit) for limit in range(full + 1)}
    reports = {limit: finish(proc, deadline) for limit, proc in procs.items()}

    wrong = {}
    for limit, report in reports.items():
        if not isinstance(report, dict):
            wrong[limit] = report
            continue
        first, then = report["first"], report["then"]
        if limit < full:
            if not (first[0] == "RuntimeError" and first[1].startswith(PREFIX) and CAUSE in first[1]):
                wrong[limit] = f"first call: {first}"
        elif not ORDINARY[call](first):
            wrong[limit] = f"first call with every thread at hand: {first}"
        if limit not in wrong and not ORDINARY[call](then):
            wrong[limit] = f"the call after the limit was lifted: {then}"
        if limit not in wrong and mode == "fork":
            for side in ("parent_before", "parent_after"):
                if not all(ORDINARY[kind](out) for kind, out in zip(("parse", "mock", "remote"), report[side])):
                    wrong[limit] = f"{side}: {report[side]}"
    assert not wrong, f"{len(wrong)} of {full + 1} thread limits (the runtime starts {full}): " + json.dumps(
        wrong, indent=1)
