"""Cancelling `transcribe(audio_file(...))` at any moment, also while the file
is being read: the process lives, and every call ends cancelled, or with its
own result or ordinary error when it finished before the cancel.

Each backend runs in a process of its own, which makes 2000 calls per way of
cancelling, in batches started together, so that the cancels land all over a
call: before the read starts, during it, as it ends, and on the request after
it. The remote backends send to a local socket that accepts connections and
never answers."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

CALLS = 2000
BATCH = 20

CHILD = textwrap.dedent("""
    import asyncio, json, socket, sys
    sys.path.insert(0, sys.argv[1])
    import _velto_testext as testext
    from velto_agents._native import stt

    kind, path, calls, batch = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4096)  # never accepted: connections stay unanswered
    if kind == "mock":
        backend = stt.mock_speech_to_text(text="heard")
        call = lambda: backend.transcribe(stt.audio_file(path))
        text_of = lambda result: result.text
    else:
        handle = testext.stt_backend(kind, {"base_url": f"http://127.0.0.1:{silent.getsockname()[1]}/v1/",
                                            "api_key": "k", "max_attempts": 1})
        call = lambda: testext.stt_transcribe(handle, None, path)
        text_of = lambda result: result["text"]

    async def cancelled_after(turns):
        tasks = [asyncio.ensure_future(call()) for _ in range(batch)]
        if turns == "sleep":
            # The first of a batch is cancelled at once: the rest may all
            # have ended within the millisecond.
            tasks[0].cancel()
            await asyncio.sleep(0.001)
        else:
            for _ in range(turns):
                await asyncio.sleep(0)
        for task in tasks:
            task.cancel()
        return await asyncio.gather(*tasks, return_exceptions=True)

    async def timed_out():
        # 1 ms for all but the first of a batch, whose timeout is 0: the
        # calls may all have ended within the millisecond (or a loaded loop
        # may see every 1 ms timeout only after their results), and the first
        # cancels before anything has run.
        return await asyncio.gather(*(asyncio.wait_for(call(), 0.001 if i else 0) for i in range(batch)),
                                    return_exceptions=True)

    async def main():
        ways = {"0 turns": lambda: cancelled_after(0), "1 turn": lambda: cancelled_after(1),
                "2 turns": lambda: cancelled_after(2), "sleep": lambda: cancelled_after("sleep"),
                "wait_for": timed_out}
        report = {}
        for name, run in ways.items():
            seen = report[name] = {}
            for _ in range(calls // batch):
                for outcome in await run():
                    if isinstance(outcome, (asyncio.CancelledError, asyncio.TimeoutError)):
                        key = "cancelled"
                    elif isinstance(outcome, BaseException):
                        key = f"{type(outcome).__name__}: {outcome}"
                    else:
                        key = "result " + text_of(outcome)
                    seen[key] = seen.get(key, 0) + 1
        print(json.dumps(report), flush=True)

    asyncio.run(main())
""")


@pytest.mark.parametrize("kind", ["mock", "assemblyai", "deepgram", "openai"])
def test_cancelled_audio_file_calls_end_cleanly(testext, tmp_path, kind):
    audio = tmp_path / "a.wav"
    audio.write_bytes(b"RIFF" + bytes(8000))
    try:
        out = subprocess.run(
            [sys.executable, "-c", CHILD, os.path.dirname(testext.__file__), kind, str(audio),
             str(CALLS), str(BATCH)],
            capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        raise AssertionError("the process hung")
    assert out.returncode == 0, out.stderr[-2000:]
    report = json.loads(out.stdout.strip().splitlines()[-1])
    # What a call may end with besides its cancel: the mock's transcript, or a
    # remote call's ordinary error.
    finished = {"result heard"} if kind == "mock" else set()
    for way, seen in report.items():
        assert sum(seen.values()) == CALLS, (way, seen)
        assert seen.get("cancelled", 0) > 0, (way, seen)
        odd = {k: n for k, n in seen.items()
               if k != "cancelled" and k not in finished and not k.startswith("RuntimeError: ")}
        assert not odd, (way, seen)
