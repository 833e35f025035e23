"""AssemblyAI live sessions: the connection's URL and header, the formats it
refuses, and the events of every kind of service message."""

import json

import pytest

from .conftest import KEY, drain, open_session


def pcm(rate, sample="i16"):
    return {"kind": "pcm", "sample_rate": rate, "channels": 1, "sample": sample}


BASE = [("sample_rate", "16000"), ("encoding", "pcm_s16le"), ("format_turns", "true")]


@pytest.mark.parametrize(
    "options, settings, query",
    [
        ({}, {}, BASE),
        ({"format": {"kind": "wav"}}, {}, BASE),
        ({"format": pcm(8000)}, {}, [("sample_rate", "8000")] + BASE[1:]),
        ({"format": {"kind": "mulaw", "sample_rate": 8000}}, {},
         [("sample_rate", "8000"), ("encoding", "pcm_mulaw"), ("format_turns", "true")]),
        ({"language": "fr"}, {"language": "de"}, BASE + [("language_code", "fr")]),
        ({"language": ""}, {"language": "de"}, BASE + [("language_code", "")]),
        ({}, {"language": "de"}, BASE + [("language_code", "de")]),
        ({"model": "ignored", "diarize": True}, {}, BASE),
    ],
)
async def test_url_and_header(testext, live, options, settings, query):
    session = await open_session(testext, "assemblyai", live.url("/v3/ws"), options, **settings)
    testext.live_drop(session)
    await live.wait_ended()
    seen = live.seen[0]
    assert seen.path.split("?")[0] == "/v3/ws"
    assert seen.query == query
    assert seen.header("authorization") == KEY


async def test_query_is_form_encoded_after_the_base_query(testext, live):
    session = await open_session(testext, "assemblyai", live.url("/v3/ws?token=a%2Fb"), {"language": "pt BR&x"})
    testext.live_drop(session)
    await live.wait_ended()
    assert live.seen[0].path == "/v3/ws?token=a%2Fb&sample_rate=16000&encoding=pcm_s16le&format_turns=true&language_code=pt+BR%26x"


@pytest.mark.parametrize(
    "fmt",
    [pcm(16000, "i32"), pcm(16000, "f32")] + [{"kind": k} for k in ("mp3", "flac", "ogg", "opus", "webm", "mp4", "aac")],
)
async def test_formats_whose_bytes_cannot_be_announced_are_refused(testext, live, fmt):
    with pytest.raises(RuntimeError, match="^unsupported audio format: assemblyai live streaming takes"):
        await open_session(testext, "assemblyai", live.url("/v3/ws"), {"format": fmt})
    assert live.seen == []


def turn(transcript, end_of_turn, words=(), order=0, formatted=False, **extra):
    message = {"type": "Turn", "turn_order": order, "turn_is_formatted": formatted,
               "end_of_turn": end_of_turn, "transcript": transcript, **extra}
    if words is not None:
        message["words"] = [{"text": t, "start": s, "end": e, "confidence": c, "word_is_final": True}
                            for t, s, e, c in words]
    return json.dumps(message)


def word(text, start, end, confidence):
    return {"text": text, "start_ms": start, "end_ms": end, "confidence": confidence}


WORDS = [("hello", 100, 400, 0.5), ("world", 450, 900, 0.75)]


async def test_every_message_kind_maps_to_its_events(testext, live):
    live.initial = [
        '{"type":"Begin","id":"sess-1","expires_at":1700000000}',
        '{"type":"Begin"}',
        turn("hello wor", False, WORDS, end_of_turn_confidence=0.5),
        turn("Hello world.", True, WORDS, end_of_turn_confidence=0.25),
        turn("", True, None),
        turn("again", True, (), order=3),
        turn("Again.", True, (), order=3, formatted=True),
        '{"type":"begin","id":"x"}',
        '{"type":"SomethingNew","whatever":[1,2]}',
        '{"turn_order":1}',
        '{"type":"Turn","turn_order":1,"end_of_turn":false,"transcript":""}',
        '{"type":"Turn","turn_order":1,"turn_is_formatted":false,"end_of_turn":false,"transcript":"","words":null}',
        '{"type":"Turn","turn_order":1,"turn_is_formatted":false,"end_of_turn":false,"transcript":"","words":[{"text":"a","start":1.5,"end":2}]}',
        '{"type":"Begin"} {"type":"Begin"}',
        turn("after errors", False, ()),
        '{"type":"Termination","audio_duration_seconds":1.5}',
        turn("never read", False, ()),
    ]
    session = await open_session(testext, "assemblyai", live.url("/v3/ws"))
    items = await drain(testext, testext.live_events(session))
    segment = {"text": "Hello world.", "start_ms": 100, "end_ms": 900, "speaker": None, "confidence": 0.25,
               "words": [word("hello", 100, 400, 0.5), word("world", 450, 900, 0.75)]}
    empty = {"text": "", "start_ms": 0, "end_ms": 0, "speaker": None, "confidence": None, "words": []}
    expected_head = [
        {"kind": "metadata", "session_id": "sess-1"},
        {"kind": "metadata", "session_id": None},
        {"kind": "partial", "text": "hello wor", "start_ms": 100, "end_ms": 900,
         "words": [word("hello", 100, 400, 0.5), word("world", 450, 900, 0.75)]},
        {"kind": "final", "segment": segment},
        {"kind": "utterance_end", "at_ms": 900},
        {"kind": "final", "segment": empty},
        {"kind": "utterance_end", "at_ms": 0},
        {"kind": "final", "segment": {**empty, "text": "again"}},
        {"kind": "utterance_end", "at_ms": 0},
        {"kind": "final", "segment": {**empty, "text": "Again."}},
        {"kind": "utterance_end", "at_ms": 0},
    ]
    assert items[: len(expected_head)] == expected_head
    errors = items[len(expected_head): len(expected_head) + 5]
    assert [e["kind"] for e in errors] == ["error"] * 5
    assert all(e["error"].startswith("transport error: ws parse: ") for e in errors)
    assert "missing field `type`" in errors[0]["error"]
    assert "missing field `turn_is_formatted`" in errors[1]["error"]
    assert items[len(expected_head) + 5:] == [
        {"kind": "partial", "text": "after errors", "start_ms": 0, "end_ms": 0, "words": []}
    ]
    # Reading stopped at the Termination; the connection was then closed.
    await live.wait_ended()
    assert live.seen[0].closed_by_client


async def test_final_results_after_the_end_of_audio_are_delivered(testext, live):
    live.final = [turn("last words", True, [("last", 0, 300, 0.5)]), '{"type":"Termination"}']
    session = await open_session(testext, "assemblyai", live.url("/v3/ws"))
    events = testext.live_events(session)
    await testext.live_push(session, b"\x00" * 640)
    await testext.live_finish(session)
    items = await drain(testext, events)
    assert [i["kind"] for i in items] == ["final", "utterance_end"]
    assert items[0]["segment"]["text"] == "last words"
