"""OpenAI Realtime against a WebSocket fake: the handshake, the exact client
events and the mapping of the service's events."""

import asyncio
import json

import pytest

from .backends import OPENAI
from .conftest import KEY, open_session
from .fakes import b64, sorted_compact

pytestmark = pytest.mark.asyncio


def session_update(voice, instructions=""):
    return sorted_compact(
        {"type": "session.update", "session": {"voice": voice, "instructions": instructions, "modalities": ["audio", "text"]}}
    )


@pytest.mark.parametrize(
    "base_query, model, expected_query",
    [
        ("", "gpt-4o-realtime-preview", "model=gpt-4o-realtime-preview"),
        ("?region=eu", "my model&x", "region=eu&model=my+model%26x"),
    ],
)
async def test_handshake_url_and_headers(testext, fake, base_query, model, expected_query):
    settings = OPENAI.settings(fake, model=model)
    settings["base_url"] += base_query
    session = await open_session(testext, OPENAI.name, settings)
    conn = await fake.next_conn()
    assert conn.path == "/v1/realtime"
    assert conn.raw_query == expected_query
    assert conn.header("authorization") == f"Bearer {KEY}"
    assert conn.header("openai-beta") == "realtime=v1"
    assert [n for (n, _) in conn.headers].count("authorization") == 1
    assert repr(session.handle).find(KEY) < 0
    await session.close()


@pytest.mark.parametrize(
    "settings, options, first",
    [
        ({}, {}, session_update("alloy")),
        ({}, {"voice_id": "verse"}, session_update("verse")),
        ({"voice": "echo", "instructions": "be brief"}, {}, session_update("echo", "be brief")),
        ({"instructions": "cfg"}, {"instructions": "opt \"q\" é"}, session_update("alloy", "opt \"q\" é")),
        # language, temperature and extra change nothing that is sent.
        ({}, {"language": "fr", "temperature": 0.2, "extra": {"a": 1}}, session_update("alloy")),
    ],
)
async def test_session_update_comes_first(testext, fake, settings, options, first):
    session = await open_session(testext, OPENAI.name, OPENAI.settings(fake, **settings), options)
    await session.push_text("at once")
    conn = await fake.next_conn()
    received = await conn.wait_messages(3)
    assert received[0] == first
    await session.close()


async def test_client_events_are_exact(testext, fake):
    session = await open_session(testext, OPENAI.name, OPENAI.settings(fake))
    conn = await fake.next_conn()
    await session.push_text("héllo \"there\"\n\u2028")
    await session.push_text("")
    await session.commit_input()
    await session.interrupt()
    await session.push_audio(b"\xff\x00\x10")
    received = await conn.wait_messages(8)
    item = lambda text: sorted_compact(
        {"type": "conversation.item.create",
         "item": {"type": "message", "role": "user", "content": [{"type": "input_text", "text": text}]}}
    )
    assert received[1:] == [
        item("héllo \"there\"\n\u2028"),
        sorted_compact({"type": "response.create"}),
        item(""),
        sorted_compact({"type": "response.create"}),
        sorted_compact({"type": "input_audio_buffer.commit"}),
        sorted_compact({"type": "response.create"}),
        sorted_compact({"type": "response.cancel"}),
    ]
    assert (await conn.wait_messages(9))[8] == sorted_compact({"type": "input_audio_buffer.append", "audio": b64(b"\xff\x00\x10")})
    await session.close()


async def test_service_events_map_to_realtime_events(testext, fake, logs):
    session = await open_session(testext, OPENAI.name, OPENAI.settings(fake))
    conn = await fake.next_conn()
    for message in [
        {"type": "session.created", "session": {}},
        {"type": "response.audio.delta", "delta": "AAEC"},
        {"delta": "AA*C", "type": "response.audio.delta"},
        {"type": "response.audio_transcript.delta", "delta": "Hel"},
        {"type": "conversation.item.input_audio_transcription.completed", "transcript": "hi"},
        {"type": "input_audio_buffer.speech_started"},
        {"type": "input_audio_buffer.speech_stopped"},
        {"type": "response.cancelled"},
        {"type": "response.done", "response": {}},
        {"type": "error", "error": {"message": "bad", "code": "x"}},
        {"type": "response.audio.delta"},
        "not json",
        {"type": "response.audio.delta", "delta": "AA=="},
    ]:
        await conn.send(message if isinstance(message, str) else json.dumps(message))
    await conn.ws.send(json.dumps({"type": "response.cancelled"}).encode())  # binary: ignored
    await conn.ws.close()
    items = await session.drain()
    assert items[:8] == [
        {"kind": "audio_out", "bytes": b"\x00\x01\x02", "seq": 0, "is_final": False},
        {"kind": "audio_out", "bytes": b"", "seq": 1, "is_final": False},
        {"kind": "outbound_text", "text": "Hel", "is_final": False},
        {"kind": "inbound_transcript", "text": "hi", "is_final": True},
        {"kind": "user_speech_started"},
        {"kind": "user_speech_ended"},
        {"kind": "barge_in"},
        {"error": "backend rejected request (0): openai realtime: bad"},
    ]
    assert items[8]["error"].startswith("transport error: openai realtime parse: missing field `delta` at line 1 column ")
    assert items[9]["error"].startswith("transport error: openai realtime parse: ")
    assert items[10:] == [{"kind": "audio_out", "bytes": b"\x00", "seq": 2, "is_final": False}, {"kind": "done"}]
    warnings = [e for e in logs() if e["level"] == "WARN"]
    assert len(warnings) == 1
    assert warnings[0]["fields"] == {"backend": "openai_realtime", "seq": "1"}


async def test_refused_handshake_and_missing_key(testext, fake, monkeypatch):
    fake.reject_status = 401
    with pytest.raises(RuntimeError) as info:
        await open_session(testext, OPENAI.name, OPENAI.settings(fake))
    assert str(info.value).startswith("transport error: ws connect: ")
    assert "401" in str(info.value)
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    settings = OPENAI.settings(fake)
    del settings["api_key"]
    fake.reject_status = None
    with pytest.raises(RuntimeError, match="^authentication failed$"):
        await open_session(testext, OPENAI.name, settings)
    assert fake.conns == []


async def test_key_that_cannot_stand_in_a_header(testext, fake):
    with pytest.raises(RuntimeError) as info:
        await open_session(testext, OPENAI.name, OPENAI.settings(fake, api_key=KEY + "\n"))
    assert str(info.value) == 'transport error: ws header value "Authorization": failed to parse header value'
    assert fake.conns == []


async def test_capabilities(testext):
    caps = testext.rt_capabilities("openai_realtime")
    assert caps["backend_kind"] == "openai_realtime"
    assert caps["transport_kind"] == "websocket"
    assert caps["plain_tts"] is False and caps["realtime_bidirectional"] is True
    voices = caps["voice_library"]["voices"]
    assert [v["id"] for v in voices] == ["alloy", "ash", "ballad", "coral", "echo", "sage", "shimmer", "verse"]
    assert voices[5]["gender"] == "female" and voices[7]["gender"] == "male"
    assert caps["max_concurrent_streams"] == 8 and caps["typical_ttfb_ms"] == 220
    assert [f["kind"] for f in caps["supported_output_formats"]] == ["pcm", "mulaw"]
