"""A remote backend sets its HTTP client up at its first request. When that
set-up fails (descriptors used up, or the shared runtime cannot start its
threads), the call fails with the ordinary transport error of a client that
cannot be built, which `except Exception` catches, and the next call on the
same backend object sets the client up again and works. Each case runs in a
process of its own, against fake services on 127.0.0.1 over TLS."""

import asyncio
import json
import os
import resource
import sys
import textwrap

import pytest

from live.fakes import FakeLive
from realtime.fakes import FakeRealtime
from stt.fakes import FakeService as SttFake
from stt.fakes import Reply as SttReply
from tts.fakes import FakeService as TtsFake
from tts.fakes import Reply as TtsReply

CHILD = textwrap.dedent(
    """
    import asyncio, importlib, json, os, resource, sys
    sys.path.insert(0, sys.argv[1])
    testext = importlib.import_module("_velto_testext")
    from velto_agents._native import stt, tts

    case = json.loads(sys.argv[2])

    def make_backend():
        if case["side"] == "live":
            return None
        if case["side"] == "realtime":
            return testext.tts_backend_at(case["backend"], case["base"], "key")
        if case["side"] == "stt":
            return testext.stt_backend_at(case["backend"], case["settings"])
        return testext.tts_backend_at(case["backend"], case["base"], "key", case["ca_pem"])

    async def call(backend):
        method = case["method"]
        speech = tts.tts_request("hi", tts.voice_library("alloy"))
        if method == "open_stream":
            session = await testext.live_open_stream(case["backend"], {"ws_url": case["url"], "api_key": "k"}, {})
            await session.close()
        elif method == "open_realtime":
            session = await backend.open_realtime()
            await session.close()
        elif method == "transcribe":
            await backend.transcribe(stt.audio_bytes(b"audio", "mp3"))
        elif method == "synthesize":
            await backend.synthesize(speech)
        elif method == "sound_effect":
            await backend.synthesize(tts.sfx_request("rain on a tin roof"))
        else:
            stream = await backend.synthesize_stream(speech)
            async for _ in stream.events():
                pass

    def use_up_descriptors():
        open_now = len(os.listdir("/proc/self/fd"))
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (open_now + 32, hard))
        held = []
        try:
            while True:
                held.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            pass
        return lambda: [os.close(fd) for fd in held]

    # Leaves about 2 MiB of address space: the shared runtime's first thread
    # (an 8 MiB stack) cannot start.
    def limit_memory():
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (size + (2 << 20), hard))
        return lambda: resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

    async def main():
        backend = make_backend()
        if case["starve"] == "descriptors":
            # The runtime and this loop's own descriptors exist already: only
            # the client's set-up is left to fail.
            await stt.mock_speech_to_text("warm").transcribe(stt.audio_bytes(b"x", "mp3"))
            release = use_up_descriptors()
        else:
            release = limit_memory()
        try:
            await call(backend)
            first = None
        except Exception as error:
            first = [type(error).__name__, str(error)]
        release()
        await call(backend)
        print(json.dumps(first), flush=True)

    asyncio.run(main())
    """
)

CASES = [
    ("stt", "deepgram", "transcribe", "descriptors"),
    ("stt", "openai", "transcribe", "descriptors"),
    ("stt", "assemblyai", "transcribe", "descriptors"),
    ("tts", "openai", "synthesize", "descriptors"),
    ("tts", "openai", "synthesize_stream", "descriptors"),
    ("tts", "elevenlabs", "synthesize", "descriptors"),
    ("tts", "elevenlabs", "synthesize_stream", "descriptors"),
    ("tts", "elevenlabs", "sound_effect", "descriptors"),
    ("tts", "openai", "synthesize", "memory"),
    ("tts", "elevenlabs", "synthesize_stream", "memory"),
    ("stt", "deepgram", "transcribe", "memory"),
    ("live", "deepgram", "open_stream", "descriptors"),
    ("realtime", "openai_realtime", "open_realtime", "descriptors"),
]

# What the first call's error must say after the common prefix.
CAUSES = {"descriptors": "Too many open files", "memory": "failed to build the shared runtime: "}
# A transcription is a task of the runtime before it is a request: when the
# runtime itself cannot start, that is the call's error.
RUNTIME_FIRST = {("stt", "memory")}


@pytest.fixture
async def services():
    stt_fake = await SttFake(tls=True).start()
    tts_fake = await TtsFake(tls=True).start()
    stt_fake.script("POST /v1/listen", SttReply(body={}))
    stt_fake.script("POST /v1/audio/transcriptions", SttReply(body={"text": "ok"}))
    stt_fake.script("POST /v2/upload", SttReply(body={"upload_url": "https://cdn.example/u/1"}))
    stt_fake.script("POST /v2/transcript", SttReply(body={"id": "t-1", "status": "queued"}))
    stt_fake.script("GET *", SttReply(body={"id": "t-1", "status": "completed", "text": "ok"}))
    tts_fake.script("POST *", TtsReply(body=b"audio bytes"))
    live_fake = await FakeLive(tls=False).start()
    realtime_fake = FakeRealtime(tls=False)
    await realtime_fake.start()
    yield stt_fake, tts_fake, live_fake, realtime_fake
    await stt_fake.stop()
    await tts_fake.stop()
    await live_fake.stop()
    await realtime_fake.stop()


def child_limits():
    # Thread stacks of 8 MiB, whatever the parent runs with.
    resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]))


@pytest.mark.parametrize("side, backend, method, starve", CASES)
async def test_a_failed_client_set_up_fails_the_call_and_the_next_call_works(
        testext, services, side, backend, method, starve):
    stt_fake, tts_fake, live_fake, realtime_fake = services
    case = {"side": side, "backend": backend, "method": method, "starve": starve}
    if side == "live":
        case["url"] = live_fake.url()
    elif side == "realtime":
        case["base"] = realtime_fake.url("/v1/realtime")
    elif side == "stt":
        case["settings"] = stt_fake.settings("/v2/" if backend == "assemblyai" else "/v1/", api_key="key")
    else:
        case.update(base=tts_fake.url("/v1/"), ca_pem=tts_fake.settings()["ca_pem"])
    child = await asyncio.create_subprocess_exec(
        sys.executable, "-c", CHILD, os.path.dirname(testext.__file__), json.dumps(case),
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, preexec_fn=child_limits,
    )
    try:
        out, err = await asyncio.wait_for(child.communicate(), 60)
    except asyncio.TimeoutError:
        child.kill()
        await child.wait()
        raise AssertionError("the process hung")
    assert child.returncode == 0, err.decode()[-3000:]
    first = json.loads(out.decode().strip().splitlines()[-1])
    assert first is not None, "the first call did not fail"
    kind, text = first
    assert kind == "RuntimeError"
    if side in ("live", "realtime"):
        assert text.startswith(("transport error: ws connect: ", "openai realtime connect: ")), text
    elif (side, starve) not in RUNTIME_FIRST:
        assert text.startswith("transport error: build_http_client: "), text
    assert CAUSES[starve] in text, text
