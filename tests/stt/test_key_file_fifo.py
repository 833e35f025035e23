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

# Two workers (and so two I/O threads): a blocked thread would hold up about
# half of the calls below. The calls whose key is the FIFO are cancelled after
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
        env = dict(os.environ, VELTO_RUNTIME_WORKERS="2")
        child = await asyncio.create_subprocess_exec(
            sys.executable, "-c", CHILD, os.environ["VELTO_TESTEXT_DIR"], json.dumps(cfg),
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=env,
        )
        try:
            out, err = await asyncio.wait_for(child.communicate(), 60)
        except asyncio.TimeoutError:
            child.kill()
            await child.wait()
            raise AssertionError("the process hung")
        finally:
            # Whatever happened, nobody stays blocked on the FIFO.
            try:
                fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                os.write(fd, b"late\n")
                os.close(fd)
            except OSError:
                pass
        assert child.returncode == 0, err.decode()
        result = json.loads(out.decode().strip().splitlines()[-1])
        assert result["early"] == 0  # the FIFO calls were still waiting
        assert result["failed"] == []
        assert result["done"] == result["calls"] == 32
    finally:
        await tts_fake.stop()
