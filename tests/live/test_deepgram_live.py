"""Deepgram live streams: the connection's URL and header, the formats it
refuses, and the events of every kind of service message."""

import json

import pytest

from .conftest import KEY, drain, open_session

TAIL = [("smart_format", "true"), ("interim_results", "true"), ("utterance_end_ms", "1000"), ("vad_events", "true")]
DETECT = [("model", "nova-3"), ("detect_language", "true")]


def pcm(rate, sample="i16"):
    return {"kind": "pcm", "sample_rate": rate, "channels": 1, "sample": sample}


@pytest.mark.parametrize(
    "options, settings, query",
    [
        ({}, {}, DETECT + TAIL),
        ({"language": "fr"}, {"language": "de"}, [("model", "nova-3"), ("language", "fr")] + TAIL),
        ({"language": ""}, {"language": "de"}, [("model", "nova-3"), ("language", "")] + TAIL),
        ({}, {"language": "de", "model": "nova-2"}, [("model", "nova-2"), ("language", "de")] + TAIL),
        ({"model": "", "diarize": True}, {}, [("model", ""), ("detect_language", "true"), ("diarize", "true")] + TAIL),
        ({"format": pcm(8000)}, {}, DETECT + TAIL + [("encoding", "linear16"), ("sample_rate", "8000")]),
        ({"format": pcm(48000, "i32")}, {}, DETECT + TAIL + [("encoding", "linear32"), ("sample_rate", "48000")]),
        ({"format": {"kind": "mulaw", "sample_rate": 8000}}, {},
         DETECT + TAIL + [("encoding", "mulaw"), ("sample_rate", "8000")]),
        ({"format": {"kind": "ogg"}}, {}, DETECT + TAIL + [("encoding", "ogg-opus")]),
        ({"format": {"kind": "mp3"}}, {}, DETECT + TAIL + [("encoding", "mp3")]),
        ({"format": {"kind": "flac"}}, {}, DETECT + TAIL + [("encoding", "flac")]),
        ({"format": {"kind": "opus"}}, {}, DETECT + TAIL + [("encoding", "opus")]),
        ({"format": {"kind": "wav"}}, {}, DETECT + TAIL),
        ({"format": {"kind": "webm"}}, {}, DETECT + TAIL),
        ({"format": {"kind": "mp4"}}, {}, DETECT + TAIL),
        ({"format": {"kind": "aac"}}, {}, DETECT + TAIL),
    ],
)
async def test_url_and_header(testext, live, options, settings, query):
    session = await open_session(testext, "deepgram", live.url(), options, **settings)
    testext.live_drop(session)
    await live.wait_ended()
    seen = live.seen[0]
    assert seen.path.split("?")[0] == "/v1/listen"
    assert seen.query == query
    assert seen.header("authorization") == f"Token {KEY}"


async def test_float_samples_are_refused(testext, live):
    with pytest.raises(RuntimeError, match="^unsupported audio format: deepgram live streaming takes"):
        await open_session(testext, "deepgram", live.url(), {"format": pcm(16000, "f32")})
    assert live.seen == []


def results(transcript, is_final, words=(), start=0.0, duration=1.0, confidence=None, alternatives=True):
    alternative = {"transcript": transcript, "words": list(words)}
    if confidence is not None:
        alternative["confidence"] = confidence
    message = {"type": "Results", "channel": {"alternatives": [alternative] if alternatives else []},
               "is_final": is_final, "speech_final": is_final, "start": start, "duration": duration}
    return json.dumps(message)


def dg(word, start, end, speaker=None, punctuated=None, confidence=0.5):
    w = {"word": word, "start": start, "end": end, "confidence": confidence}
    if speaker is not None:
        w["speaker"] = speaker
    if punctuated is not None:
        w["punctuated_word"] = punctuated
    return w


def word(text, start, end, confidence=0.5):
    return {"text": text, "start_ms": start, "end_ms": end, "confidence": confidence}


def turn_at(speaker, at):
    return {"kind": "speaker_turn", "speaker": {"id": speaker, "label": None}, "at_ms": at}


async def test_every_message_kind_maps_to_its_events(testext, live):
    speakers = [dg("a", 0.0, 0.25, 0), dg("b", 0.25, 0.5, 0), dg("c", 0.5, 0.75, 1, "C,"),
                dg("d", 0.75, 1.0, 1, ""), dg("e", 1.0, 1.25, 0)]
    live.initial = [
        results("partial text", False, [dg("hi", 2.5, 2.75, punctuated="Hi")], start=2.5, duration=1.25),
        results("a b c d e", True, speakers, confidence=0.75),
        results("no speakers", True, [dg("x", 0.0, 0.5)]),
        results("one", False, [dg("p", 0.0, 0.5, 1)]),
        results("two", False, [dg("q", 0.5, 1.0, 1)]),
        results("", True, alternatives=False),
        results("", False),
        '{"type":"UtteranceEnd","last_word_end":4.25,"channel":[0,1]}',
        '{"type":"UtteranceEnd"}',
        '{"type":"Metadata"}',
        '{"type":"Metadata","request_id":"r-1","model_info":{"name":"nova"},"other":1}',
        '{"type":"SpeechStarted","timestamp":1.5}',
        '{"type":"results","channel":{}}',
        '{"type":"Brand-new"}',
        "not json",
        '{"type":"Results","start":0,"duration":1}',
        results("bad speaker", False, [dg("z", 0.0, 0.5, 300)]),
        results("after errors", False),
    ]
    live.close_after_initial = True
    session = await open_session(testext, "deepgram", live.url())
    items = await drain(testext, testext.live_events(session))
    expected = [
        {"kind": "partial", "text": "partial text", "start_ms": 2500, "end_ms": 3750,
         "words": [word("Hi", 2500, 2750)]},
        turn_at(0, 0), turn_at(1, 500), turn_at(0, 1000),
        {"kind": "final", "segment": {
            "text": "a b c d e", "start_ms": 0, "end_ms": 1000, "speaker": {"id": 0, "label": None},
            "confidence": 0.75,
            "words": [word("a", 0, 250), word("b", 250, 500), word("C,", 500, 750), word("", 750, 1000),
                      word("e", 1000, 1250)]}},
        {"kind": "final", "segment": {"text": "no speakers", "start_ms": 0, "end_ms": 1000, "speaker": None,
                                      "confidence": None, "words": [word("x", 0, 500)]}},
        turn_at(1, 0),
        {"kind": "partial", "text": "one", "start_ms": 0, "end_ms": 1000, "words": [word("p", 0, 500)]},
        turn_at(1, 500),
        {"kind": "partial", "text": "two", "start_ms": 0, "end_ms": 1000, "words": [word("q", 500, 1000)]},
        {"kind": "partial", "text": "", "start_ms": 0, "end_ms": 1000, "words": []},
        {"kind": "utterance_end", "at_ms": 4250},
        {"kind": "utterance_end", "at_ms": 0},
        {"kind": "metadata", "model_info": None, "request_id": None},
        {"kind": "metadata", "model_info": {"name": "nova"}, "request_id": "r-1"},
    ]
    assert items[: len(expected)] == expected
    errors = items[len(expected): len(expected) + 3]
    assert [e["kind"] for e in errors] == ["error"] * 3
    assert all(e["error"].startswith("transport error: ws parse: ") for e in errors)
    assert "missing field `channel`" in errors[1]["error"]
    assert items[len(expected) + 3:] == [
        {"kind": "partial", "text": "after errors", "start_ms": 0, "end_ms": 1000, "words": []}
    ]


async def test_final_results_after_the_end_of_audio_are_delivered(testext, live):
    live.final = [results("last words", True, [dg("last", 0.0, 0.5)])]
    session = await open_session(testext, "deepgram", live.url())
    events = testext.live_events(session)
    await testext.live_push(session, b"\x00" * 640)
    await testext.live_finish(session)
    items = await drain(testext, events)
    assert [i["kind"] for i in items] == ["final"]
    assert items[0]["segment"]["text"] == "last words"
