"""Dictionary forms and reprs of the record values that no backend reachable
from Python produces yet (words, speakers, speaker turns, utterance ends,
metadata, non-finite numbers). The test-only extension only builds the
values; what is checked is the public classes' behaviour."""

import math
import struct

import pytest

from velto_agents._native import stt


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


SEGMENT = {
    "text": "hi there", "start_ms": 100, "end_ms": 900,
    "words": [{"text": "hi", "start_ms": 100, "end_ms": 400, "confidence": 0.9},
              {"text": "there", "start_ms": 450, "end_ms": 900, "confidence": None}],
    "speaker": {"id": 2, "label": None},
    "confidence": 0.5,
}


def test_transcript_with_words_speakers_and_costs(testext):
    t = testext.stt_transcript({"text": "hi there", "language": None, "segments": [SEGMENT],
                                "duration_secs": 1.5, "backend": "deepgram", "model_id": None,
                                "cost_usd": 0.0062})
    assert type(t) is stt.Transcript
    assert repr(t) == 'Transcript(backend="deepgram", lang=None, secs=1.50, text="hi there")'
    assert t.cost_usd == 0.006200000178068876
    d = t.to_dict()
    assert d["cost_usd"] == 0.006200000178068876
    assert d["language"] is None and d["model_id"] is None
    seg = d["segments"][0]
    assert list(seg) == ["confidence", "end_ms", "speaker", "start_ms", "text", "words"]
    assert seg["speaker"] == {"id": 2, "label": None}
    assert seg["confidence"] == 0.5
    assert seg["words"][0] == {"confidence": f32(0.9), "end_ms": 400, "start_ms": 100, "text": "hi"}
    assert seg["words"][0]["confidence"] < 0.9
    assert list(seg["words"][0]) == ["confidence", "end_ms", "start_ms", "text"]
    assert seg["words"][1]["confidence"] is None
    assert t.segments == d["segments"]


@pytest.mark.parametrize("backend", ["openai", "deepgram", "assemblyai", "whisper_local", "mine"])
def test_transcript_backend_names(testext, backend):
    t = testext.stt_transcript({"backend": backend, "text": "x"})
    assert t.backend == backend == t.to_dict()["backend"]
    assert repr(t).startswith(f'Transcript(backend="{backend}", ')


@pytest.mark.parametrize("value, shown", [("nan", "NaN"), ("inf", "inf"), ("-inf", "-inf")])
def test_non_finite_numbers(testext, value, shown):
    t = testext.stt_transcript({"text": "x", "duration_secs": value, "cost_usd": value,
                                "segments": [{"text": "x", "confidence": value}]})
    attr = t.duration_secs
    assert math.isnan(attr) if value == "nan" else attr == float(value)
    assert repr(t) == f'Transcript(backend="openai", lang=None, secs={shown}, text="x")'
    d = t.to_dict()
    assert d["duration_secs"] is None and d["cost_usd"] is None
    assert d["segments"][0]["confidence"] is None


def test_stream_event_kinds(testext):
    turn = testext.stt_stream_event("speaker_turn", {"speaker": {"id": 1, "label": "Ann"}, "at_ms": 300})
    assert turn.kind == "speaker_turn"
    assert repr(turn) == "StreamEvent.SpeakerTurn(id=1, at_ms=300)"
    assert turn.to_dict() == {"at_ms": 300, "kind": "speaker_turn", "speaker": {"id": 1, "label": "Ann"}}
    end = testext.stt_stream_event("utterance_end", {"at_ms": 1200})
    assert end.kind == "utterance_end"
    assert repr(end) == "StreamEvent.UtteranceEnd(at_ms=1200)"
    assert end.to_dict() == {"at_ms": 1200, "kind": "utterance_end"}
    part = testext.stt_stream_event("partial", {"text": 'a "b"', "start_ms": 5, "end_ms": 9,
                                                "words": SEGMENT["words"]})
    assert repr(part) == 'StreamEvent.Partial("a \\"b\\"")'
    assert part.to_dict()["words"][1] == {"confidence": None, "end_ms": 900, "start_ms": 450, "text": "there"}
    final = testext.stt_stream_event("final", {"segment": SEGMENT})
    assert repr(final) == 'StreamEvent.Final("hi there")'
    assert final.to_dict()["segment"]["speaker"] == {"id": 2, "label": None}


@pytest.mark.parametrize(
    "payload, expected",
    [
        ({"request_id": "r1"}, {"kind": "metadata", "request_id": "r1"}),
        ({"kind": "mine", "n": 1}, {"kind": "mine", "n": 1}),
        (None, {"kind": "metadata"}),
        ({}, {"kind": "metadata"}),
    ],
)
def test_metadata_forms(testext, payload, expected):
    ev = testext.stt_stream_event("metadata", payload)
    assert ev.kind == "metadata"
    assert repr(ev) == "StreamEvent.Metadata(...)"
    assert ev.to_dict() == expected


@pytest.mark.parametrize(
    "payload, described",
    [("text", "a string"), (True, "a boolean"), (3, "an integer"), (1.5, "a float"), ([1], "a sequence")],
)
def test_metadata_without_dictionary_form(testext, payload, described):
    ev = testext.stt_stream_event("metadata", payload)
    with pytest.raises(RuntimeError) as e:
        ev.to_dict()
    assert str(e.value) == f"cannot serialize tagged newtype variant StreamEvent::Metadata containing {described}"
    assert ev.kind == "metadata" and repr(ev) == "StreamEvent.Metadata(...)"  # still usable
