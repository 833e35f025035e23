"""A key file that never answers (a FIFO nobody writes) holds up only the
call that reads it: every other call of the process, on any backend and
any thread, goes on meanwhile."""

import asyncio
import json
import os
import sys
import textwrap

from tts.fakes import FakeService as TtsFake
from tts.fakes import Reply as TtsReply

from .fakes import Reply

# Two workers (and so one I/O thread): a blocked thread would hold up every
# call below. The calls whose key is the FIFO are cancelled after
# a second; then 32 calls with inline keys, over many backends (each with a
# client bound to a thread of its own choosing), must all complete. At the
# end the FIFO gets its line, so that nothing stays blocked.
CHILD = textwrap.dedent(
    """
    import asyncio, importlib, json, os, sys
    sys.path.insert(0, sys.argv[1])
    testext = importlib.import_module("_velto_testext")
    from velto_agents._native import tts

    cfg = json.loads(sys.argv[2])
    fifo = cfg["fifo"]

    def feed_fifo():
        for _ in range(4):
            try:
                fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                return  # no reader left
            os.write(fd, b"fifo-key\\n")
            os.close(fd)

    async def stream_all(backend, request):
        stream = await backend.synthesize_stream(request)
        async for chunk in stream.events():
            pass

    async def main():
        request = tts.tts_request("hi", tts.voice_library("alloy"))
        stt_settings = cfg["stt"]
        blocked = [
            asyncio.ensure_future(testext.tts_backend_at("openai", cfg["tts_base"], "file:" + fifo).synthesize(request)),
            asyncio.ensure_future(testext.tts_backend_at("elevenlabs", cfg["tts_base"], "file:" + fifo)
                                  .synthesize_stream(request)),
            asyncio.ensure_future(testext.stt_transcribe("deepgram", dict(stt_settings, api_key="file:" + fifo),
                                                         b"audio", {"format": "mp3"})),
        ]
        done, pending = await asyncio.wait(blocked, timeout=1)
        early = len(done)
        for task in pending:
            task.cancel()
        await asyncio.gather(*pending, return_exceptions=True)

        backends = [testext.tts_backend_at(kind, cfg["tts_base"], "inline-key")
                    for kind in ("openai", "elevenlabs") * 4]
        calls = []
        for backend in backends:
            calls.append(backend.synthesize(request))
            calls.append(backend.synthesize(request))
            calls.append(stream_all(backend, request))
        for i in range(8):
            calls.append(testext.stt_transcribe(("deepgram", "openai")[i % 2], dict(stt_settings, api_key="inline-key"),
                                                b"audio", {"format": "mp3"}))
        tasks = [asyncio.ensure_future(c) for c in calls]
        done, pending = await asyncio.wait(tasks, timeout=10)
        failed = [repr(t.exception()) for t in done if t.exception() is not None]
        for task in pending:
            task.cancel()
        feed_fifo()
        print(json.dumps({"early": early, "calls": len(tasks), "done": len(done), "failed": failed}), flush=True)

    asyncio.run(main())
    feed_fifo()
    """
)


async def run_child(script, cfg, fifos):
    """Runs `script` with two runtime workers (a pool of fixed size for
    blocking work would have four threads) and returns the JSON line it
    printed last. Whatever
    happens, the FIFOs get a writer at the end, so nobody stays blocked."""
    env = dict(os.environ, VELTO_RUNTIME_WORKERS="2")
    child = await asyncio.create_subprocess_exec(
        sys.executable, "-c", script, os.environ["VELTO_TESTEXT_DIR"], json.dumps(cfg),
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=env,
    )
    try:
        out, err = await asyncio.wait_for(child.communicate(), 60)
    except asyncio.TimeoutError:
        child.kill()
        await child.wait()
        raise AssertionError("the process hung")
    finally:
        for fifo in fifos:
            try:
                fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                os.write(fd, b"late\n")
                os.close(fd)
            except OSError:
                pass
    assert child.returncode == 0, err.decode()
    return json.loads(out.decode().strip().splitlines()[-1])


async def test_a_fifo_key_file_blocks_only_its_own_call(testext, plain_fake, tmp_path):
    tts_fake = await TtsFake(tls=False).start()
    try:
        tts_fake.script("POST *", TtsReply(body=b"audio bytes"))
        plain_fake.script("POST /v1/listen", Reply(body={}))
        plain_fake.script("POST /v1/audio/transcriptions", Reply(body={"text": "ok"}))
        fifo = tmp_path / "key.fifo"
        os.mkfifo(fifo)
        cfg = {
            "fifo": str(fifo),
            "tts_base": tts_fake.url("/v1/"),
            "stt": plain_fake.settings("/v1/", max_attempts=1),
        }
        result = await run_child(CHILD, cfg, [fifo])
        assert result["early"] == 0  # the FIFO calls were still waiting
        assert result["failed"] == []
        assert result["done"] == result["calls"] == 32
    finally:
        await tts_fake.stop()


# Three times as many calls stuck on FIFOs as a pool of fixed size for
# blocking work would have threads: key files of every kind of call, and an
# audio file. Meanwhile, and again once they are cancelled, other calls that
# read regular key and audio files, StreamingSession.capabilities() and
# VoiceSession.open all complete; the cancelled calls end at once. Then the
# FIFOs get their writers, and the threads and descriptors of the process
# come back to what they were before.
CROWD = textwrap.dedent(
    """
    import asyncio, concurrent.futures, gc, importlib, json, os, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    testext = importlib.import_module("_velto_testext")
    from velto_agents._native import stt, tts, voice

    cfg = json.loads(sys.argv[2])
    request = tts.tts_request("hi", tts.voice_library("alloy"))

    def counts():
        return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))

    def fifo_fds():
        n = 0
        for fd in os.listdir("/proc/self/fd"):
            try:
                n += os.readlink(f"/proc/self/fd/{fd}").startswith(cfg["fifo_dir"])
            except OSError:
                pass
        return n

    def in_thread(fn):
        # A blocking call on a thread of its own: one that never returns must
        # not stop the report.
        done = concurrent.futures.Future()
        def run():
            try:
                done.set_result(fn())
            except BaseException as e:
                done.set_exception(e)
        threading.Thread(target=run, daemon=True).start()
        return asyncio.wrap_future(done)

    async def stream_all(backend):
        stream = await backend.synthesize_stream(request)
        async for chunk in stream.events():
            pass

    def stt_settings(key):
        return dict(cfg["stt"], api_key=key)

    def stuck_call(i, fifo):
        kind = i % 4
        if kind == 0:
            return testext.tts_backend_at("openai", cfg["tts_base"], "file:" + fifo).synthesize(request)
        if kind == 1:
            return stream_all(testext.tts_backend_at("elevenlabs", cfg["tts_base"], "file:" + fifo))
        if kind == 2:
            return testext.stt_transcribe("deepgram", stt_settings("file:" + fifo), b"audio", {"format": "mp3"})
        return testext.stt_transcribe("openai", stt_settings("inline-key"), fifo)  # the audio file

    async def capabilities():
        s = await stt.mock_speech_to_text().open_stream()
        return await in_thread(s.capabilities)

    async def voice_open():
        s = await stt.mock_speech_to_text().open_stream()
        return await in_thread(lambda: voice.VoiceSession.open(s, voice.VoiceMode.live()))

    def other_calls():
        key = "file:" + cfg["key_file"]
        return [
            testext.tts_backend_at("openai", cfg["tts_base"], key).synthesize(request),
            stream_all(testext.tts_backend_at("elevenlabs", cfg["tts_base"], key)),
            testext.stt_transcribe("deepgram", stt_settings(key), b"audio", {"format": "mp3"}),
            testext.stt_transcribe("openai", stt_settings(key), cfg["audio"]),
            stt.mock_speech_to_text(text="t").transcribe(stt.audio_file(cfg["audio"])),
            capabilities(),
            voice_open(),
        ]

    async def other_work():
        tasks = [asyncio.ensure_future(c) for c in other_calls() + other_calls()]
        done, pending = await asyncio.wait(tasks, timeout=10)
        for task in pending:
            task.cancel()
        return {"calls": len(tasks), "done": len(done),
                "failed": [repr(t.exception()) for t in done if t.exception() is not None]}

    async def steady():
        # The counts once they have not changed for a while.
        last, since, deadline = counts(), time.monotonic(), time.monotonic() + 10
        while time.monotonic() - since < 1.5 and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
            if counts() != last:
                last, since = counts(), time.monotonic()
        return last

    async def settle(before):
        deadline = time.monotonic() + 15
        while counts()[0] > before[0] or counts()[1] > before[1] or fifo_fds():
            if time.monotonic() > deadline:
                break
            gc.collect()
            await asyncio.sleep(0.05)

    async def main():
        report = {"warm-up": await other_work()}
        gc.collect()
        before = await steady()
        stuck = [asyncio.ensure_future(stuck_call(i, fifo)) for i, fifo in enumerate(cfg["fifos"])]
        await asyncio.sleep(0.5)
        report["stuck early"] = sum(t.done() for t in stuck)
        report["while stuck"] = await other_work()
        for task in stuck:
            task.cancel()
        started = time.monotonic()
        await asyncio.gather(*stuck, return_exceptions=True)
        report["cancel took"] = time.monotonic() - started
        report["after cancel"] = await other_work()
        unfed, deadline = list(cfg["fifos"]), time.monotonic() + 5
        while unfed and time.monotonic() < deadline:
            for fifo in list(unfed):
                try:
                    fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                except OSError:
                    continue  # its reader has not opened it (yet)
                os.write(fd, b"fifo-key\\n")
                os.close(fd)
                unfed.remove(fifo)
            await asyncio.sleep(0.05)
        report["unfed"] = len(unfed)
        del stuck
        gc.collect()
        await settle(before)
        report["before"], report["after"], report["fifo fds"] = before, counts(), fifo_fds()
        print(json.dumps(report), flush=True)

    asyncio.run(main())
    """
)


async def test_calls_stuck_on_fifos_hold_only_themselves(testext, plain_fake, tmp_path):
    tts_fake = await TtsFake(tls=False).start()
    try:
        tts_fake.script("POST *", TtsReply(body=b"audio bytes"))
        plain_fake.script("POST /v1/listen", Reply(body={}))
        plain_fake.script("POST /v1/audio/transcriptions", Reply(body={"text": "ok"}))
        fifo_dir = tmp_path / "fifos"
        fifo_dir.mkdir()
        fifos = [str(fifo_dir / f"{i}.fifo") for i in range(3 * 4)]
        for fifo in fifos:
            os.mkfifo(fifo)
        key_file = tmp_path / "key.txt"
        key_file.write_text("file-key\n")
        audio = tmp_path / "a.wav"
        audio.write_bytes(b"RIFF" + bytes(100))
        cfg = {
            "fifos": fifos,
            "fifo_dir": str(fifo_dir),
            "key_file": str(key_file),
            "audio": str(audio),
            "tts_base": tts_fake.url("/v1/"),
            "stt": plain_fake.settings("/v1/", max_attempts=1),
        }
        result = await run_child(CROWD, cfg, fifos)
        for phase in ("warm-up", "while stuck", "after cancel"):
            assert result[phase]["failed"] == [], (phase, result)
            assert result[phase]["done"] == result[phase]["calls"], (phase, result)
        assert result["stuck early"] == 0, result  # the FIFO calls were waiting
        assert result["cancel took"] < 2, result
        assert result["unfed"] == 0, result  # every read was waiting for its writer
        assert result["fifo fds"] == 0, result
        assert result["after"][0] <= result["before"][0], result  # threads
        assert result["after"][1] <= result["before"][1], result  # descriptors
    finally:
        await tts_fake.stop()
