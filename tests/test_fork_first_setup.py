"""A fork that lands while another thread makes the process's first calls:
the child's own calls end with their ordinary outcome, none waits for good,
and the parent's first calls complete.

The first calls of a process set up what every later call shares: the
shared runtime starts, the bindings' Python modules are there (a first
parse turns its value into Python objects through the json module), libcurl
and OpenSSL are initialised, the HTTP client parses the built-in roots and a
wss connect builds its TLS context (which parses them again), each taking
milliseconds to tens of milliseconds. A lock, a one-time guard or a
once-flag held then by a thread of the parent (ours, libcurl's, OpenSSL's or
the interpreter's: a module's import lock) is inherited held by a child made
by fork, where that thread does not exist, and the child's first call that
needs it waits forever.

Each round is a fresh process that has not imported json: a thread starts
the first calls (a parse, a mock synthesis, or remote calls with backends that
trust the built-in roots only, aimed at a refused port on 127.0.0.1 or at TLS
services there whose certificates they do not trust), the main thread forks 0
to 20 ms later, and the child makes a parse, a mock synthesis, an HTTP call
over TLS and a wss connect of its own, at once, the remote ones to a refused
port. Each must end with its ordinary outcome; one that has none within
CALL_TIMEOUT waits for good (on a busy machine an ordinary call may take
seconds, so how long one took is no sign), and a child that is not done in
time is killed. The rounds run in parallel."""

import asyncio
import collections
import concurrent.futures
import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from live.fakes import FakeLive
from stt.fakes import FakeService

DELAYS_MS = range(21)  # from the first calls' start to the fork
# Rounds per delay and case: more in the first milliseconds, where the first
# set-ups run (each window a few ms wide).
ROUNDS = {delay: 12 if delay < 8 else 4 for delay in DELAYS_MS}
# Seconds before a child's call is given up as never ending: most take a few
# ms on an idle machine, the OpenAI synthesis about 0.8 s (it retries a refused
# connection).
CALL_TIMEOUT = 10
CHILD_TIMEOUT = CALL_TIMEOUT + 5  # seconds before a child that has not ended is killed
PARENT_TIMEOUT = 2 * CALL_TIMEOUT  # seconds the parent's first calls may take after the child ended

# What the thread's first calls are, as groups run one after the other, the
# calls of a group at once: a parse; a mock synthesis; an HTTP request over
# TLS then a wss connect; both at once; or a wss connect alone (its TLS context
# is then the first thing to parse the built-in roots).
FIRST_CALLS = {
    "parse": [["parse"]],
    "mock_synthesis": [["mock"]],
    "http_then_wss": [["http"], ["wss"]],
    "together": [["http", "wss"]],
    "wss": [["wss"]],
}
# The calls a child makes, all at once.
CHILD_CALLS = ("parse", "mock", "http", "wss")
PARSED = {"a": [1, None]}  # what every parse gives


def ordinary(name, got):
    """Whether `got` is the ordinary outcome of a call of kind `name`: the
    parsed value, a synthesis, or (for the remote calls, which go to a refused
    port or to services whose certificates are not trusted) a RuntimeError."""
    if name == "parse":
        return got == f"value {PARSED!r}"
    if name == "mock":
        return got == "value AudioOutput"
    return got.startswith("RuntimeError: ")


# The remote calls of each kind, taken in turn over the rounds. A transcription sets
# its client up on the runtime; a synthesis does it before its awaitable is
# returned, with the interpreter lock held (so the fork cannot land inside it,
# and in a child a wait there stops the child's event loop too).
HTTP_CALLS = ("stt deepgram transcribe", "stt openai transcribe", "tts synthesize")
WSS_CALLS = ("live open_stream", "realtime open_realtime")
# Where the parent's first calls go: a refused port, or services over TLS
# with certificates of a CA that the built-in roots do not hold.
TARGETS = ("refused", "untrusted")

ROUND = textwrap.dedent("""
    # No json module here (the configuration and the child's notes are
    # Python literals, read on this process's main thread only): the
    # process's first import of json is the package's own. The report is
    # written as JSON by hand, so that the test reads the reports of many
    # rounds on several threads at once.
    import ast, asyncio, os, signal, socket, sys, threading, time
    cfg = ast.literal_eval(sys.argv[1])

    def to_json(value):
        if value is None or isinstance(value, bool):
            return {None: "null", True: "true", False: "false"}[value]
        if isinstance(value, (int, float)):
            return repr(value)
        if isinstance(value, str):
            units = value.encode("utf-16-be")
            return '"' + "".join(chr(u) if 0x20 <= u < 0x7f and chr(u) not in '"\\\\' else "\\\\u%04x" % u
                                 for u in (int.from_bytes(units[i:i + 2], "big")
                                           for i in range(0, len(units), 2))) + '"'
        if isinstance(value, dict):
            return "{" + ",".join(to_json(str(k)) + ":" + to_json(v) for k, v in value.items()) + "}"
        return "[" + ",".join(to_json(v) for v in value) + "]"
    sys.path.insert(0, cfg["testext_dir"])
    import _velto_testext as testext
    from velto_agents._native import parser, stt, tts

    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    REFUSED = s.getsockname()[1]
    s.close()
    REFUSED_BASES = {"http": f"https://127.0.0.1:{REFUSED}/v1/", "wss": f"wss://127.0.0.1:{REFUSED}/v1/"}
    # The parent's first remote calls go to the refused port too, or to
    # services whose certificates the built-in roots do not trust (a whole
    # first TLS handshake, to its failed verification).
    PARENT_BASES = cfg["parent_bases"] or REFUSED_BASES

    def request():
        return tts.tts_request("hi", tts.voice_library("alloy"))

    def parse_call(base):
        return parser.JsonParser().parse('{"a": [1, null]}')

    def mock_call(base):
        return tts.mock_tts().synthesize(request())

    # Every backend is made where it is called, and trusts the built-in roots
    # only (no test CA): its first call does the whole set-up.
    def http_call(base):
        if cfg["http"] == "tts synthesize":
            backend = testext.tts_backend_at("openai", base, "k")
            return backend.synthesize(request())
        vendor = cfg["http"].split()[1]
        backend = testext.stt_backend_at(vendor, {"base_url": base, "api_key": "k", "max_attempts": 1})
        return backend.transcribe(stt.audio_bytes(b"audio", "mp3"))

    async def wss_call(base):
        if cfg["wss"] == "live open_stream":
            session = await testext.live_open_stream("deepgram", {"ws_url": base + "listen", "api_key": "k"}, {})
        else:
            session = await testext.tts_backend_at("openai_realtime", base + "realtime", "k").open_realtime()
        await session.close()
        return session

    CALLS = {"parse": parse_call, "mock": mock_call, "http": http_call, "wss": wss_call}

    async def outcome(name, bases):
        # The call's error as "Type: text", or its value (a parse's) or the
        # type of its value; and the seconds it took.
        started = time.monotonic()
        try:
            value = await asyncio.wait_for(CALLS[name](bases.get(name)), cfg["call_timeout"])
        except asyncio.TimeoutError:
            got = f"no outcome within {cfg['call_timeout']} s"
        except Exception as e:
            got = f"{type(e).__name__}: {e}"
        else:
            got = f"value {value!r}" if name == "parse" else f"value {type(value).__name__}"
        return got, round(time.monotonic() - started, 3)

    def child(w):
        # A backstop: the kernel ends the child even if nothing else does.
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.alarm(cfg["child_timeout"] + 60)
        def note(**what):
            os.write(w, (repr(what) + "\\n").encode())
        async def call(name):
            note(call=name)
            got, took = await outcome(name, REFUSED_BASES)
            note(call=name, outcome=got, took=took)
        async def main():
            await asyncio.gather(*(call(name) for name in cfg["child_calls"]))
        try:
            asyncio.run(main())
        finally:
            os._exit(0)

    parent = {}

    def first_calls():
        async def one(name):
            parent[name] = (await outcome(name, PARENT_BASES))[0]
        async def main():
            for group in cfg["first"]:
                await asyncio.gather(*(one(name) for name in group))
        asyncio.run(main())

    r, w = os.pipe()
    thread = threading.Thread(target=first_calls, daemon=True)
    thread.start()
    started = time.perf_counter()
    time.sleep(cfg["delay_ms"] / 1000)
    fork_ms = (time.perf_counter() - started) * 1000
    pid = os.fork()
    if pid == 0:
        child(w)
    os.close(w)

    deadline = time.monotonic() + cfg["child_timeout"]
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            child_end = (f"exit {os.WEXITSTATUS(status)}" if os.WIFEXITED(status)
                         else f"signal {os.WTERMSIG(status)}")
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            child_end = "hung"
            break
        time.sleep(0.01)
    with os.fdopen(r) as notes:
        child_calls = [ast.literal_eval(line) for line in notes]

    thread.join(cfg["parent_timeout"])
    print(to_json({"fork_ms": round(fork_ms, 1), "child": child_end, "child_calls": child_calls,
                   "parent": "hung" if thread.is_alive() else parent}), flush=True)
    os._exit(0)  # a hung thread of the parent does not hold the exit
""")


@pytest.fixture(scope="module")
def untrusted():
    """An HTTPS service (aiohttp) and a wss service (websockets), on a loop of
    their own, whose certificates no built-in root vouches for: the bases of
    the parent's calls there."""
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()

    def on_loop(coro):
        return asyncio.run_coroutine_threadsafe(coro, loop).result(30)

    http = on_loop(FakeService(tls=True).start())
    ws = on_loop(FakeLive(tls=True).start())
    yield {"http": http.url("/v1/"), "wss": ws.url("/v1/")}
    on_loop(http.stop())
    on_loop(ws.stop())
    loop.call_soon_threadsafe(loop.stop)
    thread.join(30)
    loop.close()


def run_round(cfg):
    try:
        out = subprocess.run([sys.executable, "-c", ROUND, repr(cfg)], capture_output=True,
                             text=True, timeout=CHILD_TIMEOUT + PARENT_TIMEOUT + 30)
    except subprocess.TimeoutExpired:
        return {"error": "the round timed out"}
    if out.returncode != 0 or not out.stdout.strip():
        return {"error": f"status {out.returncode}: {out.stderr[-1500:]}"}
    return json.loads(out.stdout.strip().splitlines()[-1])


def child_fault(cfg, result):
    """What went wrong in the child, or None: how it ended, if not by itself,
    and each call that did not give its ordinary outcome."""
    outcomes = {}  # the last note of each call wins
    for note in result["child_calls"]:
        outcomes[note["call"]] = note.get("outcome")
    calls = []
    for name in cfg["child_calls"]:
        got = outcomes.get(name, "not reached")
        label = f"{name} call" + (f" ({cfg[name]})" if name in ("http", "wss") else "")
        if got is None:
            calls.append(f"{label}: never ended")
        elif not ordinary(name, got):
            calls.append(f"{label}: {got}")
    if result["child"] == "exit 0" and not calls:
        return None
    end = "hung, killed" if result["child"] == "hung" else result["child"]
    return f"child {end}; " + "; ".join(calls or ["every call gave its ordinary outcome in time"])


def parent_fault(result):
    parent = result["parent"]
    if parent == "hung":
        return "the parent's first calls hung"
    wrong = {k: v for k, v in parent.items() if not ordinary(k, v)}
    return f"the parent's first calls: {wrong}" if wrong else None


@pytest.mark.parametrize("first", list(FIRST_CALLS))
def test_a_fork_during_the_first_calls_leaves_a_working_child(testext, untrusted, first):
    testext_dir = os.path.dirname(testext.__file__)
    remote = {"http", "wss"} & {name for group in FIRST_CALLS[first] for name in group}
    configs = []
    for delay in DELAYS_MS:
        for i in range(ROUNDS[delay]):
            target = TARGETS[i // 2 % len(TARGETS)] if remote else "refused"
            configs.append({
                "testext_dir": testext_dir, "first": FIRST_CALLS[first], "delay_ms": delay,
                "child_calls": CHILD_CALLS,
                "http": HTTP_CALLS[(i + delay) % len(HTTP_CALLS)],
                "wss": WSS_CALLS[i % len(WSS_CALLS)],
                "target": target, "parent_bases": untrusted if target == "untrusted" else None,
                "call_timeout": CALL_TIMEOUT, "child_timeout": CHILD_TIMEOUT,
                "parent_timeout": PARENT_TIMEOUT,
            })
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 2)) as pool:
        results = list(pool.map(run_round, configs))

    failed = []  # (delay, what went wrong in the round)
    tally = collections.Counter()  # each call that did not end, or ended wrongly
    for cfg, result in zip(configs, results):
        if "error" in result:
            failed.append((cfg["delay_ms"], result["error"]))
            continue
        in_child, in_parent = child_fault(cfg, result), parent_fault(result)
        faults = [f for f in (in_child, in_parent) if f]
        if faults:
            calls = " then ".join(" with ".join(cfg.get(name, name) if name in ("http", "wss") else name
                                               for name in group) for group in cfg["first"])
            failed.append((cfg["delay_ms"], f"fork at {result['fork_ms']} ms into the parent's {calls} "
                                            f"({cfg['target']}): " + " | ".join(faults)))
            tally.update(in_child.split("; ")[1:] if in_child else [in_parent])
    if failed:
        hung = sum("never ended" in text or "no outcome" in text or "hung" in text for _, text in failed)
        lines = [f"{len(failed)} of {len(configs)} rounds failed, {hung} with a call that never "
                 f"ended or a child killed; the calls at fault: {dict(tally.most_common())}; by delay (its first failure):"]
        for delay in DELAYS_MS:
            texts = [text for d, text in failed if d == delay]
            if texts:
                lines.append(f"  {delay} ms: {len(texts)} of {ROUNDS[delay]}: {texts[0]}")
        pytest.fail("\n".join(lines), pytrace=False)
