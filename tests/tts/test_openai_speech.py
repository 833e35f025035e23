"""OpenAI speech ("audio/speech", one request) against a fake service."""

import pytest

from .conftest import KEY, assert_no_key, checked, speech
from .fakes import AUDIO, Reply

ROUTE = "POST /v1/audio/speech"


async def synth(testext, fake, request, path="/v1/", **settings):
    settings.setdefault("api_key", KEY)
    return await checked(testext.tts_synthesize("openai", fake.settings(path, **settings), request))


async def test_request_and_audio(testext, fake):
    fake.script(ROUTE, Reply(body=AUDIO, headers={"Content-Type": "audio/mpeg"}))
    out = await synth(testext, fake, speech("hi"))
    (req,) = fake.seen
    assert (req.method, req.path, req.raw_query) == ("POST", "/v1/audio/speech", "")
    assert req.body == b'{"model":"tts-1","input":"hi","voice":"alloy","response_format":"mp3"}'
    assert req.headers["authorization"] == f"Bearer {KEY}"
    assert req.headers["content-type"] == "application/json"
    assert req.headers["user-agent"] == "velto-agents-stt/0.6.0"
    assert "openai-organization" not in req.headers
    assert out.pop("container") == AUDIO
    assert out == {
        "format": {"kind": "mp3"}, "duration_secs": 0.0, "characters_processed": 2, "backend": "openai",
        "model_id": "tts-1", "voice_id_used": "alloy", "cost_usd": None,
        "sample_rate": 0, "channels": 0, "samples": 0,
    }


@pytest.mark.parametrize(
    "request_, settings, body",
    [
        # The options' rate, written in its shortest float form, and the style.
        (speech("¡olé…", voice="nova", rate=0.3, style="whisper softly", model="gpt-4o-mini-tts", pitch=2.0,
                volume=0.5, language="es"), {},
         '{"model":"gpt-4o-mini-tts","input":"¡olé…","voice":"nova","response_format":"mp3","speed":0.3,'
         '"instructions":"whisper softly"}'),
        # The configured speed when the options have no rate.
        (speech("a", voice=""), {"speed": 1.25, "model": "tts-1-hd"},
         '{"model":"tts-1-hd","input":"a","voice":"","response_format":"mp3","speed":1.25}'),
        (speech("", voice="x\"y"), {"response_format": "ogg"},
         '{"model":"tts-1","input":"","voice":"x\\"y","response_format":"ogg"}'),
    ],
)
async def test_request_bodies(testext, fake, request_, settings, body):
    fake.script(ROUTE, Reply(body=AUDIO))
    await synth(testext, fake, request_, **settings)
    assert fake.seen[0].body.decode() == body


async def test_counts_scalar_values_and_sends_organization(testext, fake):
    fake.script(ROUTE, Reply(body=b"x"))
    out = await synth(testext, fake, speech("日本語"), organization="org-9")
    assert out["characters_processed"] == 3
    assert fake.seen[0].headers["openai-organization"] == "org-9"


@pytest.mark.parametrize(
    "option, config, sent, shown",
    [
        ("pcm", None, "pcm", {"kind": "pcm", "sample_rate": 24000, "channels": 1, "sample": "i16"}),
        ("wav", None, "wav", {"kind": "wav"}),
        ("flac", None, "flac", {"kind": "flac"}),
        ("opus", None, "opus", {"kind": "opus"}),
        ("aac", None, "aac", {"kind": "aac"}),
        ("ogg", None, "mp3", {"kind": "mp3"}),
        ("mulaw", None, "mp3", {"kind": "mp3"}),
        (None, "opus", "opus", {"kind": "opus"}),
        (None, "ogg", "ogg", {"kind": "mp3"}),
    ],
)
async def test_response_formats(testext, plain_fake_only, option, config, sent, shown):
    fake = plain_fake_only
    fake.script(ROUTE, Reply(body=b"audio"))
    options = {"output_format": option} if option else {}
    settings = {"response_format": config} if config else {}
    out = await synth(testext, fake, speech("x", **options), **settings)
    assert fake.seen[0].body.decode().endswith(f'"response_format":"{sent}"}}')
    assert out["format"] == shown


@pytest.mark.parametrize("text, shown", [("pcm", "pcm"), ("opus", "opus"), ("MP3", "mp3"), ("nonsense", "mp3")])
def test_format_from_str_is_mono_24k(testext, text, shown):
    f = testext.tts_format_map("openai", text)
    assert (f["kind"], f["sample_rate"], f["channels"]) == (shown, 24000, 1)


@pytest.mark.parametrize("path, sent", [("/v1/", "/v1/audio/speech"), ("/v1", "/audio/speech"), ("/a/b/", "/a/b/audio/speech")])
async def test_base_url_join(testext, plain_fake_only, path, sent):
    fake = plain_fake_only
    fake.script(f"POST {sent}", Reply(body=b"ok"))
    await synth(testext, fake, speech(), path=path)
    assert fake.seen[0].path == sent


@pytest.mark.parametrize(
    "request_, capability",
    [
        ({"kind": "dialogue", "text": "a"}, "dialogue_multispeaker"),
        ({"kind": "sfx", "text": "boom"}, "sound_effects"),
        (speech(voice="deep", kind="described", rate=2.0), "voicegen_from_text"),
        (speech(voice="RIFF", kind="cloned"), "voice_cloning"),
        (speech(voice={"a": 1}, kind="custom"), "custom_voice"),
    ],
)
async def test_refused_before_sending(testext, plain_fake_only, request_, capability):
    fake = plain_fake_only
    for call in (testext.tts_synthesize, testext.tts_stream):
        with pytest.raises(RuntimeError, match=rf"^capability not supported by backend: {capability}$"):
            await checked(call("openai", fake.settings(api_key=KEY), request_))
    assert fake.seen == []


async def test_unresolvable_key_sends_nothing(testext, plain_fake_only, monkeypatch):
    monkeypatch.delenv("VELTO_TTS_NO_SUCH_KEY", raising=False)
    with pytest.raises(RuntimeError, match="^authentication failed$"):
        await synth(testext, plain_fake_only, speech(), api_key="env:VELTO_TTS_NO_SUCH_KEY")
    assert plain_fake_only.seen == []


async def test_open_realtime_is_refused(testext):
    with pytest.raises(RuntimeError) as caught:
        await testext.tts_open_realtime("openai", {"api_key": KEY})
    assert str(caught.value) == ("capability not supported by backend: realtime_bidirectional "
                                 "(use velto-agents-tts-runtime-openai-realtime instead)")


@pytest.mark.parametrize(
    "replies, attempts, error",
    [
        ([Reply(401, f"bad key {KEY[:3]}")], 1, "^authentication failed$"),
        ([Reply(403, "no")], 1, "^authentication failed$"),
        ([Reply(400, "bad voice")], 1, r"^backend rejected request \(400\): bad voice$"),
        ([Reply(503, "busy")], 3, r"^backend rejected request \(503\): busy$"),
        ([Reply(500, "a"), Reply(502, b"\xff\xfeb")], 3, "^backend rejected request \\(502\\): \ufffd\ufffdb$"),
        ([Reply(429, headers={"Retry-After": "1.5"})], 3, r"^rate limited; retry after 1000 ms$"),
    ],
)
async def test_status_mapping_and_retries(testext, plain_fake_only, replies, attempts, error):
    fake = plain_fake_only
    fake.script(ROUTE, *replies)
    with pytest.raises(RuntimeError, match=error):
        await synth(testext, fake, speech())
    assert len(fake.seen) == attempts


async def test_retry_waits(testext, plain_fake_only):
    fake = plain_fake_only
    fake.script(ROUTE, Reply(503), Reply(429, headers={"Retry-After": "1"}), Reply(body=AUDIO))
    out = await synth(testext, fake, speech())
    assert out["container"] == AUDIO
    first, second, third = (r.at for r in fake.seen)
    # 250 ms after the 503, then the service's own second.
    assert second - first >= 0.2
    assert third - second >= 0.9


async def test_retry_after_past_the_longest_wait_ends_the_call(testext, plain_fake_only):
    fake = plain_fake_only
    fake.script(ROUTE, Reply(429, headers={"Retry-After": "18446744073709552"}))
    with pytest.raises(RuntimeError, match=r"^rate limited; retry after 18446744073709551615 ms$"):
        await synth(testext, fake, speech())
    assert len(fake.seen) == 1


async def test_unreachable_service_is_a_transport_error(testext):
    settings = {"base_url": "http://127.0.0.1:9/v1/", "api_key": KEY, "max_attempts": 1}
    with pytest.raises(RuntimeError, match=r"^transport error: openai POST: ") as caught:
        await checked(testext.tts_synthesize("openai", settings, speech()))
    assert_no_key(caught.value)
