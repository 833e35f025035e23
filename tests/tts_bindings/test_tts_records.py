"""The record classes of the `tts` submodule: attributes, reprs and
dictionary forms of audio outputs, audio chunks, realtime events and
capability records. Records of every shape are made through a test probe;
the classes themselves are checked on the public module."""

import json
import pathlib
import struct

import pytest

from velto_agents._native import tts


def f32(x):
    """The double holding exactly the 32-bit float nearest `x`."""
    return struct.unpack("f", struct.pack("f", x))[0]


RECORD_CLASSES = ["Capabilities", "AudioOutput", "AudioChunk", "RealtimeEvent"]


# ---- the classes ----------------------------------------------------------------------------

@pytest.mark.parametrize("name", RECORD_CLASSES)
def test_classes_have_no_constructor(name):
    cls = getattr(tts, name)
    assert cls.__module__ == "velto_agents._native.tts"
    assert cls.__text_signature__ is None and cls.__doc__ is None
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls, method, signature, doc", [
    ("AudioOutput", "samples", "($self)", "Return the raw PCM samples as a flat list of f32."),
    ("AudioOutput", "container_bytes", "($self)",
     "Return the container bytes (when the backend emitted MP3 /\nOpus / etc directly), or `None` if the "
     "result is PCM-only."),
    ("AudioOutput", "to_dict", "($self)", None),
    ("AudioChunk", "bytes", "($self)", None),
    ("Capabilities", "to_dict", "($self)", None),
    ("RealtimeEvent", "to_dict", "($self)", None),
])
def test_method_signatures_and_docstrings(cls, method, signature, doc):
    fn = getattr(getattr(tts, cls), method)
    assert (fn.__text_signature__, fn.__doc__) == (signature, doc)


ATTRIBUTES = {
    "AudioOutput": {"duration_secs", "characters_processed", "backend", "model_id", "voice_id_used",
                    "cost_usd", "sample_rate", "channels"},
    "AudioChunk": {"seq", "is_final"},
    "RealtimeEvent": {"kind"},
    "Capabilities": {"plain_tts", "voicegen_from_text", "sound_effects", "realtime_bidirectional",
                     "streaming_output", "style_control", "ssml", "prosody_control", "word_timestamps",
                     "requires_network", "voice_cloning", "dialogue_multispeaker", "typical_ttfb_ms",
                     "max_chars_per_request", "cost_per_1k_chars_usd", "cost_per_audio_min_usd"},
}
METHODS = {"AudioOutput": {"samples", "container_bytes", "to_dict"}, "AudioChunk": {"bytes"},
           "RealtimeEvent": {"to_dict"}, "Capabilities": {"to_dict"}}


@pytest.mark.parametrize("name", RECORD_CLASSES)
def test_members_are_read_only_attributes_and_methods(name, testext):
    cls = getattr(tts, name)
    public = {m for m in vars(cls) if not m.startswith("__")}
    assert public == ATTRIBUTES[name] | METHODS[name]
    for attr in ATTRIBUTES[name]:
        assert vars(cls)[attr].__doc__ is None
    obj = sample_record(testext, name)
    for attr in ATTRIBUTES[name]:
        with pytest.raises(AttributeError):
            setattr(obj, attr, 1)
    with pytest.raises(AttributeError):
        obj.other = 1


def sample_record(testext, name):
    return {
        "AudioOutput": lambda: testext.tts_a_audio_output({}),
        "AudioChunk": lambda: testext.tts_a_audio_chunk(b"", 0, False),
        "RealtimeEvent": lambda: testext.tts_a_realtime_event("done"),
        "Capabilities": lambda: testext.tts_a_capabilities({}),
    }[name]()


@pytest.mark.parametrize("name, method", [("AudioOutput", "to_dict"), ("AudioOutput", "samples"),
                                          ("AudioChunk", "bytes"), ("RealtimeEvent", "to_dict"),
                                          ("Capabilities", "to_dict")])
def test_methods_take_no_arguments(testext, name, method):
    obj = sample_record(testext, name)
    with pytest.raises(TypeError):
        getattr(obj, method)(1)
    with pytest.raises(TypeError):
        getattr(obj, method)(x=1)


# ---- AudioOutput ----------------------------------------------------------------------------

FULL_OUTPUT = {"format": {"kind": "pcm", "sample_rate": 24000, "channels": 2, "sample": "f32"},
               "duration_secs": 2.345, "characters_processed": 42, "backend": "openai",
               "model_id": "tts-1", "voice_id_used": "alloy", "cost_usd": 0.3, "sample_rate": 24000,
               "channels": 2}


def test_audio_output_attributes(testext):
    out = testext.tts_a_audio_output(FULL_OUTPUT, [0.5, -0.1, 1e-3], b"ID3\x00\xff")
    assert (out.backend, out.model_id, out.voice_id_used, out.sample_rate, out.channels,
            out.characters_processed) == ("openai", "tts-1", "alloy", 24000, 2, 42)
    assert out.duration_secs == f32(2.345) and out.cost_usd == f32(0.3) == 0.30000001192092896
    assert out.samples() == [0.5, f32(-0.1), f32(1e-3)]
    assert out.container_bytes() == b"ID3\x00\xff"
    assert out.samples() is not out.samples() and out.container_bytes() is not None
    assert repr(out) == 'AudioOutput(backend="openai", secs=2.35, voice=Some("alloy"))'


def test_audio_output_without_options(testext):
    out = testext.tts_a_audio_output({"backend": "mock", "duration_secs": 0.1})
    assert (out.model_id, out.voice_id_used, out.cost_usd, out.container_bytes(), out.samples()) == (
        None, None, None, None, [])
    assert (out.sample_rate, out.channels, out.characters_processed) == (0, 0, 0)
    assert repr(out) == 'AudioOutput(backend="mock", secs=0.10, voice=None)'


def test_audio_output_dict(testext):
    out = testext.tts_a_audio_output(FULL_OUTPUT, [0.5], b"abc")
    d = out.to_dict()
    assert d == {"backend": "openai", "characters_processed": 42, "cost_usd": 0.30000001192092896,
                 "duration_secs": f32(2.345),
                 "format": {"channels": 2, "kind": "pcm", "sample": "f32", "sample_rate": 24000},
                 "model_id": "tts-1", "voice_id_used": "alloy"}
    assert list(d) == sorted(d) and list(d["format"]) == sorted(d["format"])
    assert out.to_dict() is not d


@pytest.mark.parametrize("fmt, form", [
    ("mp3", {"kind": "mp3"}), ("wav", {"kind": "wav"}), ("flac", {"kind": "flac"}), ("ogg", {"kind": "ogg"}),
    ("opus", {"kind": "opus"}), ("webm", {"kind": "webm"}), ("mp4", {"kind": "mp4"}), ("aac", {"kind": "aac"}),
    ({"kind": "mulaw", "sample_rate": 8000}, {"kind": "mulaw", "sample_rate": 8000}),
    ({"kind": "pcm", "sample_rate": 16000, "channels": 1, "sample": "i16"},
     {"channels": 1, "kind": "pcm", "sample": "i16", "sample_rate": 16000}),
    ({"kind": "pcm", "sample_rate": 48000, "channels": 1, "sample": "i32"},
     {"channels": 1, "kind": "pcm", "sample": "i32", "sample_rate": 48000}),
])
def test_audio_output_formats(testext, fmt, form):
    d = testext.tts_a_audio_output({"format": fmt}).to_dict()
    assert d["format"] == form and list(d["format"]) == sorted(form)


@pytest.mark.parametrize("fields, text", [
    ({"backend": "", "duration_secs": 0.0}, 'AudioOutput(backend="", secs=0.00, voice=None)'),
    ({"backend": "elevenlabs", "duration_secs": 1.005, "voice_id_used": ""},
     'AudioOutput(backend="elevenlabs", secs=1.00, voice=Some(""))'),
    ({"backend": "xtts_v2", "duration_secs": 12345.678}, 'AudioOutput(backend="xtts_v2", secs=12345.68, voice=None)'),
    ({"backend": "my \"best\"", "voice_id_used": 'a"b\\c\n\t\r\x00\x01é'},
     'AudioOutput(backend="my \\"best\\"", secs=0.00, voice=Some("a\\"b\\\\c\\n\\t\\r\\0\\u{1}é"))'),
    ({"voice_id_used": "it's \u0301x \u00e9 \U0001F600 \x7f"},
     'AudioOutput(backend="mock", secs=0.00, voice=Some("it\'s \\u{301}x \u00e9 \U0001F600 \\u{7f}"))'),
    ({"duration_secs": "nan"}, 'AudioOutput(backend="mock", secs=NaN, voice=None)'),
    ({"duration_secs": "inf"}, 'AudioOutput(backend="mock", secs=inf, voice=None)'),
])
def test_audio_output_reprs(testext, fields, text):
    assert repr(testext.tts_a_audio_output(fields)) == text


@pytest.mark.parametrize("value", ["nan", "inf", "-inf"])
def test_audio_output_dict_non_finite_duration_is_none(testext, value):
    out = testext.tts_a_audio_output({"duration_secs": value})
    assert out.to_dict()["duration_secs"] is None
    assert out.duration_secs != out.duration_secs or abs(out.duration_secs) == float("inf")


@pytest.mark.parametrize("name", ["elevenlabs", "openai", "openai_realtime", "gemini_live", "moss_tts",
                                  "piper", "kokoro", "xtts_v2", "mock", "custom kind"])
def test_audio_output_backend_names(testext, name):
    out = testext.tts_a_audio_output({"backend": name})
    assert out.backend == out.to_dict()["backend"] == name


def test_container_bytes_large(testext):
    data = bytes(range(256)) * 4096
    out = testext.tts_a_audio_output({}, None, data)
    assert out.container_bytes() == data


# ---- AudioChunk -----------------------------------------------------------------------------

@pytest.mark.parametrize("data, seq, final, text", [
    (b"\x00" * 4096, 3, False, "AudioChunk(seq=3, bytes=4096, is_final=false)"),
    (b"", 0, True, "AudioChunk(seq=0, bytes=0, is_final=true)"),
    (b"ab", 2**64 - 1, True, "AudioChunk(seq=18446744073709551615, bytes=2, is_final=true)"),
])
def test_audio_chunk(testext, data, seq, final, text):
    chunk = testext.tts_a_audio_chunk(data, seq, final)
    assert (chunk.bytes(), chunk.seq, chunk.is_final, repr(chunk)) == (data, seq, final, text)
    assert type(chunk.bytes()) is bytes and not hasattr(chunk, "to_dict") and not hasattr(chunk, "words")


# ---- RealtimeEvent --------------------------------------------------------------------------

WORDS = [{"text": "hi", "start_ms": 0, "end_ms": 120}, {"text": "there", "start_ms": 130, "end_ms": 400}]

EVENTS = [
    ("audio_out", {"bytes": [0, 1, 255], "seq": 4, "is_final": True, "words": WORDS},
     {"kind": "audio_out", "chunk": {"bytes": [0, 1, 255], "is_final": True, "seq": 4,
                                     "words": [{"end_ms": 120, "start_ms": 0, "text": "hi"},
                                               {"end_ms": 400, "start_ms": 130, "text": "there"}]}}),
    ("audio_out", {}, {"kind": "audio_out", "chunk": {"bytes": [], "is_final": False, "seq": 0, "words": []}}),
    ("inbound_transcript", {"text": "hello", "is_final": False},
     {"is_final": False, "kind": "inbound_transcript", "text": "hello"}),
    ("outbound_text", {"text": "sure\n", "is_final": True}, {"is_final": True, "kind": "outbound_text", "text": "sure\n"}),
    ("outbound_words", {"words": WORDS[:1]}, {"kind": "outbound_words",
                                              "words": [{"end_ms": 120, "start_ms": 0, "text": "hi"}]}),
    ("outbound_words", {"words": []}, {"kind": "outbound_words", "words": []}),
    ("user_speech_started", None, {"kind": "user_speech_started"}),
    ("user_speech_ended", None, {"kind": "user_speech_ended"}),
    ("barge_in", None, {"kind": "barge_in"}),
    ("done", None, {"kind": "done"}),
    ("metadata", {"type": "session.created", "n": 1.5}, {"kind": "metadata", "n": 1.5, "type": "session.created"}),
    ("metadata", None, {"kind": "metadata"}),
    ("metadata", {}, {"kind": "metadata"}),
    ("metadata", {"kind": "rate_limits", "z": [1]}, {"kind": "rate_limits", "z": [1]}),
    ("metadata", {"nested": {"b": 1, "a": 2}}, {"kind": "metadata", "nested": {"a": 2, "b": 1}}),
]


def keys_sorted(value):
    if isinstance(value, dict):
        return list(value) == sorted(value) and all(keys_sorted(v) for v in value.values())
    if isinstance(value, list):
        return all(keys_sorted(v) for v in value)
    return True


@pytest.mark.parametrize("kind, fields, form", EVENTS)
def test_realtime_event_forms(testext, kind, fields, form):
    event = testext.tts_a_realtime_event(kind, fields)
    assert event.kind == kind
    assert repr(event) == f"RealtimeEvent.{kind}"
    d = event.to_dict()
    assert d == form and keys_sorted(d)


def test_audio_out_dict_carries_every_byte(testext):
    event = testext.tts_a_realtime_event("audio_out", {"size": 4800})
    d = event.to_dict()
    assert d["chunk"]["bytes"] == [7] * 4800 and repr(event) == "RealtimeEvent.audio_out"


@pytest.mark.parametrize("payload, described", [
    (True, "a boolean"), (False, "a boolean"), (3, "an integer"), (-3, "an integer"), (1.5, "a float"),
    ("text", "a string"), ([], "a sequence"), ([1, {"a": 1}], "a sequence"),
])
def test_metadata_payload_without_a_dictionary_form(testext, payload, described):
    event = testext.tts_a_realtime_event("metadata", payload)
    with pytest.raises(RuntimeError) as err:
        event.to_dict()
    assert str(err.value) == f"cannot serialize tagged newtype variant RealtimeEvent::Metadata containing {described}"
    assert event.kind == "metadata" and repr(event) == "RealtimeEvent.metadata"


# ---- Capabilities ---------------------------------------------------------------------------

CAPS_KEYS = ["cost_per_1k_chars_usd", "cost_per_audio_min_usd", "dialogue_multispeaker", "languages",
             "max_chars_per_request", "max_concurrent_streams", "partial_results", "plain_tts",
             "prosody_control", "real_time_factor", "realtime_bidirectional", "requires_network",
             "sound_effects", "ssml", "streaming_output", "style_control", "supported_output_formats",
             "typical_ttfb_ms", "voice_cloning", "voice_library", "voicegen_from_text", "word_timestamps"]

FLAGS = ["plain_tts", "voicegen_from_text", "sound_effects", "realtime_bidirectional", "streaming_output",
         "style_control", "ssml", "prosody_control", "word_timestamps", "requires_network"]


def test_capabilities_full_record(testext):
    caps = testext.tts_a_capabilities({
        "dialogue_multispeaker": 2,
        "voice_cloning": {"kind": "zero_shot", "min_sample_secs": 0.3},
        "voices": [["af", "Bella", "en-us", "female"], ["bm", "Lewis", "en-gb", "male"],
                   ["x", "X", "de", "neutral"], ["y", "Y", "fr", "unspecified"]],
        "languages": ["en", "de"],
        "cost_per_1k_chars_usd": 0.015, "cost_per_audio_min_usd": None, "real_time_factor": 0.2,
        "typical_ttfb_ms": 300, "max_chars_per_request": 4096, "max_concurrent_streams": 8,
        "formats": ["mp3", {"kind": "mulaw", "sample_rate": 8000}],
        "flags": ["plain_tts", "ssml", "partial_results", "requires_network"],
    })
    assert repr(caps) == "Capabilities(plain_tts=true, voicegen=false, dialogue=Some(2), sfx=false, realtime=false)"
    assert {f: getattr(caps, f) for f in FLAGS} == {f: f in ("plain_tts", "ssml", "requires_network") for f in FLAGS}
    assert (caps.dialogue_multispeaker, caps.typical_ttfb_ms, caps.max_chars_per_request) == (2, 300, 4096)
    assert (caps.cost_per_1k_chars_usd, caps.cost_per_audio_min_usd) == (f32(0.015), None)
    assert caps.voice_cloning == {"kind": "zero_shot", "min_sample_secs": f32(0.3)}
    assert caps.voice_cloning is not caps.voice_cloning
    d = caps.to_dict()
    assert list(d) == CAPS_KEYS and keys_sorted(d)
    assert d["voice_library"] == {"kind": "static", "voices": [
        {"gender": "female", "id": "af", "language": "en-us", "name": "Bella"},
        {"gender": "male", "id": "bm", "language": "en-gb", "name": "Lewis"},
        {"gender": "neutral", "id": "x", "language": "de", "name": "X"},
        {"gender": "unspecified", "id": "y", "language": "fr", "name": "Y"}]}
    assert d["languages"] == {"codes": ["en", "de"], "kind": "subset"}
    assert d["supported_output_formats"] == [{"kind": "mp3"}, {"kind": "mulaw", "sample_rate": 8000}]
    assert (d["real_time_factor"], d["max_concurrent_streams"], d["partial_results"]) == (f32(0.2), 8, True)
    assert d["cost_per_1k_chars_usd"] == f32(0.015) and d["cost_per_audio_min_usd"] is None


@pytest.mark.parametrize("fields, cloning, library, languages", [
    ({"voice_cloning": {"kind": "none"}}, {"kind": "none"}, None, None),
    ({"voice_cloning": {"kind": "finetune"}}, {"kind": "finetune"}, None, None),
    ({"voice_cloning": {"kind": "both", "min_sample_secs": 60}}, {"kind": "both", "min_sample_secs": 60.0}, None, None),
    ({"voices": None}, None, {"kind": "none"}, None),
    ({"voices": "dynamic"}, None, {"kind": "dynamic"}, None),
    ({"voices": []}, None, {"kind": "static", "voices": []}, None),
    ({"languages": "all"}, None, None, {"kind": "all"}),
    ({"languages": []}, None, None, {"codes": [], "kind": "subset"}),
])
def test_capabilities_tagged_members(testext, fields, cloning, library, languages):
    caps = testext.tts_a_capabilities(fields)
    d = caps.to_dict()
    if cloning is not None:
        assert d["voice_cloning"] == caps.voice_cloning == cloning
    if library is not None:
        assert d["voice_library"] == library
    if languages is not None:
        assert d["languages"] == languages


@pytest.mark.parametrize("fields, text", [
    ({"flags": [], "dialogue_multispeaker": None},
     "Capabilities(plain_tts=false, voicegen=false, dialogue=None, sfx=false, realtime=false)"),
    ({"flags": ["voicegen_from_text", "sound_effects", "realtime_bidirectional"], "dialogue_multispeaker": 255},
     "Capabilities(plain_tts=false, voicegen=true, dialogue=Some(255), sfx=true, realtime=true)"),
])
def test_capabilities_reprs(testext, fields, text):
    caps = testext.tts_a_capabilities(fields)
    assert repr(caps) == text
    assert caps.dialogue_multispeaker == fields["dialogue_multispeaker"]


def test_capabilities_non_finite_costs_in_the_dict(testext):
    caps = testext.tts_a_capabilities({"cost_per_1k_chars_usd": "nan",
                                       "voice_cloning": {"kind": "zero_shot", "min_sample_secs": "inf"}})
    d = caps.to_dict()
    assert d["cost_per_1k_chars_usd"] is None and d["voice_cloning"]["min_sample_secs"] is None
    assert caps.cost_per_1k_chars_usd != caps.cost_per_1k_chars_usd


# The capability records of every backend against the fixture the backend
# tests transcribed from the tables (its floats are the shortest decimal
# forms, so they are compared as 32-bit floats).
GOLDEN = json.loads((pathlib.Path(__file__).parent.parent / "tts" / "data" / "capabilities.json").read_text())
FACTORY_OF = {"elevenlabs": ("tts_elevenlabs", ("k",)), "openai": ("tts_openai", ("k",)),
              "openai_realtime": ("tts_openai_realtime", ("k",)), "gemini_live": ("tts_gemini_live", ("k",)),
              "moss": ("tts_moss", ()), "piper": ("tts_piper", ()), "kokoro": ("tts_kokoro", ("m", "v")),
              "xtts": ("tts_xtts", ())}


def as_f32(value):
    if isinstance(value, float):
        return f32(value)
    if isinstance(value, dict):
        return {k: as_f32(v) for k, v in value.items()}
    if isinstance(value, list):
        return [as_f32(v) for v in value]
    return value


def check_against_golden(caps, name):
    d = caps.to_dict()
    assert list(d) == CAPS_KEYS and keys_sorted(d)
    assert d == as_f32(GOLDEN[name])
    assert caps.voice_cloning == d["voice_cloning"]
    for attr in FLAGS + ["dialogue_multispeaker", "typical_ttfb_ms", "max_chars_per_request",
                         "cost_per_1k_chars_usd", "cost_per_audio_min_usd"]:
        assert getattr(caps, attr) == d[attr]


@pytest.mark.parametrize("name", list(FACTORY_OF))
def test_backend_capabilities_match_the_fixture(testext, name):
    factory, args = FACTORY_OF[name]
    check_against_golden(testext.tts_a_factory_capabilities(factory, args), name)


@pytest.mark.parametrize("name", list(FACTORY_OF))
def test_backend_capabilities_through_the_public_method(name):
    factory, args = FACTORY_OF[name]
    backend = getattr(tts, factory)(*args)
    caps = backend.capabilities()
    assert type(caps) is tts.Capabilities and caps is not backend.capabilities()
    check_against_golden(caps, name)


@pytest.mark.parametrize("cls, member", [("AudioOutput", "to_dict"), ("AudioOutput", "samples"),
                                         ("AudioChunk", "bytes"), ("RealtimeEvent", "to_dict"),
                                         ("Capabilities", "to_dict")])
def test_members_refuse_a_receiver_of_another_class(cls, member):
    with pytest.raises(TypeError):
        getattr(getattr(tts, cls), member)(tts.voice_library("x"))
    prop = next(iter(ATTRIBUTES[cls]))
    with pytest.raises(TypeError):
        vars(getattr(tts, cls))[prop].__get__(tts.voice_library("x"))
