"""A child made by fork after the parent has used the package: the child's
awaitables complete (the runtime starts afresh there), objects made in the
parent work there or fail at once with an error that names fork, and the
parent goes on as before. Each case is a process of its own, with a timeout;
the child has an alarm of its own, so that a hung child never outlives it."""

import asyncio
import json
import os
import sys
import textwrap

import pytest

from live.fakes import FakeLive
from test_fork_buffered import FORKED

SCRIPT = textwrap.dedent("""
    import asyncio, json, os, signal, socket, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    sys.path.insert(0, sys.argv[2])
    import _velto_testext as testext
    from velto_agents._native import observability, parser, stt, tts, voice
    how, busy, ws_url = sys.argv[3], int(sys.argv[4]), sys.argv[5]

    s = socket.socket(); s.bind(("127.0.0.1", 0)); REFUSED = s.getsockname()[1]; s.close()
    REFUSED_URL = f"http://127.0.0.1:{REFUSED}/v1"

    def request():
        return tts.tts_request("hi", tts.voice_library("alloy"))

    async def outcome(call):
        # What `call()` gives when awaited: its value, or the error it raised
        # (when called or when awaited).
        try:
            value = await asyncio.wait_for(call(), 10)
        except Exception as e:
            return f"{type(e).__name__}: {e}"
        if isinstance(value, (dict, list, str, int, type(None))):
            return value
        return type(value).__name__

    async def fresh():
        # Objects made where they are used.
        bus = observability.EventBus()
        events = bus.stream()
        bus.emit_tool_invoked("t", 1, 2, True)
        stream = await stt.mock_speech_to_text(text="hi").open_stream()
        return {
            "parse": await outcome(lambda: parser.JsonParser().parse('{"a": 1}')),
            "stt": await outcome(lambda: stt.mock_speech_to_text(text="hi").transcribe(stt.audio_bytes(b"ab", "wav"))),
            "tts": await outcome(lambda: tts.mock_tts().synthesize(request())),
            "event": await outcome(lambda: events.__anext__()),
            "remote": await outcome(lambda: testext.tts_backend_at("openai", REFUSED_URL, "k").synthesize(request())),
            "capabilities": type(stream.capabilities()).__name__,
        }

    async def made_before(made):
        # Objects made in the parent before the fork.
        out = {
            "remote": await outcome(lambda: made["remote"].synthesize(request())),
            "parser": await outcome(lambda: made["parser"].parse("[1]")),
            "stream_push": await outcome(lambda: made["stream"].push_audio(b"ab")),
            "stream_finish": await outcome(lambda: made["stream"].finish()),
            "stream_step": await outcome(lambda: made["stream"].events().__anext__()),
            "stream_capabilities": await outcome(lambda: made["stream"].capabilities()),
        }
        out["voice_step"] = await outcome(lambda: made["voice"].events().__anext__())
        out["voice_close"] = await outcome(lambda: made["voice"].close())
        if "live" in made:
            out["live_push"] = await outcome(lambda: made["live"].push_audio(b"child"))
            out["live_step"] = await outcome(lambda: made["live"].events().__anext__())
            out["live_finish"] = await outcome(lambda: made["live"].finish())
        return out

    async def make():
        made = {
            "remote": testext.tts_backend_at("openai", REFUSED_URL, "k"),
            "parser": parser.JsonParser(),
            "stream": await stt.mock_speech_to_text(text="hi").open_stream(),
            # A voice session whose task waits on a stream nothing feeds.
            "voice": voice.VoiceSession.open(await stt.mock_speech_to_text(text="hi").open_stream(),
                                             voice.VoiceMode.live()),
        }
        await outcome(lambda: made["remote"].synthesize(request()))  # binds its client
        if ws_url:
            made["live"] = await testext.live_open_stream("deepgram", {"ws_url": ws_url, "api_key": "k"})
        return made

    async def use_forever():
        # A parent thread inside the package at the fork.
        remote = testext.tts_backend_at("openai", REFUSED_URL, "k")
        backend = stt.mock_speech_to_text(text="x")
        p = parser.JsonParser()
        while True:
            await p.parse("[1]")
            await backend.transcribe(stt.audio_bytes(b"ab", "wav"))
            await outcome(lambda: remote.synthesize(request()))
            (await backend.open_stream()).capabilities()

    def child(_=None):
        signal.alarm(30)  # a hung child ends
        async def main():
            return {"fresh": await fresh(), "made_before": await made_before(MADE)}
        return json.dumps(asyncio.run(main()))

    MADE = asyncio.run(make())
    print(json.dumps({"parent": asyncio.run(fresh())}), flush=True)
    for _ in range(busy):
        threading.Thread(target=lambda: asyncio.run(use_forever()), daemon=True).start()
    time.sleep(0.05 * busy)

    if how == "fork":
        pid = os.fork()
        if pid == 0:
            try:
                print(json.dumps({"child": json.loads(child())}), flush=True)
            finally:
                os._exit(0)
        os.waitpid(pid, 0)
    else:
        import multiprocessing
        ctx = multiprocessing.get_context("fork")
        if how == "pool":
            with ctx.Pool(2) as pool:
                for result in pool.map_async(child, range(3)).get(60):
                    print(json.dumps({"child": json.loads(result)}), flush=True)
        else:
            queue = ctx.Queue()
            p = ctx.Process(target=lambda: queue.put(child()))
            p.start()
            print(json.dumps({"child": json.loads(queue.get(timeout=60))}), flush=True)
            p.join()

    async def after():
        out = {"fresh": await fresh()}
        if ws_url:
            live = MADE["live"]
            await outcome(lambda: live.push_audio(b"parent"))
            out["live_finish"] = await outcome(lambda: live.finish())
            out["live_end"] = await outcome(lambda: live.events().__anext__())
        return out
    print(json.dumps({"after": asyncio.run(after())}), flush=True)
""")

FRESH = {
    "parse": {"a": 1},
    "stt": "Transcript",
    "tts": "AudioOutput",
    "event": "Event",
    "capabilities": "Capabilities",
}


# The ordinary error of a call to a port where nothing listens.
REFUSED = "RuntimeError: transport error: openai POST: Failed to connect to 127.0.0.1 port "


@pytest.fixture
async def live():
    service = await FakeLive(tls=False).start()
    yield service
    await service.stop()


def names_fork(text):
    return isinstance(text, str) and text.startswith("RuntimeError: ") and "os.fork()" in text


def package_dir():
    import velto_agents

    return os.path.dirname(os.path.dirname(velto_agents.__file__))


async def run_script(script, *args, timeout=90):
    """Runs `script` in an interpreter of its own with `args`; the JSON lines
    it printed, once it ended with status 0 within `timeout` seconds."""
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-c", script, *args,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    try:
        out, err = await asyncio.wait_for(proc.communicate(), timeout)
    except asyncio.TimeoutError:
        proc.kill()
        out, err = await proc.communicate()
        pytest.fail(f"timed out; output so far: {out.decode()[-2000:]} {err.decode()[-2000:]}")
    assert proc.returncode == 0, err.decode()[-3000:]
    return [json.loads(line) for line in out.decode().splitlines()]


@pytest.mark.parametrize("how, busy", [
    ("fork", 0), ("fork", 3), ("pool", 0), ("pool", 3), ("process", 3),
])
async def test_child_made_by_fork_after_use(testext, live, how, busy):
    lines = await run_script(SCRIPT, package_dir(), os.path.dirname(testext.__file__), how,
                             str(busy), live.url())
    parent = next(r["parent"] for r in lines if "parent" in r)
    children = [r["child"] for r in lines if "child" in r]
    after = next(r["after"] for r in lines if "after" in r)
    assert len(children) == (3 if how == "pool" else 1), out.decode()

    for fresh in [parent, after["fresh"]] + [c["fresh"] for c in children]:
        assert {k: fresh[k] for k in FRESH} == FRESH
        assert fresh["remote"].startswith(REFUSED), fresh
    for child in children:
        made = child["made_before"]
        # What the parent made works in the child, or fails at once naming fork.
        assert made["remote"].startswith(REFUSED), made
        assert made["parser"] == [1]
        for call in ("stream_push", "stream_finish", "stream_step", "stream_capabilities"):
            assert names_fork(made[call]), made
        assert names_fork(made["voice_step"]) and names_fork(made["voice_close"]), made
        assert names_fork(made["live_push"]), made
        assert names_fork(made["live_step"]), made
        assert names_fork(made["live_finish"]), made
    # The parent's live session is untouched by its children.
    assert after["live_finish"] is None and after["live_end"].startswith("StopAsyncIteration"), after
    assert live.seen[0].audio == [b"parent"]


# A mock session whose lock another thread of the parent may hold at the
# fork: the main thread calls the session in a loop (`parent_call`) while a
# second thread forks, again and again; each child calls the inherited session
# once (`child_call`) and prints what the call gave. A child that waits is
# ended by its alarm; the first such child is reported as hung and ends the
# forks.
MOCK_SCRIPT = textwrap.dedent("""
    import asyncio, json, os, signal, sys, threading
    sys.path.insert(0, sys.argv[1])
    from velto_agents._native import stt, tts, voice
    kind, parent_call, child_call, forks = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])

    async def open_session():
        if kind == "stt":
            return await stt.mock_speech_to_text(text="hi").open_stream()
        if kind == "realtime":
            return await tts.mock_tts().open_realtime()
        return await tts.mock_tts().synthesize_stream(tts.tts_request("hi", tts.voice_library("alloy")))

    CALLS = {
        "capabilities": lambda s: s.capabilities(),
        "push_audio": lambda s: s.push_audio(b"ab"),
        "push_text": lambda s: s.push_text("x"),
        "commit_input": lambda s: s.commit_input(),
        "interrupt": lambda s: s.interrupt(),
        "finish": lambda s: s.finish(),
        "close": lambda s: s.close(),
        "step": lambda s: s.events().__anext__(),
        "voice_open": lambda s: voice.VoiceSession.open(s, voice.VoiceMode.live()),
    }

    async def outcome(session):
        try:
            value = CALLS[child_call](session)
            if asyncio.isfuture(value):
                value = await value
        except Exception as e:
            return f"{type(e).__name__}: {e}"
        return type(value).__name__

    def child(session):
        signal.alarm(10)
        os.write(1, (json.dumps(asyncio.run(outcome(session))) + "\\n").encode())
        os._exit(0)

    async def main():
        session = await open_session()
        done = threading.Event()

        def forker():
            try:
                for _ in range(forks):
                    pid = os.fork()
                    if pid == 0:
                        child(session)
                    _, status = os.waitpid(pid, 0)
                    if status != 0:
                        print(json.dumps(f"hung (wait status {status})"), flush=True)
                        break
            finally:
                done.set()

        thread = threading.Thread(target=forker)
        thread.start()
        while not done.is_set():
            value = CALLS[parent_call](session)
            if asyncio.isfuture(value):
                await value
        thread.join()

    asyncio.run(main())
""")

# (session kind, the parent's call in its loop, the child's call)
MOCK_CASES = [
    ("stt", "capabilities", "capabilities"),
    ("stt", "push_audio", "push_audio"),
    ("stt", "capabilities", "finish"),
    ("stt", "push_audio", "close"),
    ("stt", "capabilities", "step"),
    ("stt", "capabilities", "voice_open"),
    ("realtime", "push_text", "push_text"),
    ("realtime", "push_text", "push_audio"),
    ("realtime", "push_text", "commit_input"),
    ("realtime", "push_text", "interrupt"),
    ("realtime", "push_text", "close"),
    ("realtime", "push_text", "step"),
    ("synthesis", "close", "close"),
    ("synthesis", "close", "step"),
]
FORKS = 64


@pytest.mark.parametrize("kind, parent_call, child_call", MOCK_CASES,
                         ids=["-".join(case) for case in MOCK_CASES])
async def test_mock_session_in_child_fails_naming_fork(kind, parent_call, child_call):
    lines = await run_script(MOCK_SCRIPT, package_dir(), kind, parent_call, child_call, str(FORKS),
                             timeout=120)
    # Every child's call ended, and with the error of any session of the parent's.
    assert lines == [FORKED] * FORKS, (len(lines), [line for line in lines if line != FORKED][-5:])
