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

PROGRAM = """
    import asyncio, json, os, resource, sys, threading, time

    cfg = json.loads(sys.argv[1])
    if cfg["cgroup"]:
        with open(os.path.join(cfg["cgroup"], "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))
    sys.path.insert(0, cfg["testext"])
    import _velto_testext as testext
    from velto_agents._native import tts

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

    async def main():
        server = await asyncio.start_server(serve, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        refused = await asyncio.start_server(serve, "127.0.0.1", 0)
        nowhere = refused.sockets[0].getsockname()[1]
        refused.close()
        await refused.wait_closed()
        report = {"alone": await calls(port, cfg["names"]["alone"])}
        await asyncio.sleep(2.5)  # the lookup threads, idle, have ended
        limit_tasks(cfg["room"])
        report["limited"] = await calls(port, cfg["names"]["limited"])
        report["limited thread"] = thread_start()
        await asyncio.sleep(2.5)  # the burst's lookups need threads of their own

        burst_backend = testext.tts_backend_at("openai", f"http://127.0.0.1:{nowhere}/v1/", "file:" + cfg["slow"])
        start = time.monotonic()
        burst = [asyncio.ensure_future(burst_backend.synthesize(request())) for _ in range(cfg["burst"])]
        await asyncio.sleep(0.5)  # the burst's threads are under way
        report["during thread"] = thread_start()
        report["during"] = await calls(port, cfg["names"]["during"])
        report["during ended"] = sum(t.done() for t in burst)
        done, pending = await asyncio.wait(burst, timeout=240)
        report["burst seconds"] = round(time.monotonic() - start, 2)
        report["burst pending"] = len(pending)
        report["burst outcomes"] = sorted({describe(t.exception())[:60] if t.exception() else "result"
                                           for t in done})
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
def pids_cgroup():
    """A new pids cgroup with no limit yet; removed afterwards, with any
    process of the test's still in it ended."""
    hierarchy = pids_hierarchy()
    if hierarchy is None:
        pytest.skip("no pids cgroup hierarchy is mounted with its root here")
    path = os.path.join(hierarchy, f"velto-task-limit-{uuid.uuid4().hex[:12]}")
    try:
        os.mkdir(path)
    except OSError as e:
        pytest.skip(f"no pids cgroup can be made here: {e}")
    if not os.path.exists(os.path.join(path, "pids.max")):
        os.rmdir(path)
        pytest.skip("a new cgroup here has no pids limit")
    yield path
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


def run_limited(testext, shim, slow, cgroup):
    dns = {"names": {name: ["127.0.0.1", LATE] for names in NAMES.values() for name in names}}
    cfg = {"cgroup": cgroup, "testext": os.path.dirname(testext.__file__), "slow": slow, "burst": BURST,
           "room": ROOM, "names": NAMES, "nobody": NOBODY}
    preload = " ".join(filter(None, [shim, os.environ.get("LD_PRELOAD")]))
    env = dict(os.environ, LD_PRELOAD=preload, VELTO_RUNTIME_WORKERS="8")
    done = netns.run(textwrap.dedent(PROGRAM), [json.dumps(cfg)], dns=dns, timeout=300, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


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
