"""ElevenLabs agent sessions against a WebSocket fake: the agent id and key,
the audio frames, and the agent's messages."""

import asyncio
import json

import pytest

from .backends import CONVAI
from .conftest import KEY, open_session

pytestmark = pytest.mark.asyncio

MISSING = ('internal: Conversational AI requires an agent_id (set ELEVENLABS_AGENT_ID or pass '
           'extra={"agent_id": ...})')


@pytest.mark.parametrize(
    "agent_id, options, expected_query",
    [
        ("agent-1", {}, "agent_id=agent-1"),
        ("", {"extra": {"agent_id": "abc"}}, "agent_id="),  # an empty configured id is used as it is
        (None, {"extra": {"agent_id": "a b&c"}}, "agent_id=a+b%26c"),
    ],
)
async def test_agent_id_and_key_header(testext, fake, agent_id, options, expected_query):
    session = await open_session(testext, CONVAI.name, CONVAI.settings(fake, agent_id=agent_id), options)
    conn = await fake.next_conn()
    assert conn.path == CONVAI.path
    assert conn.raw_query == expected_query
    assert [v for (n, v) in conn.headers if n == "xi-api-key"] == [KEY]
    assert conn.header("authorization") is None
    await session.close()


@pytest.mark.parametrize("options", [{}, {"extra": {"agent_id": 42}}, {"extra": ["agent_id"]}])
async def test_missing_agent_id_connects_nothing(testext, fake, options):
    with pytest.raises(RuntimeError) as info:
        await open_session(testext, CONVAI.name, CONVAI.settings(fake, agent_id=None, api_key="env:VELTO_UNSET_KEY"), options)
    assert str(info.value) == MISSING
    assert fake.conns == []


async def test_agent_messages_map_to_events_and_pings_get_no_reply(testext, fake):
    session, conn = await open_session(testext, CONVAI.name, CONVAI.settings(fake)), None
    conn = await fake.next_conn()
    for message in [
        {"type": "conversation_initiation_metadata", "conversation_initiation_metadata_event": {"conversation_id": "c"}},
        {"type": "ping", "ping_event": {"event_id": 1, "ping_ms": 5}},
        {"type": "audio", "audio_event": {"audio_base_64": "AAEC", "event_id": 1}},
        {"type": "audio", "audio_event": {"audio_base_64": "%%%%"}},
        {"type": "user_transcript", "user_transcription_event": {"user_transcript": "hey"}},
        {"type": "agent_response", "agent_response_event": {"agent_response": "hello"}},
        {"type": "agent_response", "agent_response_event": {}},
        {"type": "agent_response_correction", "agent_response_correction_event": {"agent_response": "x"}},
        {"type": "agent_response_correction", "agent_response_correction_event": {"corrected_response": "hi"}},
        {"type": "interruption", "interruption_event": {}},
        {"type": "ping"},
        {"no_type": 1},
        {"type": "vad_score", "vad_score_event": {"vad_score": 0.5}},
        "not json",
    ]:
        await conn.send(message if isinstance(message, str) else json.dumps(message))
    await conn.ws.send(json.dumps({"type": "interruption"}).encode())  # binary: ignored
    await conn.ws.close()
    items = await session.drain()
    assert items[:7] == [
        {"kind": "audio_out", "bytes": b"\x00\x01\x02", "seq": 0, "is_final": False},
        {"kind": "audio_out", "bytes": b"", "seq": 1, "is_final": False},
        {"kind": "inbound_transcript", "text": "hey", "is_final": True},
        {"kind": "outbound_text", "text": "hello", "is_final": True},
        {"kind": "outbound_text", "text": "hi", "is_final": True},
        {"kind": "barge_in"},
        {"error": items[6]["error"]},
    ]
    assert items[6]["error"].startswith("transport error: convai parse: missing field `ping_event`")
    assert items[7]["error"].startswith("transport error: convai parse: missing field `type`")
    assert items[8]["error"].startswith("transport error: convai parse: ")
    assert items[9:] == [{"kind": "done"}]
    assert conn.received == []  # no pong, nothing at all


async def test_unsupported_and_no_op_calls(testext, fake):
    session = await open_session(testext, CONVAI.name, CONVAI.settings(fake))
    conn = await fake.next_conn()
    with pytest.raises(RuntimeError) as info:
        await session.push_text("hello")
    assert str(info.value) == ("capability not supported by backend: convai expects audio input; use push_audio "
                               "(or convai's user_message API)")
    await session.commit_input()
    await session.interrupt()
    await session.push_audio(b"\x01\x02\x03")
    assert await conn.wait_messages(1) == ['{"user_audio_chunk":"AQID"}']
    await asyncio.sleep(0.1)
    assert len(conn.received) == 1
    await session.close()
    assert await session.drain() == [{"kind": "done"}]
