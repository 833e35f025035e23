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


# Lets asyncio.run return while steps of live-session iterators are still
# pending: voice-session steps over the mock speech-to-text stream and steps of
# the stream's own event iterator, started with ensure_future and never
# awaited. Some of them get events pushed meanwhile, so their outcomes and
# done-callbacks are under way while the loop closes and the interpreter exits.
SPEECH_SCRIPT = textwrap.dedent("""
    import asyncio, sys
    sys.path.insert(0, sys.argv[1])
    from velto_agents._native import stt, voice
    loop_name = sys.argv[2]

    async def main():
        backend = stt.mock_speech_to_text(text="hello world")
        pending = []
        for i in range(4):
            stream = await backend.open_stream()
            pending += [asyncio.ensure_future(stream.events().__anext__()) for _ in range(3)]
            await stream.push_audio(b"abc")
            if i % 2:  # the end reaches the waiting steps while the loop closes
                pending.append(asyncio.ensure_future(stream.finish()))
        for i in range(4):
            stream = await backend.open_stream()
            if i % 2:  # the voice task makes its events and ends while the loop closes
                await stream.push_audio(b"abc")
                await stream.finish()
            session = voice.VoiceSession.open(stream, voice.VoiceMode.live())
            pending += [asyncio.ensure_future(session.events().__anext__()) for _ in range(3)]
        await asyncio.sleep(0)

    if loop_name == "uvloop":
        import uvloop
        uvloop.run(main())
    else:
        asyncio.run(main())
""")


@pytest.mark.parametrize("loop_name", ["asyncio", "uvloop"])
def test_exit_with_pending_speech_steps_is_clean(loop_name):
    import velto_agents

    pkg_dir = os.path.dirname(os.path.dirname(velto_agents.__file__))

    def once(_):
        out = subprocess.run([sys.executable, "-c", SPEECH_SCRIPT, pkg_dir, loop_name],
                             capture_output=True, text=True, timeout=120)
        return out.returncode, out.stderr

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(once, range(RUNS)))
    failed = [(code, err[-2000:]) for code, err in results if code != 0]
    assert not failed, f"{len(failed)}/{RUNS} runs failed; first: {failed[0]}"
    for _, err in results:
        assert "Fatal Python error" not in err and "terminate" not in err, err[-2000:]

