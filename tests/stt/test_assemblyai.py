"""AssemblyAI batch transcription (upload, job, polling) against a fake service."""

import json
import time

import pytest

from .conftest import KEY, assert_no_key, transcribe
from .fakes import Reply

COMPLETED = {
    "id": "t-1",
    "status": "completed",
    "text": "Hi there",
    "language_code": "en_us",
    "audio_duration": 1.5,
    "speech_model": "universal",
    "utterances": [
        {"text": "Hi", "start": 0, "end": 400, "confidence": 0.5, "speaker": "A",
         "words": [{"text": "Hi", "start": 0, "end": 400, "speaker": "A"}]},
        {"text": "there", "start": 500, "end": 900, "speaker": "b"},
    ],
}


def script_job(fake, job_id="t-1", polls=(COMPLETED,)):
    fake.script("POST /v2/upload", Reply(body={"upload_url": "https://cdn.example/u/1"}))
    fake.script("POST /v2/transcript", Reply(body={"id": job_id, "status": "queued"}))
    fake.script("GET *", *[Reply(body=p) for p in polls])


async def run(testext, fake, audio=b"audio-bytes", options=None, **settings):
    settings.setdefault("api_key", KEY)
    return await transcribe(testext, "assemblyai", fake.settings("/v2/", **settings), audio, options or {})


async def test_upload_job_and_poll(testext, fake):
    script_job(fake)
    transcript = await run(testext, fake, b"\x01\x02pcm", {"format": "pcm"}, speaker_labels=True)
    upload, create, poll = fake.seen
    assert (upload.method, upload.path) == ("POST", "/v2/upload")
    assert upload.headers["authorization"] == KEY
    assert upload.headers["content-type"] == "application/octet-stream"
    assert upload.headers["user-agent"] == "velto-agents-stt/0.6.0"
    assert upload.body == b"\x01\x02pcm"
    assert (create.method, create.path) == ("POST", "/v2/transcript")
    assert create.headers["content-type"] == "application/json"
    assert create.body == (
        b'{"audio_url":"https://cdn.example/u/1","speech_model":"universal","language_code":null,'
        b'"speaker_labels":true,"punctuate":true,"format_text":true}'
    )
    assert (poll.method, poll.path, poll.body) == ("GET", "/v2/transcript/t-1", b"")
    assert poll.headers["authorization"] == KEY
    assert transcript["text"] == "Hi there"
    assert transcript["model_id"] == "universal"
    assert [s["speaker"] for s in transcript["segments"]] == [{"id": 0, "label": "A"}, {"id": 1, "label": "b"}]
    assert transcript["segments"][0]["words"] == [{"text": "Hi", "start_ms": 0, "end_ms": 400, "confidence": None}]


@pytest.mark.parametrize(
    "job_id, sent",
    [
        ("../a/b?c#d", "..%2Fa%2Fb%3Fc%23d"),
        ("5f3c.9", "5f3c.9"),
        ("a-Z_0~", "a-Z_0~"),
        ("..", "%2E%2E"),
        (".", "%2E"),
    ],
)
async def test_job_id_is_one_path_segment(testext, fake, job_id, sent):
    script_job(fake, job_id=job_id)
    await run(testext, fake)
    assert fake.seen[-1].path == "/v2/transcript/" + sent
    assert fake.seen[-1].query == []


async def test_polls_until_completed(testext, fake):
    queued = {"id": "t-1", "status": "queued"}
    processing = {"id": "t-1", "status": "processing"}
    script_job(fake, polls=(queued, processing, processing, COMPLETED))
    start = time.monotonic()
    await run(testext, fake)
    assert time.monotonic() - start >= 1.75  # sleeps of 250, 500 and 1000 ms
    assert [r.method for r in fake.seen] == ["POST", "POST", "GET", "GET", "GET", "GET"]
    polls = fake.seen[2:]
    waits = [b.at - a.at for a, b in zip(polls, polls[1:])]
    for measured, sleep in zip(waits, (0.25, 0.5, 1.0)):
        assert sleep <= measured < sleep + 1.0
    assert polls[0].at - fake.seen[1].at < 0.25  # the first poll follows the job creation at once


@pytest.mark.parametrize("step, route", [("create", "POST /v2/transcript"), ("poll", "GET *")])
@pytest.mark.parametrize(
    "reply, message",
    [
        (Reply(401, KEY), r"^authentication failed$"),
        (Reply(403, KEY), r"^authentication failed$"),
        (Reply(429, headers={"Retry-After": "7"}), r"^rate limited; retry after 1000 ms$"),
        (Reply(503, "busy"), r"^backend rejected request \(503\): busy$"),
        (Reply(200, "not json"), r"^transport error: assembly {step} parse: expected ident at line 1 column 2$"),
        (Reply(200, {"id": "t-1"}), r"^transport error: assembly {step} parse: missing field `status` at line 1 column 13$"),
        (Reply(hang=True), r"^transport error: assembly {step}: "),
    ],
    ids=["401", "403", "429", "503", "not-json", "no-status", "silent"],
)
async def test_job_steps_fail_without_retry(testext, fake, step, route, reply, message):
    script_job(fake)
    fake.script(route, reply)
    with pytest.raises(RuntimeError, match=message.format(step=step)):
        await run(testext, fake, read_timeout_secs=1)
    method = route.split()[0]
    assert [r.method for r in fake.seen] == ["POST", "POST"] + (["GET"] if step == "poll" else [])
    assert fake.seen[-1].method == method


@pytest.mark.parametrize(
    "poll, message",
    [
        ({"id": "t", "status": "error", "error": "bad audio"}, r"^backend rejected request \(0\): bad audio$"),
        ({"id": "t", "status": "error"}, r"^backend rejected request \(0\): assembly transcript failed$"),
        ({"id": "t", "status": "Completed"}, r'^internal: assembly: unknown transcript status "Completed"$'),
        ({"id": "t", "status": "completed", "words": [{"text": "a", "start": 1.5, "end": 2}]},
         r"^transport error: assembly poll parse: invalid type: floating point `1.5`, expected u32 at line 1 column \d+$"),
    ],
)
async def test_job_failures(testext, fake, poll, message):
    script_job(fake, polls=(poll,))
    with pytest.raises(RuntimeError, match=message):
        await run(testext, fake)


async def test_upload_retried_creation_not(testext, fake, logs):
    fake.script("POST /v2/upload", Reply(503, "busy"), Reply(body={"upload_url": "u"}))
    fake.script("POST /v2/transcript", Reply(500, "down"))
    with pytest.raises(RuntimeError, match=r"^backend rejected request \(500\): down$"):
        await run(testext, fake)
    assert [r.path for r in fake.seen] == ["/v2/upload", "/v2/upload", "/v2/transcript"]
    assert [e["fields"]["backoff_ms"] for e in logs()] == ["250"]


async def test_upload_429_waits_one_second(testext, fake):
    fake.script("POST /v2/upload", Reply(429, headers={"Retry-After": "30"}))
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="^rate limited; retry after 1000 ms$"):
        await run(testext, fake, max_attempts=2)
    assert 1.0 <= time.monotonic() - start < 10
    assert len(fake.seen) == 2


async def test_upload_401_and_pcm(testext, fake):
    fake.script("POST /v2/upload", Reply(401, KEY))
    with pytest.raises(RuntimeError, match="^authentication failed$") as info:
        await run(testext, fake)
    assert_no_key(info.value)
    assert len(fake.seen) == 1
    with pytest.raises(RuntimeError, match="^unsupported audio format: PCM input requires WAV-encoding"):
        await run(testext, fake, [0.0])


@pytest.mark.parametrize(
    "audio, message",
    [
        ([0.0], r"^unsupported audio format: PCM input requires WAV-encoding via stt-audio::wav before assembly batch$"),
        ("/nonexistent/clip.wav", r"^io: No such file or directory \(os error 2\)$"),
        ("existing", r"^authentication failed$"),
    ],
    ids=["pcm", "missing-file", "file"],
)
async def test_input_is_read_before_the_key(testext, fake, monkeypatch, tmp_path, audio, message):
    monkeypatch.delenv("VELTO_TEST_AAI_MISSING", raising=False)
    if audio == "existing":
        audio = str(tmp_path / "clip.wav")
        (tmp_path / "clip.wav").write_bytes(b"RIFF")
    script_job(fake)
    with pytest.raises(RuntimeError, match=message):
        await run(testext, fake, audio, api_key="env:VELTO_TEST_AAI_MISSING")
    assert fake.seen == []
