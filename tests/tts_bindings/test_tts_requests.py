"""Voice references and synthesis requests of the `tts` submodule: their
builders' signatures, conversions and errors, and what the opaque objects
carry (read back through a test probe)."""

import struct

import pytest

from velto_agents._native import stt, tts


def f32(x):
    """The double holding exactly the 32-bit float nearest `x`."""
    return struct.unpack("f", struct.pack("f", x))[0]


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 4


NO_OPTIONS = {"language": None, "model": None, "style": None, "pitch": None, "rate": None,
              "volume": None, "output_format": None, "has_extra": False, "extra": None}


# ---- the functions and the two opaque classes -------------------------------------------

@pytest.mark.parametrize("name, signature, doc", [
    ("voice_library", "(id)", None),
    ("voice_described", "(description)", None),
    ("voice_cloned", "(audio)", None),
    ("tts_request",
     "(text, voice, *, language=None, model=None, style=None, pitch=None, rate=None, volume=None, extra=None)",
     "`tts_request(text, voice, *, language=None, model=None, style=None, pitch=None, rate=None, "
     "volume=None, extra=None)`."),
    ("sfx_request", "(prompt, *, duration_secs=None, extra=None)", None),
    ("dialogue_request", "(script, speakers)",
     "`dialogue_request(script, speakers)` \u2014 `script` is a list of\n"
     "`(speaker_tag, text)` tuples; `speakers` is a list of `(tag, voice)`\n"
     "tuples."),
])
def test_signatures_and_docstrings(name, signature, doc):
    fn = getattr(tts, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc


@pytest.mark.parametrize("cls", ["VoiceRef", "SynthesisRequest"])
def test_opaque_classes(cls):
    klass = getattr(tts, cls)
    assert klass.__module__ == "velto_agents._native.tts"
    assert klass.__doc__ is None and klass.__text_signature__ is None
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls}$"):
        klass()
    with pytest.raises(TypeError):
        type("Sub", (klass,), {})
    obj = tts.voice_library("a") if cls == "VoiceRef" else tts.sfx_request("x")
    assert repr(obj).startswith(f"<velto_agents._native.tts.{cls} object at 0x")
    assert obj == obj and obj != (tts.voice_library("a") if cls == "VoiceRef" else tts.sfx_request("x"))
    assert not [a for a in dir(obj) if not a.startswith("__")]


# ---- voices ---------------------------------------------------------------------------------

def test_library_and_described_voices(testext):
    assert testext.tts_a_voice(tts.voice_library("alloy")) == {"kind": "library", "id": "alloy"}
    assert testext.tts_a_voice(tts.voice_library(id="")) == {"kind": "library", "id": ""}
    assert testext.tts_a_voice(tts.voice_described("a calm voice")) == {
        "kind": "described", "description": "a calm voice"}


@pytest.mark.parametrize("make, sample", [
    (lambda: stt.audio_file("/tmp/x.wav"), {"kind": "file", "path": "/tmp/x.wav"}),
    (lambda: stt.audio_bytes(b"\x01\x02", "mp3"), {"kind": "bytes", "bytes": [1, 2], "format": {"kind": "mp3"}}),
    (lambda: stt.audio_pcm([0.5, 0.1], 8000, 2),
     {"kind": "pcm", "samples": [0.5, f32(0.1)], "sample_rate": 8000, "channels": 2}),
])
def test_cloned_voice_copies_the_sample(testext, make, sample):
    audio = make()
    first, second = tts.voice_cloned(audio), tts.voice_cloned(audio=audio)
    assert first is not second
    assert testext.tts_a_voice(first) == testext.tts_a_voice(second) == {"kind": "cloned", "sample": sample}


async def test_cloned_audio_stays_usable():
    audio = stt.audio_bytes(b"abc", "wav")
    tts.voice_cloned(audio)
    transcript = await stt.mock_speech_to_text(text="hi").transcribe(audio)
    assert transcript.text == "hi"


@pytest.mark.parametrize("fn, arg, message", [
    ("voice_library", 3, "argument 'id': 'int' object cannot be converted to 'PyString'"),
    ("voice_library", b"x", "argument 'id': 'bytes' object cannot be converted to 'PyString'"),
    ("voice_described", None, "argument 'description': 'NoneType' object cannot be converted to 'PyString'"),
    ("voice_cloned", b"abc", "argument 'audio': 'bytes' object cannot be converted to 'AudioInput'"),
    ("voice_cloned", "x.wav", "argument 'audio': 'str' object cannot be converted to 'AudioInput'"),
])
def test_voice_argument_errors(fn, arg, message):
    with pytest.raises(TypeError) as err:
        getattr(tts, fn)(arg)
    assert str(err.value) == message


@pytest.mark.parametrize("call", [
    lambda: tts.voice_library(),
    lambda: tts.voice_library("a", "b"),
    lambda: tts.voice_library(name="a"),
    lambda: tts.voice_cloned(),
])
def test_voice_call_shape_errors(call):
    with pytest.raises(TypeError):
        call()


# ---- speech requests -----------------------------------------------------------------------

def test_speech_request_without_options(testext):
    request = tts.tts_request("hello", tts.voice_library("x"))
    assert testext.tts_a_request(request) == {
        "kind": "speech", "text": "hello", "voice": {"kind": "library", "id": "x"}, "options": NO_OPTIONS}


@pytest.mark.parametrize("kwargs, options", [
    ({"language": "de"}, {"language": "de"}),
    ({"model": "m1", "style": "cheerful"}, {"model": "m1", "style": "cheerful"}),
    ({"pitch": 0.1, "rate": 2, "volume": Floaty()}, {"pitch": f32(0.1), "rate": 2.0, "volume": 2.5}),
    ({"pitch": Indexy(), "rate": True}, {"pitch": 4.0, "rate": 1.0}),
    ({"pitch": 1e300, "rate": -1e39}, {"pitch": "inf", "rate": "-inf"}),
    ({"volume": float("nan")}, {"volume": "nan"}),
    ({"language": None, "model": None, "style": None, "pitch": None, "rate": None, "volume": None,
      "extra": None}, {}),
    ({"extra": {}}, {"has_extra": True, "extra": {}}),
    ({"extra": {"b": [1, 2.5, None], "a": "x"}}, {"has_extra": True, "extra": {"a": "x", "b": [1, 2.5, None]}}),
    ({"extra": 0}, {"has_extra": True, "extra": 0}),
    ({"extra": [True]}, {"has_extra": True, "extra": [True]}),
])
def test_speech_request_options(testext, kwargs, options):
    got = testext.tts_a_request(tts.tts_request("t", tts.voice_described("d"), **kwargs))
    assert got["options"] == {**NO_OPTIONS, **options}
    assert got["voice"] == {"kind": "described", "description": "d"}


def test_speech_request_copies_its_voice(testext):
    voice = tts.voice_library("v")
    a, b = tts.tts_request("one", voice), tts.tts_request(text="two", voice=voice)
    assert testext.tts_a_request(a)["voice"] == testext.tts_a_request(b)["voice"] == testext.tts_a_voice(voice)


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((1, "v"), {}, TypeError, "argument 'text': 'int' object cannot be converted to 'PyString'"),
    (("t", "alloy"), {}, TypeError, "argument 'voice': 'str' object cannot be converted to 'VoiceRef'"),
    (("t", None), {}, TypeError, "argument 'voice': 'NoneType' object cannot be converted to 'VoiceRef'"),
    (("t", "V"), {"language": 1}, TypeError, "argument 'language': 'int' object cannot be converted to 'PyString'"),
    (("t", "V"), {"model": b"m"}, TypeError, "argument 'model': 'bytes' object cannot be converted to 'PyString'"),
    (("t", "V"), {"style": 2.0}, TypeError, "argument 'style': 'float' object cannot be converted to 'PyString'"),
    (("t", "V"), {"pitch": "high"}, TypeError, "argument 'pitch': must be real number, not str"),
    (("t", "V"), {"rate": [1]}, TypeError, "argument 'rate': must be real number, not list"),
    (("t", "V"), {"volume": object()}, TypeError, "argument 'volume': must be real number, not object"),
    # the first failing argument wins
    ((1, "alloy"), {"pitch": "x"}, TypeError, "argument 'text': 'int' object cannot be converted to 'PyString'"),
    (("t", "V"), {"style": 1, "pitch": "x"}, TypeError, "argument 'style': 'int' object cannot be converted to 'PyString'"),
])
def test_speech_request_argument_errors(args, kwargs, exc, message):
    args = tuple(tts.voice_library("v") if a == "V" else a for a in args)
    with pytest.raises(exc) as err:
        tts.tts_request(*args, **kwargs)
    assert str(err.value) == message


def test_number_beyond_a_float_overflows():
    with pytest.raises(OverflowError):
        tts.tts_request("t", tts.voice_library("v"), rate=10**400)
    with pytest.raises(OverflowError):
        tts.sfx_request("p", duration_secs=10**400)


@pytest.mark.parametrize("extra, exc", [
    (float("nan"), RuntimeError),
    ({"x": float("inf")}, RuntimeError),
    ([float("-inf")], RuntimeError),
    ({"x": object()}, TypeError),
    ({1j: 1}, TypeError),
])
def test_extra_refused_by_the_json_conversion(extra, exc):
    voice = tts.voice_library("v")
    with pytest.raises(exc) as err:
        tts.tts_request("t", voice, extra=extra)
    assert not str(err.value).startswith("argument ")
    with pytest.raises(exc):
        tts.sfx_request("p", extra=extra)


@pytest.mark.parametrize("call", [
    lambda v: tts.tts_request("t"),
    lambda v: tts.tts_request("t", v, "de"),
    lambda v: tts.tts_request("t", v, lang="de"),
    lambda v: tts.tts_request(voice=v),
])
def test_speech_request_call_shape_errors(call):
    with pytest.raises(TypeError):
        call(tts.voice_library("v"))


# ---- sound effects ---------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, duration, has_extra, extra", [
    ({}, None, False, None),
    ({"duration_secs": 3}, 3.0, False, None),
    ({"duration_secs": 0.1}, f32(0.1), False, None),
    ({"duration_secs": None, "extra": None}, None, False, None),
    ({"extra": {"loop": True}}, None, True, {"loop": True}),
])
def test_sound_effect_requests(testext, kwargs, duration, has_extra, extra):
    got = testext.tts_a_request(tts.sfx_request("thunder", **kwargs))
    assert got == {"kind": "sound_effect", "prompt": "thunder", "duration_secs": duration,
                   "options": {**NO_OPTIONS, "has_extra": has_extra, "extra": extra}}


@pytest.mark.parametrize("args, kwargs, message", [
    ((None,), {}, "argument 'prompt': 'NoneType' object cannot be converted to 'PyString'"),
    (("p",), {"duration_secs": "3"}, "argument 'duration_secs': must be real number, not str"),
])
def test_sound_effect_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as err:
        tts.sfx_request(*args, **kwargs)
    assert str(err.value) == message


def test_sound_effect_duration_is_keyword_only():
    with pytest.raises(TypeError):
        tts.sfx_request("p", 3)


# ---- dialogues -----------------------------------------------------------------------------

class Pair(tuple):
    pass


def test_dialogue_request(testext):
    a, b = tts.voice_library("va"), tts.voice_described("deep")
    request = tts.dialogue_request([("A", "hi"), Pair(("B", "hello")), ("A", "bye")],
                                   (("B", b), ("A", a), ("A", b)))
    assert testext.tts_a_request(request) == {
        "kind": "dialogue",
        "script": [["A", "hi"], ["B", "hello"], ["A", "bye"]],
        "speakers": [["B", {"kind": "described", "description": "deep"}],
                     ["A", {"kind": "library", "id": "va"}],
                     ["A", {"kind": "described", "description": "deep"}]],
        "options": NO_OPTIONS,
    }


def test_empty_dialogue(testext):
    got = testext.tts_a_request(tts.dialogue_request([], []))
    assert (got["script"], got["speakers"]) == ([], [])
    got = testext.tts_a_request(tts.dialogue_request(script=iter_free(), speakers=()))
    assert got["script"] == [["X", "y"]]


def iter_free():
    # any sequence, not only lists and tuples
    class Seq:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i:
                raise IndexError
            return ("X", "y")
    return Seq()


@pytest.mark.parametrize("script, speakers, exc, message", [
    ("ab", [], TypeError, "argument 'script': Can't extract `str` to `Vec`"),
    ([], "ab", TypeError, "argument 'speakers': Can't extract `str` to `Vec`"),
    (5, [], TypeError, "argument 'script': 'int' object cannot be converted to 'Sequence'"),
    ({"A": "x"}, [], TypeError, "argument 'script': 'dict' object cannot be converted to 'Sequence'"),
    ([["A", "x"]], [], TypeError, "argument 'script': 'list' object cannot be converted to 'PyTuple'"),
    ([("A",)], [], ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ([("A", "x", "y")], [], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ([("A", 1)], [], TypeError, "argument 'script': 'int' object cannot be converted to 'PyString'"),
    ([(None, "x")], [], TypeError, "argument 'script': 'NoneType' object cannot be converted to 'PyString'"),
    ([], [("A", "alloy")], TypeError, "argument 'speakers': 'str' object cannot be converted to 'VoiceRef'"),
    ([], [(1, "V")], TypeError, "argument 'speakers': 'int' object cannot be converted to 'PyString'"),
    ([], [("A",)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
    # script is converted first
    ([("A",)], "ab", ValueError, "expected tuple of length 2, but got tuple of length 1"),
])
def test_dialogue_argument_errors(script, speakers, exc, message):
    if isinstance(speakers, list):
        speakers = [tuple(tts.voice_library("v") if x == "V" else x for x in s) for s in speakers]
    with pytest.raises(exc) as err:
        tts.dialogue_request(script, speakers)
    assert str(err.value) == message
    assert type(err.value) is exc
