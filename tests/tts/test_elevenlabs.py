"""ElevenLabs speech and sound effects (one request) against a fake service."""

import os

import pytest

from .conftest import KEY, checked, speech
from .fakes import AUDIO, Reply

VOICE = "21m00Tcm4TlvDq8ikWAM"
SPEECH = f"POST /v1/text-to-speech/{VOICE}"
SFX = "POST /v1/sound-generation"


async def synth(testext, fake, request, **settings):
    settings.setdefault("api_key", KEY)
    return await checked(testext.tts_synthesize("elevenlabs", fake.settings("/v1/", **settings), request))


def sfx(text="rain on a tin roof", **extra):
    out = {"kind": "sfx", "text": text}
    if "duration_secs" in extra:
        out["duration_secs"] = extra.pop("duration_secs")
    out["options"] = extra
    return out


async def test_speech_request_and_audio(testext, fake):
    fake.script(SPEECH, Reply(body=AUDIO))
    out = await synth(testext, fake, speech("hi", voice=VOICE))
    (req,) = fake.seen
    assert (req.path, req.raw_query) == (f"/v1/text-to-speech/{VOICE}", "output_format=mp3_44100_128")
    assert req.body == b'{"text":"hi","model_id":"eleven_turbo_v2_5"}'
    assert req.headers["xi-api-key"] == KEY
    assert req.headers["content-type"] == "application/json"
    assert "authorization" not in req.headers
    assert out.pop("container") == AUDIO
    assert out == {
        "format": {"kind": "mp3"}, "duration_secs": 0.0, "characters_processed": 2, "backend": "elevenlabs",
        "model_id": "eleven_turbo_v2_5", "voice_id_used": VOICE, "cost_usd": None,
        "sample_rate": 0, "channels": 0, "samples": 0,
    }


@pytest.mark.parametrize(
    "options, body",
    [
        ({"rate": 1.5}, '{"text":"t","model_id":"m","voice_settings":{"stability":0.5,"similarity_boost":0.75}}'),
        ({"pitch": -3.0}, '{"text":"t","model_id":"m","voice_settings":{"stability":0.5,"similarity_boost":0.75}}'),
        ({"style": "angry"},
         '{"text":"t","model_id":"m","voice_settings":{"stability":0.5,"similarity_boost":0.75,"style":0.5}}'),
        ({"volume": 0.2, "language": "de", "extra": {"x": 1}}, '{"text":"t","model_id":"m"}'),
        ({"model": "eleven_v3"}, '{"text":"t","model_id":"eleven_v3"}'),
    ],
)
async def test_speech_bodies(testext, plain_fake_only, options, body):
    fake = plain_fake_only
    fake.script(SPEECH, Reply(body=b"a"))
    await synth(testext, fake, speech("t", voice=VOICE, **options), model="m")
    assert fake.seen[0].body.decode() == body


@pytest.mark.parametrize(
    "voice, path, query",
    [
        # The id goes into the path unchanged: '/' adds segments, '?' starts the query.
        ("a/b", "/v1/text-to-speech/a/b", "output_format=pcm_16000"),
        ("v?x=1", "/v1/text-to-speech/v", "x=1&output_format=pcm_16000"),
        ("my voice", "/v1/text-to-speech/my%20voice", "output_format=pcm_16000"),
        ("a%zz%2F", "/v1/text-to-speech/a%25zz%2F", "output_format=pcm_16000"),
    ],
)
async def test_voice_id_in_the_path(testext, plain_fake_only, voice, path, query):
    fake = plain_fake_only
    fake.script("POST *", Reply(body=b"a"))
    out = await synth(testext, fake, speech("t", voice=voice, output_format="wav"), output_format="pcm_16000")
    assert (fake.seen[0].path, fake.seen[0].raw_query) == (path, query)
    # The configured format decides, whatever the request asked for.
    assert out["format"] == {"kind": "pcm", "sample_rate": 16000, "channels": 1, "sample": "i16"}


@pytest.mark.parametrize(
    "text, kind, rate",
    [
        ("mp3_44100_128", "mp3", 0), ("mp", "mp3", 0), ("pcm", "mp3", 0), ("opus_48000_32", "mp3", 0),
        ("pcm_16000", "pcm", 16000), ("pcm_", "pcm", 24000), ("pcm_a", "pcm", 24000), ("pcm_+16000", "pcm", 16000),
        ("pcm_0", "pcm", 0), ("pcm_4294967296", "pcm", 24000), ("pcm_++1", "pcm", 24000), ("pcm_-1", "pcm", 24000),
        ("ulaw_8000", "mulaw", 8000),
    ],
)
def test_output_format_table(testext, text, kind, rate):
    f = testext.tts_format_map("elevenlabs", text)
    assert (f["kind"], f["sample_rate"], f["channels"]) == (kind, rate, 1)


async def test_sound_effect(testext, fake):
    fake.script(SFX, Reply(body=AUDIO))
    out = await synth(testext, fake, sfx("boom", duration_secs=2.5, model="ignored", extra={"prompt_influence": 0.3}))
    (req,) = fake.seen
    assert (req.path, req.raw_query) == ("/v1/sound-generation", "")
    assert req.body == b'{"text":"boom","duration_seconds":2.5,"prompt_influence":0.3}'
    assert req.headers["xi-api-key"] == KEY
    assert out.pop("container") == AUDIO
    assert out == {
        "format": {"kind": "mp3"}, "duration_secs": 2.5, "characters_processed": 4, "backend": "elevenlabs",
        "model_id": "eleven_sound_effects", "voice_id_used": None, "cost_usd": None,
        "sample_rate": 0, "channels": 0, "samples": 0,
    }


@pytest.mark.parametrize(
    "request_, body",
    [
        (sfx("x"), '{"text":"x"}'),
        (sfx("x", extra={"prompt_influence": "high"}), '{"text":"x"}'),
        (sfx("x", extra=[0.3]), '{"text":"x"}'),
        (sfx("x", duration_secs=3.0, extra={"prompt_influence": 1}), '{"text":"x","duration_seconds":3.0,"prompt_influence":1.0}'),
    ],
)
async def test_sound_effect_bodies(testext, plain_fake_only, request_, body):
    fake = plain_fake_only
    fake.script(SFX, Reply(body=b"a"))
    out = await synth(testext, fake, request_)
    assert fake.seen[0].body.decode() == body
    assert out["duration_secs"] == (3.0 if "duration" in body else 0.0)


@pytest.mark.parametrize(
    "route, request_, replies, attempts, error",
    [
        (SFX, sfx(), [Reply(503, "busy")], 1, r"^backend rejected request \(503\): busy$"),
        (SFX, sfx(), [Reply(429, headers={"Retry-After": "5"})], 1, r"^rate limited; retry after 1000 ms$"),
        (SFX, sfx(), [Reply(401)], 1, r"^authentication failed$"),
        (SPEECH, speech(voice=VOICE), [Reply(503, "busy")], 3, r"^backend rejected request \(503\): busy$"),
        (SPEECH, speech(voice=VOICE), [Reply(403, "nope")], 1, r"^authentication failed$"),
        (SPEECH, speech(voice=VOICE), [Reply(422, "too long")], 1, r"^backend rejected request \(422\): too long$"),
    ],
)
async def test_status_mapping_and_retries(testext, plain_fake_only, route, request_, replies, attempts, error):
    fake = plain_fake_only
    fake.script(route, *replies)
    with pytest.raises(RuntimeError, match=error):
        await synth(testext, fake, request_)
    assert len(fake.seen) == attempts


async def test_speech_retry_waits_for_the_retry_after(testext, plain_fake_only):
    fake = plain_fake_only
    fake.script(SPEECH, Reply(429, headers={"Retry-After": "+1"}), Reply(body=AUDIO))
    out = await synth(testext, fake, speech(voice=VOICE))
    assert out["container"] == AUDIO
    assert fake.seen[1].at - fake.seen[0].at >= 0.9


@pytest.mark.parametrize(
    "request_, capability",
    [
        ({"kind": "dialogue", "text": "a"}, "dialogue_multispeaker"),
        (speech(voice="warm", kind="described"), "voicegen_from_text (use the /v1/voices/create endpoint instead)"),
        (speech(voice="RIFF", kind="cloned"),
         "voice_cloning (use the /v1/voices/add endpoint to create a clone first)"),
        (speech(voice=None, kind="custom"), "custom_voice"),
    ],
)
async def test_refused_before_sending(testext, plain_fake_only, request_, capability):
    fake = plain_fake_only
    with pytest.raises(RuntimeError) as caught:
        await synth(testext, fake, request_)
    assert str(caught.value) == f"capability not supported by backend: {capability}"
    assert fake.seen == []


@pytest.mark.parametrize(
    "value, expected", [(None, None), (b"", ""), (b"agent_123", "agent_123"), (b"ag\xffent", None)]
)
def test_agent_id_from_the_environment(testext, monkeypatch, value, expected):
    if value is None:
        monkeypatch.delenv("ELEVENLABS_AGENT_ID", raising=False)
    else:
        monkeypatch.setitem(os.environb, b"ELEVENLABS_AGENT_ID", value)
    config = testext.tts_configs()["elevenlabs"]
    assert config["agent_id"] == expected
    assert config["api_key_env"] == "ELEVENLABS_API_KEY"
    assert (config["model_id"], config["voice_id"], config["output_format"]) == (
        "eleven_turbo_v2_5", VOICE, "mp3_44100_128")
    assert config["rest_base_path"] == "/v1/"
    assert config["ws_base"].startswith("wss://") and config["ws_base"].endswith("/v1/text-to-speech/")
    assert config["convai_base"].startswith("wss://") and config["convai_base"].endswith("/v1/convai/conversation")
    assert config["timeouts"] == [120, 10, 60] and config["retry"] == [250, 8000, 3]
