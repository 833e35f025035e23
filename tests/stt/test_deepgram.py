"""Deepgram one-request transcription against a fake service."""

import asyncio
import time

import pytest

from .conftest import KEY, assert_no_key, transcribe
from .fakes import Reply

LISTEN_REPLY = {
    "metadata": {"duration": 2.5, "model_info": {"name": "x"}},
    "results": {
        "channels": [{"alternatives": [{"transcript": "hello world", "confidence": 0.9}], "detected_language": "en"}],
        "utterances": [
            {
                "transcript": "hello world",
                "start": 0.5,
                "end": 2.25,
                "speaker": 1,
                "confidence": 0.5,
                "words": [
                    {"word": "hello", "punctuated_word": "Hello", "start": 0.5, "end": 1.0, "speaker": 1},
                    {"word": "world", "start": 1.0, "end": 2.25, "confidence": 0.25},
                ],
            }
        ],
    },
}


async def run(testext, fake, audio=b"ID3-audio", options=None, **settings):
    settings.setdefault("api_key", KEY)
    return await transcribe(testext, "deepgram", fake.settings("/v1/", **settings), audio, options or {})


async def test_request_and_reply(testext, fake):
    fake.script("POST /v1/listen", Reply(body=LISTEN_REPLY))
    transcript = await run(testext, fake, options={"format": "mp3", "diarize": True, "profanity_filter": True})
    (req,) = fake.seen
    assert (req.method, req.path) == ("POST", "/v1/listen")
    assert req.query == [
        ("model", "nova-3"),
        ("detect_language", "true"),
        ("diarize", "true"),
        ("punctuate", "true"),
        ("profanity_filter", "true"),
        ("smart_format", "true"),
        ("utterances", "true"),
    ]
    assert req.headers["authorization"] == f"Token {KEY}"
    assert req.headers["content-type"] == "audio/mpeg"
    assert req.headers["user-agent"] == "velto-agents-stt/0.6.0"
    assert req.header_names.index("authorization") < req.header_names.index("content-type")
    assert req.body == b"ID3-audio"
    assert transcript == {
        "text": "hello world",
        "language": "en",
        "duration_secs": 2.5,
        "backend": "deepgram",
        "model_id": "nova-3",
        "cost_usd": None,
        "segments": [
            {
                "text": "hello world",
                "start_ms": 500,
                "end_ms": 2250,
                "speaker": {"id": 1, "label": None},
                "confidence": 0.5,
                "words": [
                    {"text": "Hello", "start_ms": 500, "end_ms": 1000, "confidence": None},
                    {"text": "world", "start_ms": 1000, "end_ms": 2250, "confidence": 0.25},
                ],
            }
        ],
    }


async def test_language_tier_and_file_media_type(testext, fake, tmp_path):
    fake.script("POST /v1/listen", Reply(body={}))
    path = tmp_path / "talk.MP3"
    path.write_bytes(b"file-bytes")
    transcript = await run(testext, fake, str(path), {"language": "fr", "punctuation": False}, language="de", tier="enhanced")
    (req,) = fake.seen
    assert req.query == [("model", "nova-3"), ("language", "fr"), ("tier", "enhanced"), ("smart_format", "true"), ("utterances", "true")]
    assert req.headers["content-type"] == "audio/mpeg"
    assert req.body == b"file-bytes"
    assert transcript["language"] is None and transcript["segments"] == [] and transcript["text"] == ""


async def test_retries_503_with_backoff_and_logs(testext, fake, logs):
    fake.script("POST /v1/listen", Reply(503, "busy"), Reply(503, "busy"), Reply(body=LISTEN_REPLY))
    start = time.monotonic()
    transcript = await run(testext, fake)
    elapsed = time.monotonic() - start
    assert transcript["text"] == "hello world"
    assert len(fake.seen) == 3
    assert 0.75 <= elapsed < 5
    events = [e for e in logs() if e["target"] == "velto_agents_stt_remote_core::retry_"]
    assert [(e["level"], e["fields"]["attempt"], e["fields"]["backoff_ms"]) for e in events] == [
        ("DEBUG", "1", "250"),
        ("DEBUG", "2", "500"),
    ]
    assert events[0]["message"] == "stt retry: transient error, backing off"
    assert events[0]["fields"]["error"] == "backend rejected request (503): busy"
    assert len(fake.peers) == 1  # one connection, reused


async def test_three_503_fail_with_the_last(testext, fake):
    fake.script("POST /v1/listen", Reply(503, "a"), Reply(503, "b"), Reply(503, "c"))
    with pytest.raises(RuntimeError, match=r"^backend rejected request \(503\): c$"):
        await run(testext, fake)
    assert len(fake.seen) == 3


async def test_429_honours_retry_after(testext, fake):
    fake.script("POST /v1/listen", Reply(429, headers={"Retry-After": "1"}), Reply(body={}))
    start = time.monotonic()
    await run(testext, fake)
    assert time.monotonic() - start >= 1.0
    assert len(fake.seen) == 2


@pytest.mark.parametrize(
    "retry_after, shown",
    [("99999999999999999", "18446744073709551615"), ("Wed, 21 Oct 2015 07:28:00 GMT", "1000"), ("+3", "3000")],
)
async def test_429_wait_saturates_and_ignores_dates(testext, fake, retry_after, shown):
    fake.script("POST /v1/listen", Reply(429, headers={"Retry-After": retry_after}))
    with pytest.raises(RuntimeError, match=rf"^rate limited; retry after {shown} ms$"):
        await run(testext, fake, max_attempts=1)


@pytest.mark.parametrize("status", [401, 403])
async def test_auth_failure_not_retried(testext, fake, status):
    fake.script("POST /v1/listen", Reply(status, f"bad key {KEY}"))
    with pytest.raises(RuntimeError, match="^authentication failed$") as info:
        await run(testext, fake)
    assert len(fake.seen) == 1
    assert_no_key(info.value)


async def test_400_not_retried_and_unreadable_reply_retried(testext, fake):
    fake.script("POST /v1/listen", Reply(400, "bad \xff audio".encode("latin-1")))
    with pytest.raises(RuntimeError, match="^backend rejected request \\(400\\): bad \ufffd audio$"):
        await run(testext, fake)
    fake.seen.clear()
    fake.script("POST /v1/listen", Reply(200, "not json"))
    with pytest.raises(RuntimeError, match="^transport error: deepgram parse: expected ident at line 1 column 2$"):
        await run(testext, fake, max_attempts=2)
    assert len(fake.seen) == 2


@pytest.mark.parametrize("key", [f"{KEY}\r\nX-Injected: 1", f"{KEY}\n", "env:VELTO_TEST_DG_KEY"])
async def test_key_with_line_break_never_sent(testext, fake, logs, monkeypatch, key):
    monkeypatch.setenv("VELTO_TEST_DG_KEY", f"{KEY}\n")
    fake.script("POST /v1/listen", Reply(body={}))
    with pytest.raises(RuntimeError) as info:
        await run(testext, fake, api_key=key, max_attempts=2)
    assert str(info.value) == "transport error: deepgram POST: header `authorization` holds a control character"
    assert fake.seen == []
    assert_no_key(info.value)
    assert len(logs()) == 1  # the one retry event, without the key (checked by the fixture)


async def test_key_file_trailing_newline_is_trimmed(testext, fake, tmp_path):
    key_file = tmp_path / "key"
    key_file.write_text(f"\n  {KEY}  \r\n")
    fake.script("POST /v1/listen", Reply(body={}))
    await run(testext, fake, api_key=f"file:{key_file}")
    assert fake.seen[0].headers["authorization"] == f"Token {KEY}"


async def test_missing_key_and_pcm(testext, fake, monkeypatch):
    monkeypatch.delenv("VELTO_TEST_DG_MISSING", raising=False)
    with pytest.raises(RuntimeError, match="^authentication failed$"):
        await run(testext, fake, api_key="env:VELTO_TEST_DG_MISSING")
    with pytest.raises(RuntimeError, match="PCM input requires WAV-encoding via stt-audio::wav before deepgram batch"):
        await run(testext, fake, [0.0, 0.5])
    assert fake.seen == []


async def test_plain_http_works(testext, plain_fake):
    plain_fake.script("POST /v1/listen", Reply(body={}))
    assert (await run(testext, plain_fake))["backend"] == "deepgram"


async def test_concurrent_calls_share_connections(testext, fake):
    fake.script("POST /v1/listen", Reply(body=LISTEN_REPLY))
    settings = fake.settings("/v1/", api_key=KEY)
    results = await asyncio.gather(*(transcribe(testext, "deepgram", settings, b"a") for _ in range(20)))
    assert all(r["text"] == "hello world" for r in results)


@pytest.mark.parametrize(
    "fmt, media_type",
    [("pcm", "audio/wav"), ("wav", "audio/wav"), ("mp3", "audio/mpeg"), ("flac", "audio/flac"), ("ogg", "audio/ogg"),
     ("opus", "audio/opus"), ("webm", "audio/webm"), ("mp4", "audio/mp4"), ("aac", "audio/aac"), ("mulaw", "audio/basic")],
)
async def test_bytes_media_type_follows_the_format(testext, plain_fake, fmt, media_type):
    plain_fake.script("POST /v1/listen", Reply(body={}))
    await run(testext, plain_fake, b"raw", {"format": fmt})
    (req,) = plain_fake.seen
    assert (req.headers["content-type"], req.body) == (media_type, b"raw")
