"""Children made by fork while the parent looks names up: each child's own
HTTP call and wss open end by themselves.

A fork while one of the parent's threads is inside the system's resolver
must leave the child's lookups working: the child's lookups (of names in its
/etc/hosts, on a lookup pool of its own) may need no lock that a thread of
the parent held at the fork. Each case runs in a private network namespace
(tests/support/netns.py) whose host has many addresses of its own: the
parent keeps threads connecting in a loop (HTTP calls of four names and wss
opens, each to a refused port, so that every HTTP call looks its name up
again), and in one case many lookups of a name that never answers going
besides, and forks every few milliseconds; each child makes one HTTP call
and one wss open under an alarm, and the parent ends any child still
running after a generous time. (With lookups that weigh the host's own
address families, one to a few of the 120 children hung in each run.)"""

import json
import textwrap

import pytest
from support import netns

CHILDREN = 120
HOSTS = "127.0.0.1 api.deepgram.com api.assemblyai.com api.openai.com api.elevenlabs.io\n"
# The host's own addresses: many, as on a host with several interfaces, so
# that a look at them (which the resolver makes under a lock when asked to
# weigh the host's own address families) takes a while.
HOST_ADDRESSES = ["10.9.%d.1/24" % i for i in range(32)] + ["fd00:9:%x::1/64" % i for i in range(32)]


pytestmark = pytest.mark.usefixtures("namespaces")


PROGRAM = """
    import asyncio, json, os, signal, sys, threading, time
    from velto_agents._native import stt, tts
    mode, children = sys.argv[1], int(sys.argv[2])
    REFUSED_HTTP = "Couldn't connect to server"
    REFUSED_WSS = "transport error: ws connect: Connection refused"
    stop = threading.Event()

    async def http_call(backend):
        try:
            await backend.transcribe(stt.audio_bytes(b"ID3-audio", "mp3"))
            return "ok"
        except RuntimeError as error:
            return str(error)

    async def wss_open(backend):
        try:
            await backend.open_stream()
            return "ok"
        except RuntimeError as error:
            return str(error)

    def connect_in_a_loop():
        # HTTP calls of several names (each refused, so that the next call
        # looks its name up again) and wss opens.
        async def main():
            deepgram, openai = stt.stt_deepgram("k"), tts.tts_openai("k")
            assemblyai, elevenlabs = stt.stt_assemblyai("k"), tts.tts_elevenlabs("k")
            request = tts.tts_request("hi", tts.voice_library("alloy"))
            calls = [lambda: deepgram.transcribe(stt.audio_bytes(b"ID3-audio", "mp3")),
                     lambda: assemblyai.transcribe(stt.audio_bytes(b"ID3-audio", "mp3")),
                     lambda: openai.synthesize(request), lambda: elevenlabs.synthesize(request),
                     deepgram.open_stream]
            async def call(c):
                try:
                    await c()
                except Exception:
                    pass
            while not stop.is_set():
                await asyncio.gather(*(call(c) for c in calls for _ in range(4)))
        asyncio.run(main())

    def stuck_lookups():
        # streaming.assemblyai.com is never answered: 64 opens at a time, given
        # up after a while, again and again.
        async def main():
            backend = stt.stt_assemblyai("k")
            while not stop.is_set():
                await asyncio.gather(*(asyncio.wait_for(backend.open_stream(), 0.2) for _ in range(64)),
                                     return_exceptions=True)
        asyncio.run(main())

    workers = [connect_in_a_loop] * 4 + ([stuck_lookups] if mode == "stuck_lookups" else [])
    threads = [threading.Thread(target=w, daemon=True) for w in workers]
    for t in threads:
        t.start()
    time.sleep(0.5)

    def child():
        signal.alarm(10)
        async def main():
            backend = stt.stt_deepgram("k")
            return [await http_call(backend), await wss_open(backend)]
        outcomes = asyncio.run(main())
        os._exit(0 if outcomes == [REFUSED_HTTP, REFUSED_WSS] or
                 (REFUSED_HTTP in outcomes[0] and outcomes[1] == REFUSED_WSS) else 3)

    running, ended = {}, {"ok": 0, "wrong": 0, "hung": 0}
    def reap(wait_all):
        deadline = time.monotonic() + 30
        while running:
            for pid, started in list(running.items()):
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    del running[pid]
                    if os.WIFEXITED(status):
                        ended["ok" if os.WEXITSTATUS(status) == 0 else "wrong"] += 1
                    else:
                        ended["hung"] += 1  # ended by its alarm
                elif time.monotonic() - started > 15:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    del running[pid]
                    ended["hung"] += 1
            if not wait_all or time.monotonic() > deadline:
                return
            time.sleep(0.01)

    for _ in range(children):
        pid = os.fork()
        if pid == 0:
            child()
        running[pid] = time.monotonic()
        reap(False)
        time.sleep(0.002)
    reap(True)
    stop.set()
    print(json.dumps(ended))
    sys.stdout.flush()
    os._exit(0)
"""


@pytest.mark.parametrize("mode", ["connecting", "stuck_lookups"])
def test_children_forked_while_the_parent_looks_names_up_make_their_own_calls(mode):
    done = netns.run(textwrap.dedent(PROGRAM), [mode, str(CHILDREN)],
                     dns={"silent": ["streaming.assemblyai.com"]},
                     hosts=HOSTS, resolv_options="options timeout:1 attempts:1\n",
                     host_addresses=HOST_ADDRESSES, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    ended = json.loads(done.stdout.strip().splitlines()[-1])
    assert ended == {"ok": CHILDREN, "wrong": 0, "hung": 0}, ended
