"""Name lookups of WebSocket connects and HTTP calls, as a user meets them
through the public API against a name server that answers late or never.

Each case runs a program of its own inside a private network namespace
(tests/support/netns.py) whose name server (tests/support/fake_dns.py)
answers the vendors' names after a delay or never; /etc/hosts names some of
them at once. Every connect ends at a refused port on 127.0.0.1 inside the
namespace: what is measured is how the lookups go.

- Bursts of wss opens end no later than asyncio's own connects to the same
  name in the same run, given a fair margin: lookups run side by side.
- Lookups that never answer, of calls and connects that are then cancelled,
  hold no other call: later HTTPS calls and wss connects to names that
  resolve at once end as soon as they did before.
- Calls of one name share one lookup: two hundred cancelled calls to a name
  that is never answered take one lookup thread, and calls of other names
  go on at once.
- A thousand concurrent HTTP calls run on a bounded number of threads.
- A child made by fork while the parent's lookups are stuck looks names up
  on threads of its own."""

import json
import re
import textwrap

import pytest
from support import netns

LATE = 0.05  # seconds the name server takes to answer the late names
# A lookup of a silent name gives up only after this long (one try).
RESOLV_OPTIONS = "options timeout:30 attempts:1\n"


pytestmark = pytest.mark.usefixtures("namespaces")


def same_error(a, b):
    """Whether two error texts match but for the times they name."""
    return re.sub(r"\d+ ms", "N ms", a) == re.sub(r"\d+ ms", "N ms", b)


def run(program, args, dns, hosts="", timeout=120):
    done = netns.run(textwrap.dedent(program), [str(a) for a in args], dns=dns, hosts=hosts,
                     resolv_options=RESOLV_OPTIONS, timeout=timeout)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


BURST = """
    import asyncio, json, sys, time
    from velto_agents._native import stt
    count, host = int(sys.argv[1]), "api.deepgram.com"

    async def ours():
        backend = stt.stt_deepgram("k")
        async def one():
            try:
                await backend.open_stream()
                return "opened"
            except RuntimeError as error:
                return str(error)
        start = time.monotonic()
        outcomes = await asyncio.gather(*(one() for _ in range(count)))
        return time.monotonic() - start, sorted(set(outcomes))

    async def theirs():
        async def one():
            try:
                await asyncio.open_connection(host, 443)
                return "opened"
            except OSError as error:
                return type(error).__name__
        start = time.monotonic()
        outcomes = await asyncio.gather(*(one() for _ in range(count)))
        return time.monotonic() - start, sorted(set(outcomes))

    async def main():
        rounds = {"ours": [], "theirs": []}
        for _ in range(2):
            for name, fn in (("theirs", theirs), ("ours", ours)):
                rounds[name].append(await fn())
        print(json.dumps(rounds))

    asyncio.run(main())
"""


@pytest.mark.parametrize("count", [100, 300])
def test_a_burst_of_wss_opens_looks_names_up_side_by_side(count):
    rounds = run(BURST, [count], dns={"names": {"api.deepgram.com": ["127.0.0.1", LATE]}})
    for name, expected in (("ours", "transport error: ws connect: Connection refused"),
                           ("theirs", "ConnectionRefusedError")):
        for _, outcomes in rounds[name]:
            assert outcomes == [expected], (name, outcomes)
    ours = min(t for t, _ in rounds["ours"])
    theirs = min(t for t, _ in rounds["theirs"])
    assert ours <= 1.5 * theirs + 0.5, rounds


# The programs' own helper: how long a call took and how it ended.
TIMED = """
    async def timed(call):
        start = time.monotonic()
        try:
            await call()
            outcome = "ok"
        except RuntimeError as error:
            outcome = str(error)
        return time.monotonic() - start, outcome
"""

HELD = """
    import asyncio, json, sys, time
    from velto_agents._native import stt, tts
    """ + TIMED + """
    stuck_kind, cancel_way, stuck_count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    deepgram = stt.stt_deepgram("k")  # api.deepgram.com: in the hosts file
    later = {
        "https": lambda: deepgram.transcribe(stt.audio_bytes(b"ID3-audio", "mp3")),
        "wss": lambda: deepgram.open_stream(),
    }
    # Names the name server never answers.
    stuck = {
        "https": lambda: tts.tts_openai("k").synthesize(tts.tts_request("hi", tts.voice_library("alloy"))),
        "wss": lambda: stt.stt_assemblyai("k").open_stream(),
    }[stuck_kind]

    async def cancelled_in_lookups():
        if cancel_way == "wait_for":
            async def one():
                try:
                    await asyncio.wait_for(stuck(), 0.3)
                    return "ended"
                except asyncio.TimeoutError:
                    return "cancelled"
            return await asyncio.gather(*(one() for _ in range(stuck_count)))
        tasks = [asyncio.ensure_future(stuck()) for _ in range(stuck_count)]
        await asyncio.sleep(0.3)
        for task in tasks:
            task.cancel()
        return ["cancelled" if isinstance(r, asyncio.CancelledError) else "ended"
                for r in await asyncio.gather(*tasks, return_exceptions=True)]

    async def main():
        before = {name: await timed(call) for name, call in later.items()}
        stuck_outcomes = await cancelled_in_lookups()
        after = {name: await timed(call) for name, call in later.items()}
        print(json.dumps({"before": before, "stuck": stuck_outcomes, "after": after}))

    asyncio.run(main())
"""


@pytest.mark.parametrize("stuck_kind, cancel_way, stuck_count", [
    ("https", "wait_for", 8),
    ("https", "cancel", 8),
    ("wss", "wait_for", 16),
    ("wss", "cancel", 16),
])
def test_cancelled_calls_in_a_lookup_that_never_ends_hold_no_other_call(stuck_kind, cancel_way, stuck_count):
    report = run(HELD, [stuck_kind, cancel_way, stuck_count],
                 dns={"silent": ["api.openai.com", "streaming.assemblyai.com"]},
                 hosts="127.0.0.1 api.deepgram.com\n", timeout=150)
    assert report["stuck"] == ["cancelled"] * stuck_count
    for name in ("https", "wss"):
        (before, outcome_before), (after, outcome_after) = report["before"][name], report["after"][name]
        assert same_error(outcome_after, outcome_before), report
        # A lookup that never answers gives up after 30 s; the calls that
        # follow wait for none of them.
        assert after <= 3 * before + 5, report


ONE_NAME = """
    import asyncio, json, sys, time
    from velto_agents._native import stt, tts
    """ + TIMED + """
    stuck_kind, count = sys.argv[1], int(sys.argv[2])
    deepgram = stt.stt_deepgram("k")  # api.deepgram.com: in the hosts file
    # One name the name server never answers, called `count` times at once.
    stuck = {
        "https": lambda: tts.tts_openai("k").synthesize(tts.tts_request("hi", tts.voice_library("alloy"))),
        "wss": lambda: stt.stt_assemblyai("k").open_stream(),
    }[stuck_kind]

    async def cancelled(call):
        try:
            await asyncio.wait_for(call(), 0.5)
            return "ended"
        except asyncio.TimeoutError:
            return "cancelled"

    async def bounded(call):
        return await asyncio.wait_for(call(), 20)

    async def main():
        stuck_outcomes = await asyncio.gather(*(cancelled(stuck) for _ in range(count)))
        # Neither name has been looked up yet in this process.
        after = {
            "wss": await timed(lambda: bounded(deepgram.open_stream)),
            "https": await timed(lambda: bounded(lambda: deepgram.transcribe(stt.audio_bytes(b"ID3-audio", "mp3")))),
        }
        print(json.dumps({"stuck": sorted(set(stuck_outcomes)), "after": after}))

    asyncio.run(main())
"""


@pytest.mark.parametrize("stuck_kind", ["https", "wss"])
def test_many_cancelled_calls_of_a_silent_name_hold_no_other_name(stuck_kind):
    report = run(ONE_NAME, [stuck_kind, 200], dns={"silent": ["api.openai.com", "streaming.assemblyai.com"]},
                 hosts="127.0.0.1 api.deepgram.com\n", timeout=150)
    assert report["stuck"] == ["cancelled"], report
    (wss_took, wss_outcome), (https_took, https_outcome) = report["after"]["wss"], report["after"]["https"]
    assert wss_outcome == "transport error: ws connect: Connection refused", report
    assert "Couldn't connect to server" in https_outcome, report
    # Their lookups start at once: the silent name's callers share one
    # lookup, on one thread. (Before, 200 of them filled every thread for
    # the resolver's timeout of 30 s, and these waited in line behind them.)
    # A few milliseconds on an idle machine; the bound leaves room for a busy one.
    assert wss_took < 3 and https_took < 3, report


THREADS = """
    import asyncio, json, os, sys, threading, time
    from velto_agents._native import stt
    count = int(sys.argv[1])

    def threads():
        return len(os.listdir("/proc/self/task"))

    async def main():
        backend = stt.stt_deepgram("k")
        await asyncio.sleep(0)
        before = threads()
        peak, done = [before], threading.Event()

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], threads())
                time.sleep(0.002)

        watcher = threading.Thread(target=watch)
        watcher.start()
        async def one():
            try:
                await backend.transcribe(stt.audio_bytes(b"ID3-audio", "mp3"))
                return "ok"
            except RuntimeError as error:
                return str(error)
        outcomes = await asyncio.gather(*(one() for _ in range(count)))
        done.set()
        watcher.join()
        print(json.dumps({"before": before, "peak": peak[0], "outcomes": sorted(set(outcomes))}))

    asyncio.run(main())
"""


def test_a_thousand_concurrent_http_calls_use_a_bounded_number_of_threads():
    # Answered late enough for every lookup of the burst to be under way at once.
    report = run(THREADS, [1000], dns={"names": {"api.deepgram.com": ["127.0.0.1", 0.3]}})
    assert report["outcomes"] and all("Couldn't connect to server" in o for o in report["outcomes"]), report
    # The runtime's own threads (workers, I/O threads, file reads) and at
    # most 64 for lookups come on top of what the process had.
    assert report["peak"] - report["before"] <= 150, report


FORKED = """
    import asyncio, json, os, sys, threading, time
    from velto_agents._native import stt
    """ + TIMED + """

    async def stuck_opens():
        # streaming.assemblyai.com: never answered; these lookups, more than
        # the parent's pool has threads, are under way when it forks.
        backend = stt.stt_assemblyai("k")
        await asyncio.gather(*(backend.open_stream() for _ in range(80)), return_exceptions=True)

    # Timed before the stuck lookups fill the parent's pool, behind which it
    # would wait in line.
    before = asyncio.run(timed(stt.stt_deepgram("k").open_stream))
    threading.Thread(target=asyncio.run, args=(stuck_opens(),), daemon=True).start()
    time.sleep(0.3)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        after = asyncio.run(timed(stt.stt_deepgram("k").open_stream))
        os.write(write, json.dumps(after).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        after = json.loads(pipe.read() or "null")
    os.waitpid(pid, 0)
    print(json.dumps({"before": before, "after": after}))
"""


def test_a_child_made_by_fork_during_stuck_lookups_looks_names_up_afresh():
    report = run(FORKED, [], dns={"silent": ["streaming.assemblyai.com"]},
                 hosts="127.0.0.1 api.deepgram.com\n", timeout=90)
    (before, outcome_before), (after, outcome_after) = report["before"], report["after"]
    assert outcome_after == outcome_before == "transport error: ws connect: Connection refused", report
    assert after <= 3 * before + 5, report
