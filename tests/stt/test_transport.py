"""What every one-request backend shares, run against each of them: retries
and their waits, status mapping, timeouts, cancellation, certificate checks
and the handling of the API key."""

import asyncio
import time
from dataclasses import dataclass
from typing import Callable

import pytest

from .conftest import KEY, transcribe
from .fakes import Reply

RETRY_TARGET = "velto_agents_stt_remote_core::retry_"


@dataclass(frozen=True)
class Backend:
    name: str
    base: str  # the REST base the backend is built with
    route: str  # the request that carries the audio, the one run under the retry policy
    step: str  # the text that names that request in a transport failure
    ok: object  # the reply body that ends that request well
    auth: Callable[[str], str]  # the value of the authorization header for a key
    honours_retry_after: bool

    def script(self, fake, *first: Reply):
        fake.script(self.route, *first, Reply(body=self.ok))
        if self.name == "assemblyai":
            fake.script("POST /v2/transcript", Reply(body={"id": "t-1", "status": "queued"}))
            fake.script("GET *", Reply(body={"id": "t-1", "status": "completed", "text": "ok"}))


BACKENDS = [
    Backend("deepgram", "/v1/", "POST /v1/listen", "deepgram POST", {}, lambda k: f"Token {k}", True),
    Backend("openai", "/v1/", "POST /v1/audio/transcriptions", "openai POST", {"text": "ok"},
            lambda k: f"Bearer {k}", True),
    Backend("assemblyai", "/v2/", "POST /v2/upload", "assembly upload", {"upload_url": "https://cdn/u"},
            lambda k: k, False),
]


@pytest.fixture(params=BACKENDS, ids=lambda b: b.name)
def backend(request):
    return request.param


async def call(testext, fake, backend, audio=b"audio", **settings):
    settings.setdefault("api_key", KEY)
    return await transcribe(testext, backend.name, fake.settings(backend.base, **settings), audio, {"format": "mp3"})


def retry_events(logs):
    return [e for e in logs() if e["target"] == RETRY_TARGET]


def gaps(requests):
    return [b.at - a.at for a, b in zip(requests, requests[1:])]


async def test_503_is_tried_three_times_with_the_policy_backoff(testext, fake, backend, logs):
    backend.script(fake, Reply(503, "busy"), Reply(503, "busy"))
    await call(testext, fake, backend)
    attempts = fake.requests(backend.route)
    assert len(attempts) == 3
    first, second = gaps(attempts)
    assert 0.25 <= first < 0.25 + 1.0
    assert 0.5 <= second < 0.5 + 1.0
    assert [(e["level"], e["fields"]) for e in retry_events(logs)] == [
        ("DEBUG", {"attempt": "1", "backoff_ms": "250", "error": "backend rejected request (503): busy"}),
        ("DEBUG", {"attempt": "2", "backoff_ms": "500", "error": "backend rejected request (503): busy"}),
    ]
    assert len(fake.peers) == 1  # every request of the call went over one connection


async def test_429_waits_as_the_service_says(testext, fake, backend, logs):
    backend.script(fake, Reply(429, "slow down", headers={"Retry-After": "2"}))
    await call(testext, fake, backend)
    wait_ms = 2000 if backend.honours_retry_after else 1000  # AssemblyAI always waits one second
    (gap,) = gaps(fake.requests(backend.route))
    assert wait_ms / 1000 <= gap < wait_ms / 1000 + 1.0
    assert [e["fields"]["backoff_ms"] for e in retry_events(logs)] == [str(wait_ms)]


@pytest.mark.parametrize(
    "reply, max_attempts, message, attempts",
    [
        (Reply(401, f"bad key {KEY}"), 3, r"^authentication failed$", 1),
        (Reply(403, {"error": {"message": f"key {KEY} disabled"}}), 3, r"^authentication failed$", 1),
        (Reply(400, "nope"), 3, r"^backend rejected request \(400\): nope$", 1),
        (Reply(429, "later"), 1, r"^rate limited; retry after 1000 ms$", 1),
        (Reply(503, "down"), 2, r"^backend rejected request \(503\): down$", 2),
    ],
    ids=["401", "403", "400", "429", "503"],
)
async def test_status_mapping(testext, fake, backend, reply, max_attempts, message, attempts):
    fake.script(backend.route, reply)
    with pytest.raises(RuntimeError, match=message):
        await call(testext, fake, backend, max_attempts=max_attempts)
    assert len(fake.requests(backend.route)) == attempts
    assert len(fake.seen) == attempts  # nothing after the failed request


@pytest.mark.parametrize("limit", ["read_timeout_secs", "request_timeout_secs"])
async def test_a_silent_server_ends_by_timeout(testext, fake, backend, limit):
    fake.script(backend.route, Reply(hang=True))
    settings = {"read_timeout_secs": None, "request_timeout_secs": None, limit: 1, "max_attempts": 1}
    start = time.monotonic()
    with pytest.raises(RuntimeError, match=rf"^transport error: {backend.step}: ") as info:
        await call(testext, fake, backend, **settings)
    assert 0.9 <= time.monotonic() - start < 10
    text = str(info.value).lower()
    assert "timed out" in text or "too slow" in text
    await asyncio.wait_for(fake.closed.wait(), 5)


async def test_cancelling_closes_the_connection(testext, fake, backend):
    fake.script(backend.route, Reply(hang=True))
    task = asyncio.ensure_future(call(testext, fake, backend))
    for _ in range(500):
        if fake.seen:
            break
        await asyncio.sleep(0.01)
    assert fake.seen
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await asyncio.wait_for(fake.closed.wait(), 5)


async def test_an_untrusted_certificate_is_refused(testext, fake, backend):
    backend.script(fake)
    settings = fake.settings(backend.base, api_key=KEY, max_attempts=1)
    del settings["ca_pem"]
    with pytest.raises(RuntimeError, match=rf"^transport error: {backend.step}: .*(certificate|SSL)"):
        await transcribe(testext, backend.name, settings, b"x", {"format": "mp3"})
    assert fake.seen == []


@pytest.mark.parametrize(
    "key",
    [f"{KEY}\r\nX-Injected: 1", "env:VELTO_TEST_STT_KEY", f"{KEY}\x7f", f"{KEY}\x00tail"],
    ids=["crlf", "env-with-line-feed", "del", "nul"],
)
async def test_a_key_with_control_characters_is_never_sent(testext, fake, backend, monkeypatch, key):
    monkeypatch.setenv("VELTO_TEST_STT_KEY", f"{KEY}\n")
    backend.script(fake)
    with pytest.raises(RuntimeError) as info:
        await call(testext, fake, backend, api_key=key, max_attempts=1)
    assert str(info.value) == f"transport error: {backend.step}: header `authorization` holds a control character"
    assert fake.seen == []


async def test_key_file_and_variable_are_read_at_every_call(testext, fake, backend, monkeypatch, tmp_path):
    key_file = tmp_path / "key"
    key_file.write_text(f"\n \t\n  {KEY}-file  \r\nnext line\n")
    backend.script(fake)
    await call(testext, fake, backend, api_key=f"file:{key_file}")
    monkeypatch.setenv("VELTO_TEST_STT_KEY", f"{KEY}-one")
    await call(testext, fake, backend, api_key="env:VELTO_TEST_STT_KEY")
    monkeypatch.setenv("VELTO_TEST_STT_KEY", f"{KEY}-two")
    await call(testext, fake, backend, api_key="env:VELTO_TEST_STT_KEY")
    sent = [r.headers["authorization"] for r in fake.requests(backend.route)]
    assert sent == [backend.auth(f"{KEY}-file"), backend.auth(f"{KEY}-one"), backend.auth(f"{KEY}-two")]
    assert all(r.headers["user-agent"] == "velto-agents-stt/0.6.0" for r in fake.seen)
    monkeypatch.delenv("VELTO_TEST_STT_KEY")
    with pytest.raises(RuntimeError, match="^authentication failed$"):
        await call(testext, fake, backend, api_key="env:VELTO_TEST_STT_KEY")
