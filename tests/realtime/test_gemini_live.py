"""Gemini Live against a WebSocket fake: the key in the query (and nowhere
else), the exact setup and client messages, and the server messages."""

import json

import pytest

from .backends import GEMINI
from .conftest import KEY, open_session
from .fakes import b64, sorted_compact

pytestmark = pytest.mark.asyncio


def setup(voice="Puck", instructions=None, model="models/gemini-2.0-flash-live-001"):
    body = {
        "model": model,
        "generation_config": {
            "response_modalities": ["AUDIO"],
            "speech_config": {"voice_config": {"prebuilt_voice_config": {"voice_name": voice}}},
        },
    }
    if instructions is not None:
        body["system_instruction"] = {"parts": [{"text": instructions}]}
    return sorted_compact({"setup": body})


@pytest.mark.parametrize(
    "key, base_query, expected_query",
    [
        (KEY, "", f"key={KEY}"),
        ("a b&c=d/é", "?alt=1", "alt=1&key=a+b%26c%3Dd%2F%C3%A9"),
    ],
)
async def test_key_travels_only_in_the_query(testext, fake, key, base_query, expected_query):
    settings = GEMINI.settings(fake, api_key=key)
    settings["base_url"] += base_query
    session = await open_session(testext, GEMINI.name, settings)
    conn = await fake.next_conn()
    assert conn.path == GEMINI.path
    assert conn.raw_query == expected_query
    assert not any(key in v for (_, v) in conn.headers)
    await session.close()


@pytest.mark.parametrize(
    "settings, options, first",
    [
        ({}, {}, setup()),
        ({}, {"voice_id": "Kore"}, setup("Kore")),
        ({}, {"voice_id": ""}, setup("")),
        ({"model": "models/other", "instructions": "be \"brief\" ✓"}, {}, setup(instructions="be \"brief\" ✓", model="models/other")),
        ({"instructions": "cfg"}, {"instructions": ""}, setup(instructions="")),
        ({}, {"language": "de", "temperature": 1.5, "extra": [1]}, setup()),
    ],
)
async def test_setup_message_comes_first(testext, fake, settings, options, first):
    session = await open_session(testext, GEMINI.name, GEMINI.settings(fake, **settings), options)
    await session.push_text("at once")
    conn = await fake.next_conn()
    received = await conn.wait_messages(2)
    assert received[0] == first
    await session.close()


async def test_client_messages_are_exact(testext, fake):
    session = await open_session(testext, GEMINI.name, GEMINI.settings(fake))
    conn = await fake.next_conn()
    await session.push_text("hi \u00e9\n")
    await session.push_text("")
    await session.commit_input()  # sends nothing
    await session.interrupt()
    await session.push_audio(b"\x41")
    received = await conn.wait_messages(5)
    text = lambda t: sorted_compact({"client_content": {"turns": [{"role": "user", "parts": [{"text": t}]}], "turn_complete": True}})
    assert received[1:] == [
        text("hi \u00e9\n"),
        text(""),
        sorted_compact({"client_content": {"turns": [], "turn_complete": True}}),
        sorted_compact({"realtime_input": {"media_chunks": [{"data": "QQ==", "mime_type": "audio/pcm;rate=16000"}]}}),
    ]
    assert b64(b"\x41") == "QQ=="
    await session.close()


async def test_server_messages_map_to_events(testext, fake, logs):
    session = await open_session(testext, GEMINI.name, GEMINI.settings(fake))
    conn = await fake.next_conn()
    part = lambda mime, data: {"inlineData": {"mimeType": mime, "data": data}}
    for message in [
        {"setupComplete": {}},
        {"serverContent": {"modelTurn": {"parts": [part("audio/pcm;rate=24000", "AAEC"), {"text": "hello"}]}}},
        {"serverContent": {"modelTurn": {"parts": [part("image/png", "AAEC"), part("Audio/pcm", "AAEC")]}}},
        {"serverContent": {"modelTurn": {"parts": [part("audio/pcm", "A*EC")]}}},
        {"serverContent": {"turnComplete": "yes", "modelTurn": {"parts": [{"text": "dropped"}]}}},
        "not json",
        {"serverContent": {"inputTranscription": {"text": "in"}, "outputTranscription": {"text": "out"}, "interrupted": True}},
        {"serverContent": {"turnComplete": True}},
    ]:
        await conn.send(message if isinstance(message, str) else json.dumps(message))
    # A binary frame holding UTF-8 JSON is read like a text one.
    await conn.ws.send(json.dumps({"serverContent": {"modelTurn": {"parts": [part("audio/pcm", "AA==")]}}}).encode())
    await conn.ws.send(b"\xff\xfe")  # not UTF-8: dropped
    await conn.ws.close()
    assert await session.drain() == [
        {"kind": "audio_out", "bytes": b"\x00\x01\x02", "seq": 0, "is_final": False},
        {"kind": "outbound_text", "text": "hello", "is_final": False},
        {"kind": "audio_out", "bytes": b"", "seq": 1, "is_final": False},
        {"kind": "inbound_transcript", "text": "in", "is_final": True},
        {"kind": "outbound_text", "text": "out", "is_final": True},
        {"kind": "barge_in"},
        {"kind": "audio_out", "bytes": b"\x00", "seq": 2, "is_final": False},
        {"kind": "done"},
    ]
    warnings = [e for e in logs() if e["level"] == "WARN"]
    assert [w["fields"] for w in warnings] == [{"backend": "gemini_live", "seq": "1"}]


async def test_failures_never_show_the_key_or_the_url(testext, fake):
    fake.reject_status = 403
    with pytest.raises(RuntimeError) as info:
        await open_session(testext, GEMINI.name, GEMINI.settings(fake))
    assert str(info.value).startswith("transport error: ws connect: ")
    assert "127.0.0.1" not in str(info.value)
    # Nothing listens on the port any more.
    await fake.stop()
    with pytest.raises(RuntimeError) as info:
        await open_session(testext, GEMINI.name, GEMINI.settings(fake))
    assert str(info.value).startswith("transport error: ws connect: ")
    await fake.start()


async def test_capabilities(testext):
    caps = testext.rt_capabilities("gemini_live")
    assert caps["backend_kind"] == "gemini_live"
    assert caps["languages"] == {"kind": "all"}
    assert caps["max_concurrent_streams"] == 4 and caps["typical_ttfb_ms"] == 280
    assert [v["id"] for v in caps["voice_library"]["voices"]] == ["Puck", "Charon", "Kore", "Fenrir", "Aoede"]
