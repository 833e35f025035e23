"""Failing remote calls after a sub-interpreter has existed in the process.

Once any sub-interpreter has existed, CPython 3.11 stops answering honestly
whether a thread holds the interpreter lock (it says yes on every thread), so
the bindings must know that by themselves: an I/O thread that builds the
error of a failed call must never touch Python objects on its own. Each case
runs in a process of its own: a sub-interpreter is made and destroyed before
the package is imported, or the package is imported and then refused by a
sub-interpreter; then every remote backend is pointed at a local port where
nothing listens, and each call must fail with its ordinary error while the
process lives on."""

import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

RUNS = 2  # calls per backend in one process

SCRIPT = textwrap.dedent("""
    import asyncio, os, socket, sys
    sys.path.insert(0, sys.argv[1])
    setup, case, runs = sys.argv[2], sys.argv[3], int(sys.argv[4])
    import _xxsubinterpreters as interpreters

    # Bound but not listening: every connection to it is refused at once.
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    port = blocker.getsockname()[1]
    # HTTPS requests of the shipped backends go through this proxy, which refuses.
    os.environ["https_proxy"] = f"http://127.0.0.1:{port}"

    if setup == "made_and_destroyed":
        interpreters.destroy(interpreters.create())
    import velto_agents
    from velto_agents._native import stt, tts
    import _velto_testext as t
    if setup == "refused_import":
        interp = interpreters.create()
        interpreters.run_string(interp, "\\n".join([
            "try:",
            "    import velto_agents._native",
            "    raise SystemExit('imported in a sub-interpreter')",
            "except ImportError as e:",
            "    assert 'sub-interpreters' in str(e), e",
        ]))
        interpreters.destroy(interp)

    ws = f"ws://127.0.0.1:{port}/"
    wav = b"RIFF" + b"\\0" * 40
    request = lambda: tts.tts_request("hello", tts.voice_library("alloy"))

    async def stream_first(backend):
        stream = await backend.synthesize_stream(request())
        async for _ in stream:
            pass

    CASES = {
        "stt_openai.transcribe": lambda: stt.stt_openai("k").transcribe(stt.audio_bytes(wav, "wav")),
        "stt_deepgram.transcribe": lambda: stt.stt_deepgram("k").transcribe(stt.audio_bytes(wav, "wav")),
        "stt_assemblyai.transcribe": lambda: stt.stt_assemblyai("k").transcribe(stt.audio_bytes(wav, "wav")),
        "tts_openai.synthesize": lambda: tts.tts_openai("k").synthesize(request()),
        "tts_elevenlabs.synthesize": lambda: tts.tts_elevenlabs("k").synthesize(request()),
        "tts_openai.synthesize_stream": lambda: stream_first(tts.tts_openai("k")),
        "tts_elevenlabs.synthesize_stream": lambda: stream_first(tts.tts_elevenlabs("k")),
        "deepgram.open_stream": lambda: t.live_open_stream("deepgram", {"api_key": "k", "ws_url": ws}),
        "assemblyai.open_stream": lambda: t.live_open_stream("assemblyai", {"api_key": "k", "ws_url": ws}),
        "openai_realtime.open_realtime": lambda: t.tts_backend_at("openai_realtime", ws, "k").open_realtime(),
        "gemini_live.open_realtime": lambda: t.tts_backend_at("gemini_live", ws, "k").open_realtime(),
        "elevenlabs_agent.open_realtime": lambda: t.rt_open(
            "elevenlabs", {"base_url": ws, "api_key": "k", "agent_id": "agent"}, {}),
    }

    async def main():
        for _ in range(runs):
            try:
                await asyncio.wait_for(CASES[case](), 30)
            except RuntimeError as e:
                print("RuntimeError", str(e).split(":")[0], flush=True)
            else:
                print("succeeded", flush=True)

    asyncio.run(main())
    print("alive", flush=True)
""")


CASES = ["stt_openai.transcribe", "stt_deepgram.transcribe", "stt_assemblyai.transcribe",
         "tts_openai.synthesize", "tts_elevenlabs.synthesize",
         "tts_openai.synthesize_stream", "tts_elevenlabs.synthesize_stream",
         "deepgram.open_stream", "assemblyai.open_stream", "openai_realtime.open_realtime",
         "gemini_live.open_realtime", "elevenlabs_agent.open_realtime"]
SETUPS = ["made_and_destroyed", "refused_import"]


@pytest.fixture(scope="module")
def runs(testext):
    """Every case's finished process, all started together on first use (a
    failing HTTP call takes a few seconds of retries)."""
    testext_dir = os.path.dirname(testext.__file__)

    def run(setup, case):
        return subprocess.run([sys.executable, "-c", SCRIPT, testext_dir, setup, case, str(RUNS)],
                              capture_output=True, text=True, timeout=120)

    pool = concurrent.futures.ThreadPoolExecutor(max_workers=8)
    futures = {(s, c): pool.submit(run, s, c) for s in SETUPS for c in CASES}
    pool.shutdown(wait=False)
    return futures


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("setup", SETUPS)
def test_failing_remote_call_after_a_subinterpreter(runs, setup, case):
    out = runs[setup, case].result()
    assert out.returncode == 0, f"exit {out.returncode}\n{out.stdout[-2000:]}\n{out.stderr[-3000:]}"
    assert out.stdout.splitlines() == ["RuntimeError transport error"] * RUNS + ["alive"], out.stdout
