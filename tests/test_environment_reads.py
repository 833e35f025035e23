"""The application's os.environ writes never race the package's reads of the
environment: a call reads what it needs (the proxy variables,
REQUEST_METHOD, an "env:" key's variable) where it starts, on the calling
thread under the interpreter lock, and every attempt of the call uses what it
read; no thread of the runtime reads the environment while calls run.

Python's os.environ writes call setenv and unsetenv, which may move the
environment while another thread's getenv walks it: a process that did read
it on its own threads ended with SIGSEGV now and then.

libcurl's global set-up reads the environment too (SSLKEYLOGFILE among
others): it is done on the calling thread as well, under the lock, by the
process's first call that may need it.

Each case runs in a process of its own (with a timeout) against a fake
vendor over HTTPS (or plain HTTP) on 127.0.0.1:
- with a shim in front of getenv (tests/support/env_reads.c) that records
  each reader's thread, calls of each kind (HTTP, streamed, WebSocket) must
  leave no read on any thread but the program's own, whether they are the
  first calls of the process or come after others;
- six threads make calls in loops while the main thread sets and removes
  variables (new names, the proxy variables, the key's variable) as fast as
  it can, in an environment of many variables: no run may crash, and each
  call ends as one of the environments it could have started in says."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

# Shared by both programs: a fake vendor over HTTPS on 127.0.0.1, served from
# a thread of its own, and the backends under test with the key in the
# variable VELTO_TEST_KEY.
PRELUDE = """
    import asyncio, ctypes, json, os, sys, threading, time
    cfg = json.loads(sys.argv[1])
    sys.path.insert(0, cfg["tests"])
    sys.path.insert(0, cfg["testext"])
    import _velto_testext as t
    from support.proxy_servers import VendorService
    from velto_agents._native import stt, tts

    served = threading.Event()
    vendor_loop = asyncio.new_event_loop()

    def serve():
        global service, plain
        asyncio.set_event_loop(vendor_loop)
        service = vendor_loop.run_until_complete(VendorService(["127.0.0.1"]).start())
        plain = vendor_loop.run_until_complete(VendorService(["127.0.0.1"]).start(tls=False))
        served.set()
        vendor_loop.run_forever()

    threading.Thread(target=serve, daemon=True).start()
    served.wait(30)
    base = f"https://127.0.0.1:{service.port}/v1/"
    wss = f"wss://127.0.0.1:{service.port}/v1/realtime"
    # Plain HTTP: the route of an http:// URL depends on REQUEST_METHOD too
    # (HTTP_PROXY counts only outside a CGI request).
    plain_base = f"http://127.0.0.1:{plain.port}/v1/"
    KEY = "env:VELTO_TEST_KEY"
    os.environ["VELTO_TEST_KEY"] = "sk-test"

    request = tts.tts_request("hi", tts.voice_library("alloy"))
    openai = t.tts_backend_at("openai", base, KEY, service.ca_pem)
    openai_plain = t.tts_backend_at("openai", plain_base, KEY)
    elevenlabs = t.tts_backend_at("elevenlabs", base, KEY, service.ca_pem)
    realtime = t.tts_backend_at("openai_realtime", wss, KEY, service.ca_pem)
    recognisers = {kind: t.stt_backend_at(kind, {"base_url": base, "api_key": KEY, "ca_pem": service.ca_pem})
                   for kind in ("openai", "deepgram", "assemblyai")}
    audio = stt.audio_bytes(b"ID3" + bytes(64), "mp3")

    async def synthesize(backend):
        await backend.synthesize(request)

    async def synthesize_stream(backend):
        stream = await backend.synthesize_stream(request)
        async for _ in stream.events():
            pass

    async def open_realtime(backend):
        session = await backend.open_realtime()
        await session.close()

    async def transcribe(backend):
        await backend.transcribe(audio)

    CALLS = {
        "openai_synthesize": (synthesize, openai),
        "openai_synthesize_stream": (synthesize_stream, openai),
        "elevenlabs_synthesize": (synthesize, elevenlabs),
        "elevenlabs_synthesize_stream": (synthesize_stream, elevenlabs),
        "openai_synthesize_plain_http": (synthesize, openai_plain),
        "openai_realtime_open": (open_realtime, realtime),
        "openai_transcribe": (transcribe, recognisers["openai"]),
        "deepgram_transcribe": (transcribe, recognisers["deepgram"]),
        "assemblyai_transcribe": (transcribe, recognisers["assemblyai"]),
    }

    async def outcome(name):
        call, backend = CALLS[name]
        try:
            await asyncio.wait_for(call(backend), 30)
            return "ok"
        except asyncio.TimeoutError:
            return "timed out"
        except RuntimeError as error:
            return str(error)
"""

# Each call of the table once with the shim recording, then four of each at
# once. With cfg["first"] they are the process's first calls (the runtime,
# libcurl and the clients are set up by them); else a call of each kind is
# made before, unrecorded. Prints the calls' outcomes and the reads made on
# threads that are not the program's own.
RECORDED = PRELUDE + """
    shim = ctypes.CDLL(None)
    os.environ.update({"https_proxy": "http://127.0.0.1:9", "no_proxy": "localhost,127.0.0.1"})

    async def main():
        if not cfg["first"]:
            for name in CALLS:
                await outcome(name)
        shim.velto_env_reads_start()
        outcomes = {name: await outcome(name) for name in cfg["calls"]}
        await asyncio.gather(*(outcome(name) for name in cfg["calls"] for _ in range(4)))
        shim.velto_env_reads_stop()
        return outcomes

    outcomes = asyncio.run(main())
    own = {thread.native_id for thread in threading.enumerate()}
    shim.velto_env_reads_name.restype = ctypes.c_char_p
    reads = sorted({shim.velto_env_reads_name(i).decode() for i in range(shim.velto_env_reads_count())
                    if shim.velto_env_reads_tid(i) not in own})
    print(json.dumps({"outcomes": outcomes, "reads": reads}))
"""

# Threads make calls in loops, each on an event loop of its own, while
# the main thread writes the environment for `seconds`: new names (the
# environment's array grows and moves), the proxy variables and the key's
# variable. Prints the count of calls and every outcome seen.
STORM = PRELUDE + """
    for i in range(cfg["padding"]):
        os.environ[f"VELTO_PAD_{i}"] = "x" * 40
    stop = threading.Event()
    seen = {}
    counts = []

    def caller(names):
        async def loop():
            n = 0
            while not stop.is_set():
                for name in names:
                    text = await outcome(name)
                    seen.setdefault(name, set()).add(text)
                    n += 1
            counts.append(n)
        asyncio.run(loop())

    callers = [threading.Thread(target=caller, args=(names,)) for names in cfg["callers"]]
    for thread in callers:
        thread.start()
    end = time.monotonic() + cfg["seconds"]
    writes = i = 0
    while time.monotonic() < end:
        i += 1
        name = f"VELTO_CHURN_{i % 64}"
        os.environ[name] = "y" * (i % 50)
        del os.environ[name]
        # The key, the proxy and its exemption come and go out of step.
        if i % 2:
            os.environ["VELTO_TEST_KEY"] = "sk-test"
        else:
            os.environ.pop("VELTO_TEST_KEY", None)
        if i % 3 == 0:
            os.environ["https_proxy"] = "http://127.0.0.1:9"
        elif i % 3 == 1:
            os.environ.pop("https_proxy", None)
        if i % 5 == 0:
            os.environ["no_proxy"] = "127.0.0.1"
        elif i % 5 == 2:
            os.environ.pop("no_proxy", None)
        writes += 5
    stop.set()
    for thread in callers:
        thread.join(60)
    print(json.dumps({"calls": sum(counts), "writes": writes,
                      "seen": {k: sorted(v) for k, v in seen.items()}}))
"""


def run(program, cfg, timeout, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(program), json.dumps(cfg)],
                          capture_output=True, text=True, timeout=timeout, env=env)


@pytest.fixture(scope="module")
def env_reads_shim(tmp_path_factory):
    from conftest import build_shim

    return build_shim(tmp_path_factory, "env_reads")


def config(testext, **more):
    return dict({"tests": TESTS, "testext": os.path.dirname(testext.__file__)}, **more)


# Calls that reach the vendor, calls refused there, calls through a refused
# proxy: each reads the proxy variables and the key's variable.
RECORDED_CALLS = [
    ("openai_synthesize", "ok"),
    ("openai_synthesize_stream", "ok"),
    ("elevenlabs_synthesize", "ok"),
    ("elevenlabs_synthesize_stream", "ok"),
    ("openai_synthesize_plain_http", "ok"),  # http://: its route reads REQUEST_METHOD
    ("openai_realtime_open", None),  # the fake answers the upgrade with 200: the open fails
    # The fake's audio is no transcript: these calls fail, after a request.
    ("openai_transcribe", None),
    ("deepgram_transcribe", None),
    ("assemblyai_transcribe", None),
]


# A process's first call of a kind sets up what calls share (libcurl's
# global state, the runtime, the client): that set-up reads no environment
# off the program's threads either.
@pytest.mark.parametrize("first", [False, True], ids=["after_others", "first_in_process"])
@pytest.mark.parametrize("call, expected", RECORDED_CALLS, ids=[c for c, _ in RECORDED_CALLS])
def test_no_runtime_thread_reads_the_environment_during_calls(testext, env_reads_shim, call, expected, first):
    env = dict(os.environ, LD_PRELOAD=env_reads_shim)
    done = run(RECORDED, config(testext, calls=[call], first=first), 120, env)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    if expected is not None:
        assert report["outcomes"][call] == expected, report
    assert report["reads"] == [], report


# Which outcomes each call may have, whatever the environment was at its
# start: through the refused proxy (https_proxy set, no_proxy not), without
# the key, or done.
ALLOWED = {
    "openai_synthesize": {"ok", "authentication failed"},
    "openai_synthesize_stream": {"ok", "authentication failed"},
    "elevenlabs_synthesize": {"ok", "authentication failed"},
}


def allowed(call, text):
    return text in ALLOWED[call] or ("transport error" in text and "127.0.0.1 port 9" in text)


# Runs side by side, by the count of extra variables in the environment:
# whether a write moves the environment's array depends on its size, so the
# runs cover sizes of each alignment, whatever the environment inherited.
PADDINGS = [0, 1, 2, 3]


def test_changing_os_environ_while_calls_run_never_crashes(testext):
    callers = [["openai_synthesize"], ["openai_synthesize_stream"], ["elevenlabs_synthesize"],
               ["openai_synthesize", "openai_synthesize_stream"], ["elevenlabs_synthesize", "openai_synthesize"],
               ["openai_synthesize_stream", "elevenlabs_synthesize"]]
    runs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(STORM),
                              json.dumps(config(testext, padding=padding, seconds=8, callers=callers))],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ))
            for padding in PADDINGS]
    for process in runs:
        out, err = process.communicate(timeout=180)
        assert process.returncode == 0, (process.returncode, err[-3000:])
        report = json.loads(out.strip().splitlines()[-1])
        assert report["calls"] > 0, report
        for call, texts in report["seen"].items():
            assert all(allowed(call, text) for text in texts), (call, texts)
