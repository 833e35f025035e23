"""The record classes of the `stt` submodule: attributes, reprs and
dictionary forms of transcripts, stream events and capabilities."""

import asyncio
import struct

import pytest

from velto_agents._native import stt


def f32(x):
    """The double holding exactly the 32-bit float nearest `x`."""
    return struct.unpack("f", struct.pack("f", x))[0]


async def transcribe(text=None, audio=None, **kwargs):
    backend = stt.mock_speech_to_text(text=text)
    return await backend.transcribe(audio or stt.audio_bytes(b"abc", "wav"), **kwargs)


# ---- Transcript ------------------------------------------------------------------------------


async def test_transcript_attributes_and_dict():
    t = await transcribe("hello")
    assert (t.text, t.language, t.backend, t.model_id, t.cost_usd) == (
        "hello", "en", "mock", "mock-stt-1", None)
    assert t.duration_secs == 0.5
    d = t.to_dict()
    assert list(d) == ["backend", "cost_usd", "duration_secs", "language", "model_id",
                       "segments", "text"]
    assert d == {
        "backend": "mock", "cost_usd": None, "duration_secs": 0.5, "language": "en",
        "model_id": "mock-stt-1", "text": "hello",
        "segments": [{"confidence": None, "end_ms": 500, "speaker": None, "start_ms": 0,
                      "text": "hello", "words": []}],
    }
    assert list(d["segments"][0]) == ["confidence", "end_ms", "speaker", "start_ms", "text", "words"]


async def test_segments_are_built_anew_on_every_read():
    t = await transcribe("x")
    a, b = t.segments, t.segments
    assert a == b and a is not b
    a[0]["text"] = "changed"
    a.append({})
    assert t.segments == b
    assert t.to_dict()["segments"] == b


@pytest.mark.parametrize(
    "text, shown",
    [
        ("hello", '"hello"'),
        ("a" * 100, '"' + "a" * 40 + '"'),
        ("é" * 50, '"' + "é" * 40 + '"'),
        ("日本語" * 20, '"' + ("日本語" * 20)[:40] + '"'),
        ('say "hi"\nnow\t\\', '"say \\"hi\\"\\nnow\\t\\\\"'),
        ("nul\0", '"nul\\0"'),
        ("", '""'),
    ],
)
async def test_transcript_repr_text(text, shown):
    t = await transcribe(text)
    assert repr(t) == f'Transcript(backend="mock", lang=Some("en"), secs=0.50, text={shown})'


@pytest.mark.parametrize(
    "samples, rate, channels, secs",
    [(24000, 16000, 1, "1.50"), (0, 0, 0, "0.00"), (1000, 3000, 1, "0.33"), (16000, 8000, 2, "1.00")],
)
async def test_transcript_repr_seconds(samples, rate, channels, secs):
    t = await transcribe("s", stt.audio_pcm([0.0] * samples, rate, channels))
    assert repr(t) == f'Transcript(backend="mock", lang=Some("en"), secs={secs}, text="s")'


async def test_transcript_language_from_the_call():
    t = await transcribe("x", language="pt-BR")
    assert repr(t).startswith('Transcript(backend="mock", lang=Some("pt-BR"),')
    assert t.to_dict()["language"] == "pt-BR"


async def test_transcript_duration_is_the_stored_32_bit_value():
    t = await transcribe("x", stt.audio_pcm([0.0] * 1000, 3000, 1))
    assert t.duration_secs == f32(1 / 3)
    assert t.to_dict()["duration_secs"] == f32(1 / 3)
    assert t.segments[0]["end_ms"] == 333


# ---- StreamEvent -----------------------------------------------------------------------------


async def test_stream_event_partial_and_final():
    s = await stt.mock_speech_to_text(text='fin "al"').open_stream()
    await s.push_audio(b"abcd")
    await s.finish()
    await s.close()
    partial, final = [ev async for ev in s.events()]
    assert type(partial) is stt.StreamEvent
    assert partial.kind == "partial"
    assert repr(partial) == 'StreamEvent.Partial("(partial 4)")'
    d = partial.to_dict()
    assert list(d) == ["end_ms", "kind", "start_ms", "text", "words"]
    assert d == {"end_ms": 0, "kind": "partial", "start_ms": 0, "text": "(partial 4)", "words": []}
    assert final.kind == "final"
    assert repr(final) == 'StreamEvent.Final("fin \\"al\\"")'
    d = final.to_dict()
    assert list(d) == ["kind", "segment"]
    assert d["segment"] == {"confidence": 1.0, "end_ms": 0, "speaker": None, "start_ms": 0,
                            "text": 'fin "al"', "words": []}
    assert isinstance(d["segment"]["confidence"], float)
    assert partial.to_dict() is not partial.to_dict()


# ---- Capabilities ----------------------------------------------------------------------------

CAPS_KEYS = [
    "batch", "cost_per_audio_min_usd", "custom_vocabulary", "diarization", "language_detection",
    "languages", "max_audio_secs", "max_concurrent_streams", "min_chunk_ms", "partial_results",
    "profanity_filter", "punctuation", "real_time_factor", "realtime_microphone", "redaction",
    "requires_network", "streaming_push", "supported_audio_formats", "utterance_timestamps",
    "vad_endpointing", "word_timestamps",
]

BACKENDS = {
    "mock": lambda: stt.mock_speech_to_text(),
    "openai": lambda: stt.stt_openai("k"),
    "deepgram": lambda: stt.stt_deepgram("k"),
    "assemblyai": lambda: stt.stt_assemblyai("k"),
    "whisper": lambda: stt.stt_whisper("/no/model"),
}


@pytest.mark.parametrize(
    "name, shown, diarization",
    [
        ("mock", "Capabilities(batch=true, streaming=true, mic=true, diarization=SpeakerCount)", "speaker_count"),
        ("openai", "Capabilities(batch=true, streaming=false, mic=false, diarization=None)", "none"),
        ("deepgram", "Capabilities(batch=true, streaming=true, mic=true, diarization=SpeakerCount)", "speaker_count"),
        ("assemblyai", "Capabilities(batch=true, streaming=true, mic=true, diarization=NamedSpeakers)", "named_speakers"),
        ("whisper", "Capabilities(batch=true, streaming=false, mic=false, diarization=None)", "none"),
    ],
)
def test_capabilities_repr_and_dict(name, shown, diarization):
    c = BACKENDS[name]().capabilities()
    assert repr(c) == shown
    assert c.diarization == diarization
    d = c.to_dict()
    assert list(d) == CAPS_KEYS
    assert d["diarization"] == diarization
    for attr in ("batch", "streaming_push", "realtime_microphone", "word_timestamps",
                 "language_detection", "requires_network", "partial_results", "vad_endpointing",
                 "cost_per_audio_min_usd", "max_audio_secs", "min_chunk_ms"):
        assert getattr(c, attr) == d[attr], attr
    for flag in ("batch", "streaming_push", "utterance_timestamps", "punctuation", "redaction",
                 "custom_vocabulary", "profanity_filter"):
        assert type(d[flag]) is bool


def test_capabilities_values_of_the_backends():
    dg = stt.stt_deepgram("k").capabilities()
    assert dg.cost_per_audio_min_usd == 0.00430000014603138 == f32(0.0043)
    d = dg.to_dict()
    assert d["cost_per_audio_min_usd"] == 0.00430000014603138
    assert d["languages"]["kind"] == "subset"
    assert list(d["languages"]) == ["codes", "kind"]
    assert d["languages"]["codes"][:3] == ["en", "en-US", "en-GB"]
    assert {"kind": "mulaw", "sample_rate": 8000} in d["supported_audio_formats"]
    assert {"kind": "wav"} in d["supported_audio_formats"]
    aai = stt.stt_assemblyai("k").capabilities()
    assert aai.cost_per_audio_min_usd == 0.006200000178068876
    openai = stt.stt_openai("k").capabilities().to_dict()
    assert openai["languages"] == {"kind": "all"}
    assert openai["max_audio_secs"] == 1500 and openai["min_chunk_ms"] is None
    assert openai["real_time_factor"] is None
    whisper = stt.stt_whisper("/m").capabilities().to_dict()
    assert whisper["real_time_factor"] == f32(0.4)


async def test_session_capabilities_are_a_new_copy_each_call():
    backend = stt.mock_speech_to_text()
    s = await backend.open_stream()
    a, b = s.capabilities(), s.capabilities()
    assert a is not b
    assert a.to_dict() == b.to_dict() == backend.capabilities().to_dict()
    await s.close()
    del s
    assert a.to_dict()["batch"] is True  # the copy outlives the session


def test_records_are_read_only():
    c = stt.mock_speech_to_text().capabilities()
    with pytest.raises(AttributeError):
        c.batch = False
    with pytest.raises(AttributeError):
        c.other = 1

    async def made():
        return await transcribe("x")

    t = asyncio.run(made())
    with pytest.raises(AttributeError):
        t.text = "y"
