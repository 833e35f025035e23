"""The HTTP client against servers that misbehave: endless bodies, stalled
and slow replies, zero limits, huge rate-limit waits; and what the client
sends or accepts at the edges (empty keys, odd variable names, members no
record reads, many clients in one process)."""

import asyncio
import json
import os
import sys
import textwrap
import threading
import time

import pytest

from .conftest import KEY, transcribe
from .fakes import Reply
from .test_transport import BACKENDS, call

DEEPGRAM = next(b for b in BACKENDS if b.name == "deepgram")
OPENAI = next(b for b in BACKENDS if b.name == "openai")
ASSEMBLYAI = next(b for b in BACKENDS if b.name == "assemblyai")

# Runs one call against a server whose body never ends, in a process whose
# address space is capped: the call must end with the body-bound error while
# the process lives on with its memory bounded. Prints the error and how far
# the process's peak memory grew during the call.
ENDLESS_CHILD = textwrap.dedent(
    """
    import asyncio, importlib, json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (1536 << 20, 1536 << 20))
    sys.path.insert(0, sys.argv[1])
    testext = importlib.import_module("_velto_testext")

    async def main():
        settings = json.loads(sys.argv[2])
        try:
            await testext.stt_transcribe("deepgram", settings, b"audio", {"format": "mp3"})
            return "no error"
        except RuntimeError as error:
            return str(error)

    # This process's own peak (ru_maxrss would count the peak of the process
    # it was forked from too).
    def peak_mib():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) // 1024

    before = peak_mib()
    text = asyncio.run(main())
    print(json.dumps({"error": text, "growth_mib": peak_mib() - before}))
    """
)


async def test_an_endless_body_ends_in_a_transport_error_with_memory_bounded(testext, plain_fake):
    plain_fake.script(DEEPGRAM.route, Reply(endless=True))
    settings = plain_fake.settings(DEEPGRAM.base, api_key=KEY, max_attempts=1)
    env = dict(os.environ, MALLOC_ARENA_MAX="2", VELTO_RUNTIME_WORKERS="2")
    child = await asyncio.create_subprocess_exec(
        sys.executable, "-c", ENDLESS_CHILD, os.environ["VELTO_TESTEXT_DIR"], json.dumps(settings),
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=env,
    )
    out, err = await asyncio.wait_for(child.communicate(), 120)
    assert child.returncode == 0, err.decode()
    result = json.loads(out)
    # The bound is 64 MiB: a client that keeps to it grows by about twice
    # that (a growing buffer and the one it moves out of, copies of the
    # body). One that keeps the whole body grows until the cap stops it, past
    # 512 MiB, far above the 256 MiB allowed here.
    assert result["growth_mib"] < 256, result
    assert result["error"] == "transport error: deepgram parse: response body larger than 67108864 bytes"
    await asyncio.wait_for(plain_fake.closed.wait(), 10)


async def test_the_read_timeout_restarts_after_every_read(testext, plain_fake):
    """A 3 s read limit: one 4.5 s pause fails, steady 2 s pauses (one byte
    at a time, far below any average-speed rule) do not."""
    plain_fake.script("POST /stalled/v1/listen", Reply(chunks=[(0, b"{"), (4.5, b"}")]))
    plain_fake.script("POST /steady/v1/listen", Reply(chunks=[(0, b"{")] + [(2.0, b" ")] * 2 + [(2.0, b"}")]))

    async def one(base):
        settings = plain_fake.settings(base, api_key=KEY, read_timeout_secs=3, max_attempts=1)
        return await transcribe(testext, "deepgram", settings, b"audio", {"format": "mp3"})

    stalled, steady = await asyncio.gather(one("/stalled/v1/"), one("/steady/v1/"), return_exceptions=True)
    assert isinstance(stalled, RuntimeError)
    assert str(stalled) == "transport error: deepgram parse: read timed out: no data for 3 s"
    assert not isinstance(steady, BaseException), steady
    assert len(plain_fake.seen) == 2  # nothing was sent again


@pytest.mark.parametrize("limit", ["request_timeout_secs", "connect_timeout_secs", "read_timeout_secs"])
async def test_a_zero_limit_fails_at_once(testext, plain_fake, limit):
    plain_fake.script(DEEPGRAM.route, Reply(hang=True))
    start = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^transport error: deepgram POST: \w+ timed out: limit of 0 s$"):
        await call(testext, plain_fake, DEEPGRAM, **{limit: 0, "max_attempts": 1})
    assert time.monotonic() - start < 5
    assert plain_fake.seen == []


def thread_count():
    return len(os.listdir("/proc/self/task"))


async def test_threads_do_not_grow_with_the_number_of_clients(testext, plain_fake):
    DEEPGRAM.script(plain_fake)
    settings = plain_fake.settings(DEEPGRAM.base, api_key=KEY)
    first = testext.stt_backend("deepgram", settings)
    await transcribe(testext, first, {}, b"audio", {"format": "mp3"})
    before = thread_count()
    backends = [testext.stt_backend("deepgram", settings) for _ in range(200)]
    await asyncio.gather(*(transcribe(testext, b, {}, b"audio", {"format": "mp3"}) for b in backends))
    after = thread_count()
    assert after - before < 5, (before, after)
    del backends


def background_wakeups():
    """Voluntary context switches of every thread but this one, summed."""
    total = 0
    for task in os.listdir("/proc/self/task"):
        if int(task) == threading.get_native_id():
            continue
        try:
            with open(f"/proc/self/task/{task}/status") as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


async def test_idle_clients_wake_nothing(testext, plain_fake):
    DEEPGRAM.script(plain_fake)
    settings = plain_fake.settings(DEEPGRAM.base, api_key=KEY)
    backends = [testext.stt_backend("deepgram", settings) for _ in range(20)]
    await asyncio.gather(*(transcribe(testext, b, {}, b"audio", {"format": "mp3"}) for b in backends))
    await asyncio.sleep(0.5)
    before = background_wakeups()
    time.sleep(2.5)  # the loop sleeps too: nothing but the clients could wake
    woken = background_wakeups() - before
    assert woken < 20, woken  # a thread per client waking each second would give 50


async def test_an_empty_key_is_sent_as_an_empty_header(testext, plain_fake):
    ASSEMBLYAI.script(plain_fake)
    await call(testext, plain_fake, ASSEMBLYAI, api_key="")
    assert all(r.headers.get("authorization") == "" for r in plain_fake.seen)
    assert len(plain_fake.seen) == 3


@pytest.mark.parametrize("backend", [DEEPGRAM, OPENAI], ids=lambda b: b.name)
@pytest.mark.parametrize(
    "retry_after, timeout, wait_ms",
    [("3000000000", {}, 3000000000000), ("3", {"request_timeout_secs": 2}, 3000), ("121", {"request_timeout_secs": None}, 121000)],
    ids=["decades", "beyond-request-limit", "beyond-two-minutes"],
)
async def test_a_rate_limit_beyond_the_request_limit_returns_at_once(testext, plain_fake, backend, retry_after, timeout, wait_ms, logs):
    backend.script(plain_fake, Reply(429, "slow down", headers={"Retry-After": retry_after}))
    start = time.monotonic()
    with pytest.raises(RuntimeError, match=rf"^rate limited; retry after {wait_ms} ms$"):
        await call(testext, plain_fake, backend, **timeout)
    assert time.monotonic() - start < 5
    assert len(plain_fake.requests(backend.route)) == 1
    assert not [e for e in logs() if e["target"] == "velto_agents_stt_remote_core::retry_"]


@pytest.mark.parametrize(
    "api_key, variables",
    [
        ("env:VELTO_TEST_SVC=KEY", {"VELTO_TEST_SVC": "KEY=hunter2"}),
        ("env:=VELTO_TEST_SVC", {"VELTO_TEST_SVC": "hunter2"}),
        ("file:/dev/zero", {}),
    ],
    ids=["equals-in-name", "leading-equals", "endless-key-file"],
)
async def test_keys_from_odd_sources_fail_authentication(testext, plain_fake, monkeypatch, api_key, variables):
    for name, value in variables.items():
        monkeypatch.setenv(name, value)
    DEEPGRAM.script(plain_fake)
    with pytest.raises(RuntimeError, match="^authentication failed$"):
        await call(testext, plain_fake, DEEPGRAM, api_key=api_key)
    assert plain_fake.seen == []


@pytest.mark.parametrize(
    "backend, body",
    [
        (OPENAI, b'{"text":"x","usage":{"seconds":1e400,"tokens":[-1e999]}}'),
        (DEEPGRAM, b'{"request_id":"r","usage":{"n":1e400},"extra":[1e400]}'),
    ],
    ids=lambda v: getattr(v, "name", None),
)
async def test_a_member_no_record_reads_may_hold_any_number(testext, plain_fake, backend, body):
    plain_fake.script(backend.route, Reply(body=body))
    await call(testext, plain_fake, backend, max_attempts=1)


async def test_a_read_member_out_of_range_still_fails(testext, plain_fake):
    plain_fake.script(OPENAI.route, Reply(body=b'{"text":"x","duration":1e400}'))
    with pytest.raises(RuntimeError, match=r"^transport error: openai parse: number out of range at line 1 column \d+$"):
        await call(testext, plain_fake, OPENAI, max_attempts=1)
