"""OpenAI transcription (multipart upload) against a fake service."""

import time

import pytest

from .conftest import KEY, assert_no_key, transcribe
from .fakes import Reply

VERBOSE = {
    "text": "one two",
    "language": "english",
    "duration": 3.0,
    "segments": [{"start": 0.0, "end": 1.5, "text": "one", "avg_logprob": -0.25}, {"start": 1.5, "end": 3.0, "text": "two"}],
    "words": [{"word": "one", "start": 0.1, "end": 0.5}, {"word": "two", "start": 1.5, "end": 2.0}],
}


async def run(testext, fake, audio=b"RIFFwav", options=None, **settings):
    settings.setdefault("api_key", KEY)
    return await transcribe(testext, "openai", fake.settings("/v1/", **settings), audio, options or {})


async def test_multipart_request_and_reply(testext, fake):
    fake.script("POST /v1/audio/transcriptions", Reply(body=VERBOSE))
    transcript = await run(
        testext, fake, b"\x00mulaw\xff", {"format": "mulaw", "initial_prompt": "names: Ada", "punctuation": False},
        language="de", organization="org-1",
    )
    (req,) = fake.seen
    assert (req.method, req.path, req.query) == ("POST", "/v1/audio/transcriptions", [])
    assert req.headers["authorization"] == f"Bearer {KEY}"
    assert req.headers["openai-organization"] == "org-1"
    assert req.headers["user-agent"] == "velto-agents-stt/0.6.0"
    assert req.headers["content-type"].startswith("multipart/form-data; boundary=")
    assert req.form() == [
        ("file", "audio.raw", "audio/basic", b"\x00mulaw\xff"),
        ("model", None, None, b"whisper-1"),
        ("response_format", None, None, b"verbose_json"),
        ("language", None, None, b"de"),
        ("prompt", None, None, b"names: Ada"),
        ("timestamp_granularities[]", None, None, b"word"),
    ]
    assert transcript == {
        "text": "one two",
        "language": "english",
        "duration_secs": 3.0,
        "backend": "openai",
        "model_id": "whisper-1",
        "cost_usd": None,
        "segments": [
            {"text": "one", "start_ms": 0, "end_ms": 1500, "speaker": None, "confidence": -0.25,
             "words": [{"text": "one", "start_ms": 100, "end_ms": 500, "confidence": None}]},
            {"text": "two", "start_ms": 1500, "end_ms": 3000, "speaker": None, "confidence": None,
             "words": [{"text": "two", "start_ms": 1500, "end_ms": 2000, "confidence": None}]},
        ],
    }


async def test_file_input_name_and_no_word_timestamps(testext, fake, tmp_path):
    fake.script("POST /v1/audio/transcriptions", Reply(body={"text": "x"}))
    path = tmp_path / "talk.M4A"
    path.write_bytes(b"m4a-bytes")
    await run(testext, fake, str(path), {"model": "gpt-4o-transcribe", "extra": {"word_timestamps": False}})
    form = fake.seen[0].form()
    assert form[0] == ("file", "talk.M4A", "audio/mp4", b"m4a-bytes")
    assert [name for name, *_ in form] == ["file", "model", "response_format"]
    assert form[1][3] == b"gpt-4o-transcribe"


@pytest.mark.parametrize(
    "body, shown",
    [({"error": {"message": "bad file", "type": "invalid"}}, "bad file"), ({"message": "M"}, "M"), ("plain", "plain")],
)
async def test_rejection_message(testext, fake, body, shown):
    fake.script("POST /v1/audio/transcriptions", Reply(400, body))
    with pytest.raises(RuntimeError, match=rf"^backend rejected request \(400\): {shown}$"):
        await run(testext, fake)
    assert len(fake.seen) == 1


async def test_503_twice_then_success_and_403(testext, fake):
    fake.script("POST /v1/audio/transcriptions", Reply(503), Reply(503), Reply(body=VERBOSE))
    start = time.monotonic()
    assert (await run(testext, fake))["text"] == "one two"
    assert time.monotonic() - start >= 0.75
    assert len(fake.seen) == 3
    fake.seen.clear()
    fake.script("POST /v1/audio/transcriptions", Reply(403, {"error": {"message": KEY}}))
    with pytest.raises(RuntimeError, match="^authentication failed$") as info:
        await run(testext, fake)
    assert_no_key(info.value)
    assert len(fake.seen) == 1


async def test_429_retry_after_then_success(testext, fake):
    fake.script("POST /v1/audio/transcriptions", Reply(429, headers={"Retry-After": "1"}), Reply(body=VERBOSE))
    start = time.monotonic()
    await run(testext, fake)
    assert time.monotonic() - start >= 1.0


async def test_local_refusals_send_nothing(testext, fake):
    with pytest.raises(RuntimeError, match="^capability not supported by backend: diarization$"):
        await run(testext, fake, options={"diarize": True})
    with pytest.raises(RuntimeError, match="encode PCM to WAV via stt-audio first"):
        await run(testext, fake, [0.1])
    with pytest.raises(RuntimeError, match="^io: No such file or directory \\(os error 2\\)$"):
        await run(testext, fake, "/nonexistent/clip.wav")
    with pytest.raises(RuntimeError, match="^transport error: openai POST: header `authorization` holds") as info:
        await run(testext, fake, api_key=f"{KEY}\n", max_attempts=1)
    assert_no_key(info.value)
    assert fake.seen == []


@pytest.mark.parametrize(
    "fmt, filename, content_type",
    [("pcm", "audio.wav", "audio/wav"), ("wav", "audio.wav", "audio/wav"), ("mp3", "audio.mp3", "audio/mpeg"),
     ("flac", "audio.flac", "audio/flac"), ("ogg", "audio.ogg", "audio/ogg"), ("opus", "audio.opus", "audio/opus"),
     ("webm", "audio.webm", "audio/webm"), ("mp4", "audio.mp4", "audio/mp4"), ("aac", "audio.aac", "audio/aac"),
     ("mulaw", "audio.raw", "audio/basic")],
)
async def test_bytes_file_part_follows_the_format(testext, plain_fake, fmt, filename, content_type):
    plain_fake.script("POST /v1/audio/transcriptions", Reply(body={"text": "x"}))
    await run(testext, plain_fake, b"raw", {"format": fmt})
    assert plain_fake.seen[0].form()[0] == ("file", filename, content_type, b"raw")
