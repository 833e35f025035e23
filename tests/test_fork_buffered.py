"""Items that a session had already buffered when the process forked stay
the parent's. A live session, a realtime session or a synthesis stream is
opened and stepped once in the parent; its service sends several more items,
and the fork comes only once they are all in the client (the service saw its
close frame answered, or the body ended). In the child, the first step of the
iterator already fails naming fork, and so does the next; the parent then
reads every remaining item. Each case runs in a process of its own, round
after round, with a fresh session each round; the child has an alarm of its
own, so that a hung child never outlives the case."""

import asyncio
import json
import os
import sys
import textwrap

import pytest

from live.fakes import FakeLive
from realtime.backends import CONVAI, GEMINI, OPENAI
from realtime.fakes import FakeRealtime
from tts.fakes import FakeService, Reply

ROUNDS = 10
# The items the service sends for each session; the parent reads the first
# before the fork, the rest are buffered in the client at the fork.
TOKENS = [f"r{i}" for i in range(4)]

FORKED = ("RuntimeError: this object was opened before os.fork(): it belongs to the parent process "
          "and cannot be used in the child")

SCRIPT = textwrap.dedent("""
    import asyncio, json, os, signal, sys
    sys.path.insert(0, sys.argv[1])
    sys.path.insert(0, sys.argv[2])
    import _velto_testext as testext
    from velto_agents._native import tts
    family, backend, url, voice, ca, rounds = sys.argv[3:9]
    ca = ca or None

    def describe(item):
        name = type(item).__name__
        if name == "AudioChunk":
            return item.bytes().decode()
        if name == "RealtimeEvent":
            if item.kind == "audio_out":
                return bytes(item.to_dict()["chunk"]["bytes"]).decode()
            return item.kind
        return item.to_dict()["text"]

    async def step(it):
        # What one step gives: "item: ..." or the error it raised (when
        # called or when awaited).
        try:
            return "item: " + describe(await asyncio.wait_for(it.__anext__(), 10))
        except Exception as e:
            return f"{type(e).__name__}: {e}"

    async def open_and_step():
        if family == "live":
            session = await testext.live_open_stream(backend, {"ws_url": url, "api_key": "k"}, {})
        elif family == "realtime":
            session = await testext.tts_backend_at(backend, url, "k", ca).open_realtime()
        else:
            request = tts.tts_request("Hello", tts.voice_library(voice))
            session = await testext.tts_backend_at(backend, url, "k", ca).synthesize_stream(request)
        it = session.events()
        return session, it, describe(await asyncio.wait_for(it.__anext__(), 20))

    async def rest(it):
        # Every remaining item; whether the first was there at once.
        items = []
        step = it.__anext__()
        at_once = step.done()
        while True:
            try:
                items.append(describe(await asyncio.wait_for(step, 20)))
            except StopAsyncIteration:
                return at_once, items
            except Exception as e:
                items.append(f"{type(e).__name__}: {e}")
            if len(items) > 50:
                return at_once, items
            step = it.__anext__()

    async def close(session):
        await session.close()

    def child(it):
        signal.alarm(20)  # a hung child ends
        async def main():
            return [await step(it), await step(it)]
        return asyncio.run(main())

    if family == "live" and ca:
        testext.ws_add_test_ca(ca)
    loop = asyncio.new_event_loop()
    for n in range(int(rounds)):
        session, it, first = loop.run_until_complete(open_and_step())
        print(json.dumps({"ready": n}), flush=True)
        if sys.stdin.readline().strip() != "fork":
            sys.exit(3)
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(r)
                os.write(w, json.dumps(child(it)).encode())
            finally:
                os._exit(0)
        os.close(w)
        with os.fdopen(r, "rb") as f:
            got = f.read()
        _, status = os.waitpid(pid, 0)
        at_once, after = loop.run_until_complete(rest(it))
        loop.run_until_complete(close(session))
        print(json.dumps({"round": n, "first": first, "child": json.loads(got) if got else None,
                          "status": status, "at_once": at_once, "after": after}), flush=True)
""")


# ---- the services: each sends TOKENS per session, and tells when all of
# ---- them are in the client

LIVE_EVENT = {
    "deepgram": ("/v1/listen", lambda t: json.dumps(
        {"type": "Results", "channel": {"alternatives": [{"transcript": t}]}, "start": 0, "duration": 1})),
    "assemblyai": ("/v3/ws", lambda t: json.dumps(
        {"type": "Turn", "turn_order": 1, "turn_is_formatted": True, "end_of_turn": False, "transcript": t})),
}


class OnFake:
    """A case whose service is one fake, started and stopped with it."""

    async def start(self):
        await self.fake.start()

    async def stop(self):
        await self.fake.stop()


class Live(OnFake):
    """Sends the results right after the handshake, then its close frame. The
    client answers that frame only once it has read every result before it,
    so a connection that has ended has all its results in the client."""

    def __init__(self, backend, tls):
        self.backend = backend
        self.fake = FakeLive(tls=tls)
        path, event = LIVE_EVENT[backend]
        self.fake.initial = [event(t) for t in TOKENS]
        self.fake.close_after_initial = True
        self.path = path
        self.expected = TOKENS

    def args(self):
        return self.fake.url(self.path), "", self.fake.ca_pem if self.fake.tls else ""

    async def buffered(self, n):
        while len(self.fake.seen) <= n:
            await asyncio.sleep(0.01)
        await self.fake.wait_ended(n)


REALTIME = {"openai_realtime": OPENAI, "gemini_live": GEMINI, "elevenlabs_agent": CONVAI}


class Realtime:
    """On each connection sends an audio event per token, then its close
    frame; the session ends with its one "done"."""

    def __init__(self, backend, tls):
        self.backend = REALTIME[backend]
        self.fake = FakeRealtime(tls=tls)
        self.expected = TOKENS + ["done"]
        self.served = []
        self._task = None

    async def start(self):
        await self.fake.start()
        self._task = asyncio.create_task(self._serve())

    async def _serve(self):
        while True:
            conn = await self.fake.next_conn(timeout=3600)
            for t in TOKENS:
                await conn.send(self.backend.audio_reply(t.encode()))
            await conn.ws.close()
            self.served.append(conn)

    async def stop(self):
        self._task.cancel()
        await self.fake.stop()

    def args(self):
        return self.fake.url(self.backend.path), "", self.fake.ca_pem or ""

    async def buffered(self, n):
        while len(self.served) <= n:
            await asyncio.sleep(0.01)
        await asyncio.wait_for(self.served[n].ended.wait(), 20)


VOICE = "21m00Tcm4TlvDq8ikWAM"
SYNTHESIS = {
    "openai": ("POST /v1/audio/speech", "alloy"),
    "elevenlabs": (f"POST /v1/text-to-speech/{VOICE}/stream", VOICE),
}


class Synthesis(OnFake):
    """Sends the body in pieces, a chunk each, and ends it. Nothing tells
    when the client has read a body's end: a short pause after it is sent
    lets it arrive (the parent's first step after the fork shows that it had)."""

    def __init__(self, backend, tls):
        self.fake = FakeService(tls=tls)
        route, self.voice = SYNTHESIS[backend]
        self.fake.script(route, Reply(pieces=[(0 if i == 0 else 0.02, t.encode()) for i, t in enumerate(TOKENS)]))
        self.expected = TOKENS

    def args(self):
        ca = self.fake.ca.cert_pem.bytes().decode() if self.fake.ca else ""
        return self.fake.url("/v1/"), self.voice, ca

    async def buffered(self, n):
        while len(self.fake.seen) <= n:
            await asyncio.sleep(0.01)
        await asyncio.wait_for(self.fake.finished.wait(), 20)
        self.fake.finished.clear()
        await asyncio.sleep(0.2)


FAMILIES = {"live": Live, "realtime": Realtime, "synthesis": Synthesis}
CASES = [
    ("live", "deepgram", False), ("live", "assemblyai", True),
    ("realtime", "openai_realtime", True), ("realtime", "gemini_live", False),
    ("realtime", "elevenlabs_agent", True),
    ("synthesis", "openai", False), ("synthesis", "elevenlabs", True),
]


@pytest.fixture
async def service(request):
    family, backend, tls = request.param
    s = FAMILIES[family](backend, tls)
    await s.start()
    yield family, backend, s
    await s.stop()


async def read_line(proc, timeout=30):
    line = await asyncio.wait_for(proc.stdout.readline(), timeout)
    assert line, "the script ended early"
    return json.loads(line)


@pytest.mark.parametrize("service", CASES, indirect=True,
                         ids=[f"{b}-{'wss' if tls else 'ws'}" for _, b, tls in CASES])
async def test_child_gets_no_buffered_item(testext, service):
    import velto_agents

    family, backend, svc = service
    url, voice, ca = svc.args()
    pkg_dir = os.path.dirname(os.path.dirname(velto_agents.__file__))
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-c", SCRIPT, pkg_dir, os.path.dirname(testext.__file__),
        family, backend, url, voice, ca, str(ROUNDS),
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    rounds = []
    try:
        for n in range(ROUNDS):
            assert await read_line(proc) == {"ready": n}
            await svc.buffered(n)
            proc.stdin.write(b"fork\n")
            await proc.stdin.drain()
            rounds.append(await read_line(proc))
        await asyncio.wait_for(proc.wait(), 30)
    except BaseException:
        if proc.returncode is None:
            proc.kill()
        out, err = await proc.communicate()
        print(rounds, out.decode()[-2000:], err.decode()[-3000:])
        raise
    assert proc.returncode == 0, (await proc.stderr.read()).decode()[-3000:]

    # The child's every step fails naming fork, buffered items included.
    children = [r["child"] for r in rounds]
    assert children == [[FORKED, FORKED]] * ROUNDS, children
    assert [r["status"] for r in rounds] == [0] * ROUNDS, rounds
    # The parent is untouched: it reads every item, the buffered ones at once.
    for r in rounds:
        assert r["at_once"], r
        assert "".join([r["first"]] + r["after"]) == "".join(svc.expected), r
