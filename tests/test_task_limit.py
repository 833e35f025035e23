"""A process whose tasks are bounded (a pids cgroup, as a container's pids
limit makes, or RLIMIT_NPROC for a user that is not root) and that has room
for only a few more, while a burst of 300 slow key reads (every read call
takes 60 to 200 ms: tests/support/hung_files.c, preloaded) goes on: the
threads for file reads leave a reserve of tasks for the rest of the process.
Meanwhile HTTP calls whose host needs a lookup (names that the name server
answers late) succeed as they do without the burst, and the application's own
`threading.Thread(...).start()` works; every read of the burst still ends
with its ordinary outcome (a transport error: its calls go to a port where
nothing listens). Six lookups at once with so little room: those that find
no thread wait for the pool's threads, and succeed too.

With room for only one to five more tasks, once the threads of the first
call have ended, a call that cannot go on without a thread of its own (an
HTTP call or a Deepgram live open whose name needs a lookup, a call whose
`file:` key is a pipe) still gets it and ends as it does with room enough:
the reserve is kept from the threads that only add pace; and the
application's own thread still starts while slow reads go on. A process
moved to a tighter cgroup after its first calls (as process managers and
job schedulers do) leaves room in the cgroup it is in now.

Each case runs a program of its own inside a private network namespace
(tests/support/netns.py), in a pids cgroup made for it (skipped where none
can be made) or, for RLIMIT_NPROC, as the user nobody."""

import json
import os
import shutil
import signal
import tempfile
import textwrap
import time
import uuid

import pytest
from support import netns

pytestmark = pytest.mark.usefixtures("namespaces")

NOBODY = 65534
# The tasks the program may still start once its limit is set.
ROOM = 6
BURST = 300
# The names of the program's calls: each call looks its own name up, and the
# name server answers each after LATE seconds, so that the lookups of a round
# of calls overlap (those that find no thread wait for one).
LATE = 0.3
NAMES = {phase: [f"{phase}{i}.tasks.test" for i in range(ROOM)] for phase in ("alone", "limited", "during")}

HELPERS = """
    import asyncio, json, os, resource, sys, threading, time

    cfg = json.loads(sys.argv[1])

    def move_to(cgroup):
        # The process, all its threads, goes to `cgroup`, whose limits count from then on.
        with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))
        cfg["cgroup"] = cgroup

    if cfg["cgroup"]:
        move_to(cfg["cgroup"])
    sys.path.insert(0, cfg["testext"])
    import _velto_testext as testext
    from velto_agents._native import stt, tts

    AUDIO = b"ID3-fake-audio"

    async def serve(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\\r\\n\\r\\n")
                length = 0
                for line in head.split(b"\\r\\n"):
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                await reader.readexactly(length)
                writer.write(b"HTTP/1.1 200 OK\\r\\nContent-Type: audio/mpeg\\r\\nContent-Length: "
                             + str(len(AUDIO)).encode() + b"\\r\\n\\r\\n" + AUDIO)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()

    def request():
        return tts.tts_request("hi", tts.voice_library("alloy"))

    def describe(error):
        return f"{type(error).__name__}: {error}"

    async def calls(port, names):
        # One call for each name, all at once: "ok" when it gave the audio.
        async def one(name):
            backend = testext.tts_backend_at("openai", f"http://{name}:{port}/v1/", "sk-test")
            try:
                out = await asyncio.wait_for(backend.synthesize(request()), 30)
            except asyncio.TimeoutError:
                return "hung"
            except Exception as e:
                return describe(e)
            return "ok" if bytes(out.container_bytes()) == AUDIO else "other audio"
        return await asyncio.gather(*(one(n) for n in names))

    async def slow_burst(nowhere, count):
        # `count` calls whose key file reads slowly, to a port where nothing listens.
        backend = testext.tts_backend_at("openai", f"http://127.0.0.1:{nowhere}/v1/", "file:" + cfg["slow"])
        return [asyncio.ensure_future(backend.synthesize(request())) for _ in range(count)]

    async def burst_ends(burst):
        done, pending = await asyncio.wait(burst, timeout=240)
        return {"burst pending": len(pending),
                "burst outcomes": sorted({describe(t.exception())[:60] if t.exception() else "result"
                                          for t in done})}

    def thread_start():
        try:
            t = threading.Thread(target=lambda: None)
            t.start()
            t.join()
            return "started"
        except RuntimeError as e:
            return describe(e)

    def tasks():
        return len(os.listdir("/proc/self/task"))

    def user_tasks(uid):
        n = 0
        for pid in os.listdir("/proc"):
            try:
                with open(f"/proc/{pid}/status") as f:
                    fields = dict(line.split(":", 1) for line in f if ":" in line)
                if int(fields["Uid"].split()[0]) == uid:
                    n += int(fields["Threads"])
            except (OSError, ValueError, KeyError):
                pass
        return n

    async def servers():
        # A server that gives the audio, and a port where nothing listens.
        server = await asyncio.start_server(serve, "127.0.0.1", 0)
        refused = await asyncio.start_server(serve, "127.0.0.1", 0)
        nowhere = refused.sockets[0].getsockname()[1]
        refused.close()
        await refused.wait_closed()
        return server, server.sockets[0].getsockname()[1], nowhere

    def limit_tasks(room):
        # Leaves room for `room` more tasks, from those there are now.
        if cfg["cgroup"]:
            with open(os.path.join(cfg["cgroup"], "pids.current")) as f:
                now = int(f.read())
            with open(os.path.join(cfg["cgroup"], "pids.max"), "w") as f:
                f.write(str(now + room))
            return
        # Our tasks become nobody's with the switch.
        most = user_tasks(cfg["nobody"]) + tasks() + room
        resource.setrlimit(resource.RLIMIT_NPROC, (most, most))
        os.setgroups([])
        os.setresgid(cfg["nobody"], cfg["nobody"], cfg["nobody"])
        os.setresuid(cfg["nobody"], cfg["nobody"], cfg["nobody"])

"""

PROGRAM = HELPERS + """
    async def main():
        server, port, nowhere = await servers()
        report = {"alone": await calls(port, cfg["names"]["alone"])}
        await asyncio.sleep(2.5)  # the lookup threads, idle, have ended
        limit_tasks(cfg["room"])
        report["limited"] = await calls(port, cfg["names"]["limited"])
        report["limited thread"] = thread_start()
        await asyncio.sleep(2.5)  # the burst's lookups need threads of their own

        start = time.monotonic()
        burst = await slow_burst(nowhere, cfg["burst"])
        await asyncio.sleep(0.5)  # the burst's threads are under way
        report["during thread"] = thread_start()
        report["during"] = await calls(port, cfg["names"]["during"])
        report["during ended"] = sum(t.done() for t in burst)
        report.update(await burst_ends(burst))
        report["burst seconds"] = round(time.monotonic() - start, 2)
        server.close()
        print(json.dumps(report), flush=True)

    asyncio.run(main())
    os._exit(0)
"""


# One call that cannot go on without a thread of its own (a lookup, a
# blocking read of a pipe), made once the process has room for only a few
# more tasks and no such thread is left from its first call; or, with as
# little room, the application's own thread started while a burst of slow
# reads goes on.
ROOM_PROGRAM = HELPERS + """
    async def feed(fifo, call):
        # The pipe's line, once its reader has opened it: from the loop, on no
        # thread of ours.
        while not call.done():
            try:
                fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                await asyncio.sleep(0.01)  # no reader yet
                continue
            os.write(fd, b"fifo-key\\n")
            os.close(fd)
            return

    async def one(kind, port, nowhere):
        if kind == "http":
            # One after the other: each needs a lookup.
            return [(await calls(port, [name]))[0] for name in cfg["names"]["limited"][:2]]
        if kind == "deepgram live":
            try:
                await asyncio.wait_for(stt.stt_deepgram("k").open_stream(), 30)
                return "opened"
            except asyncio.TimeoutError:
                return "hung"
            except Exception as e:
                return describe(e)
        if kind == "pipe key":
            backend = testext.tts_backend_at("openai", f"http://127.0.0.1:{port}/v1/", "file:" + cfg["fifo"])
            call = asyncio.ensure_future(backend.synthesize(request()))
            feeding = asyncio.ensure_future(feed(cfg["fifo"], call))
            try:
                out = await asyncio.wait_for(call, 30)
                return "ok" if bytes(out.container_bytes()) == AUDIO else "other audio"
            except asyncio.TimeoutError:
                return "hung"
            except Exception as e:
                return describe(e)
            finally:
                feeding.cancel()
        assert kind == "thread during burst", kind
        burst = await slow_burst(nowhere, cfg["burst"])
        await asyncio.sleep(0.5)  # the burst's threads are under way
        outcome = {"thread": thread_start(), "ended before": sum(t.done() for t in burst)}
        outcome.update(await burst_ends(burst))
        return outcome

    async def main():
        server, port, nowhere = await servers()
        report = {"alone": await calls(port, cfg["names"]["alone"][:1])}
        await asyncio.sleep(2.5)  # the lookup thread, idle, has ended
        limit_tasks(cfg["room"])
        report["limited"] = await one(cfg["kind"], port, nowhere)
        server.close()
        print(json.dumps(report), flush=True)

    asyncio.run(main())
    os._exit(0)
"""

# A process moved to a tighter pids cgroup after its first calls (by a
# process manager, a job scheduler): a burst of slow reads then leaves room
# in the cgroup it is in now.
MOVED_PROGRAM = HELPERS + """
    async def main():
        server, port, nowhere = await servers()
        report = {"alone": await calls(port, cfg["names"]["alone"])}
        await asyncio.sleep(2.5)  # the lookup threads, idle, have ended
        move_to(cfg["moved"])
        limit_tasks(cfg["room"])
        burst = await slow_burst(nowhere, cfg["burst"])
        await asyncio.sleep(0.5)  # the burst's threads are under way
        report["during thread"] = thread_start()
        report["during"] = await calls(port, cfg["names"]["during"])
        report["during ended"] = sum(t.done() for t in burst)
        report.update(await burst_ends(burst))
        server.close()
        print(json.dumps(report), flush=True)

    asyncio.run(main())
    os._exit(0)
"""


def pids_hierarchy():
    """The folder of a cgroup hierarchy where a pids cgroup can be made: the
    v1 pids hierarchy's mount, else the v2 hierarchy's when its root hands
    its children the pids controller; None when there is neither."""
    v1 = v2 = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if "-" not in fields:
                continue
            after = fields[fields.index("-") + 1:]
            if len(after) < 3 or fields[3] != "/":
                continue
            if after[0] == "cgroup" and "pids" in after[2].split(","):
                v1 = v1 or fields[4]
            elif after[0] == "cgroup2":
                try:
                    with open(os.path.join(fields[4], "cgroup.subtree_control")) as control:
                        if "pids" in control.read().split():
                            v2 = v2 or fields[4]
                except OSError:
                    pass
    return v1 or v2


@pytest.fixture
def pids_cgroups():
    """Makes new pids cgroups with no limit yet (one each call); removed
    afterwards, with any process of the test's still in them ended."""
    hierarchy = pids_hierarchy()
    if hierarchy is None:
        pytest.skip("no pids cgroup hierarchy is mounted with its root here")
    made = []

    def make():
        path = os.path.join(hierarchy, f"velto-task-limit-{uuid.uuid4().hex[:12]}")
        try:
            os.mkdir(path)
        except OSError as e:
            pytest.skip(f"no pids cgroup can be made here: {e}")
        made.append(path)
        if not os.path.exists(os.path.join(path, "pids.max")):
            pytest.skip("a new cgroup here has no pids limit")
        return path

    yield make
    for path in made:
        remove_cgroup(path)


def remove_cgroup(path):
    for _ in range(100):
        try:
            with open(os.path.join(path, "cgroup.procs")) as f:
                left = [int(p) for p in f.read().split()]
            for pid in left:
                os.kill(pid, signal.SIGKILL)
            os.rmdir(path)
            return
        except (ProcessLookupError, OSError):
            time.sleep(0.1)
    os.rmdir(path)


@pytest.fixture
def pids_cgroup(pids_cgroups):
    """A new pids cgroup with no limit yet."""
    return pids_cgroups()


@pytest.fixture
def slow_key():
    """A key file whose every read call takes 60 to 200 ms, which the user
    nobody can read too."""
    folder = tempfile.mkdtemp(prefix="velto-task-limit-")
    try:
        os.chmod(folder, 0o755)
        os.mkdir(os.path.join(folder, "slow-reads"), 0o755)
        key = os.path.join(folder, "slow-reads", "key.txt")
        with open(key, "w") as f:
            f.write("slow-key\n")
        os.chmod(key, 0o644)
        yield key
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def pipe_key(slow_key):
    """A pipe (FIFO) for a key, which the user nobody can read too, beside
    the slow key's folder."""
    fifo = os.path.join(os.path.dirname(os.path.dirname(slow_key)), "key.fifo")
    os.mkfifo(fifo)
    os.chmod(fifo, 0o666)
    return fifo


def run_program(program, testext, shim, slow, cgroup, **settings):
    dns = {"names": {name: ["127.0.0.1", LATE] for names in NAMES.values() for name in names}}
    dns["names"]["api.deepgram.com"] = ["127.0.0.1", LATE]
    cfg = {"cgroup": cgroup, "testext": os.path.dirname(testext.__file__), "slow": slow, "burst": BURST,
           "room": ROOM, "names": NAMES, "nobody": NOBODY, **settings}
    preload = " ".join(filter(None, [shim, os.environ.get("LD_PRELOAD")]))
    env = dict(os.environ, LD_PRELOAD=preload, VELTO_RUNTIME_WORKERS="8")
    done = netns.run(textwrap.dedent(program), [json.dumps(cfg)], dns=dns, timeout=300, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_limited(testext, shim, slow, cgroup):
    return run_program(PROGRAM, testext, shim, slow, cgroup)


def check(report):
    ok = ["ok"] * ROOM
    outcomes = {key: report[key] for key in ("alone", "limited", "limited thread", "during thread", "during")}
    # What is measured "during" is measured while the burst goes on: it has not ended.
    assert report["during ended"] < BURST, report
    assert outcomes == {"alone": ok, "limited": ok, "limited thread": "started", "during thread": "started",
                        "during": ok}, report
    assert report["burst pending"] == 0, report
    assert report["burst outcomes"] and all(o.startswith("RuntimeError: transport error")
                                            for o in report["burst outcomes"]), report


def test_a_burst_of_slow_reads_leaves_tasks_under_a_pids_cgroup(testext, hung_files_shim, slow_key, pids_cgroup):
    check(run_limited(testext, hung_files_shim, slow_key, pids_cgroup))


def test_a_burst_of_slow_reads_leaves_tasks_under_rlimit_nproc(testext, hung_files_shim, slow_key):
    if os.geteuid() != 0:
        pytest.skip("needs root to become the user nobody")
    check(run_limited(testext, hung_files_shim, slow_key, None))


# What each kind of call gives with room enough (as it gave before any
# reserve of tasks was kept): the lookups and the pipe's read start their
# threads whenever the limit has room for one. The Deepgram open's name
# resolves to 127.0.0.1, where nothing listens on its port.
ORDINARY = {
    "http": ["ok", "ok"],
    "deepgram live": "RuntimeError: transport error: ws connect: Connection refused",
    "pipe key": "ok",
}
# A smaller burst than above: with so little room the pool for file reads
# keeps to its base threads.
SMALL_BURST = 100


@pytest.mark.parametrize("limit, room", [("pids cgroup", room) for room in (1, 2, 3, 4, 5)]
                         + [("RLIMIT_NPROC", room) for room in (1, 4)])
@pytest.mark.parametrize("kind", ["http", "deepgram live", "pipe key", "thread during burst"])
def test_with_room_for_a_few_tasks_calls_get_the_threads_they_need(request, testext, hung_files_shim, slow_key,
                                                                    pipe_key, kind, limit, room):
    if limit == "pids cgroup":
        cgroup = request.getfixturevalue("pids_cgroup")
    elif os.geteuid() != 0:
        pytest.skip("needs root to become the user nobody")
    else:
        cgroup = None
    report = run_program(ROOM_PROGRAM, testext, hung_files_shim, slow_key, cgroup, kind=kind, room=room,
                         fifo=pipe_key, burst=SMALL_BURST)
    assert report["alone"] == ["ok"], report
    if kind in ORDINARY:
        assert report["limited"] == ORDINARY[kind], report
        return
    outcome = report["limited"]
    # Measured while the burst goes on: it has not ended.
    assert outcome["ended before"] < SMALL_BURST, report
    assert outcome["thread"] == "started", report
    assert outcome["burst pending"] == 0, report
    assert outcome["burst outcomes"] and all(o.startswith("RuntimeError: transport error")
                                             for o in outcome["burst outcomes"]), report


def test_a_process_moved_to_a_tighter_cgroup_leaves_tasks_there(testext, hung_files_shim, slow_key, pids_cgroups):
    first, moved = pids_cgroups(), pids_cgroups()
    report = run_program(MOVED_PROGRAM, testext, hung_files_shim, slow_key, first, moved=moved)
    ok = ["ok"] * ROOM
    assert report["during ended"] < BURST, report
    assert {key: report[key] for key in ("alone", "during thread", "during")} == {
        "alone": ok, "during thread": "started", "during": ok}, report
    assert report["burst pending"] == 0, report
    assert report["burst outcomes"] and all(o.startswith("RuntimeError: transport error")
                                            for o in report["burst outcomes"]), report
