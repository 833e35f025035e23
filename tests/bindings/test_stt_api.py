"""The surface of the `stt` submodule: classes, functions, signatures,
docstrings, the factories and the argument rules of every call."""

import asyncio
import inspect
import math
import os
import pathlib

import pytest

from velto_agents._native import stt

MODULE = "velto_agents._native.stt"
CLASSES = ["Capabilities", "AudioInput", "Transcript", "StreamEvent", "StreamingSession",
           "StreamEventIter", "SpeechToText"]
FUNCTIONS = ["audio_file", "audio_bytes", "audio_pcm", "mock_speech_to_text", "stt_openai",
             "stt_deepgram", "stt_assemblyai", "stt_whisper"]


def test_registration_order():
    assert stt.__all__ == CLASSES + FUNCTIONS


@pytest.mark.parametrize("name", CLASSES)
def test_classes_have_no_constructor_and_cannot_be_subclassed(name):
    cls = getattr(stt, name)
    assert cls.__module__ == MODULE
    with pytest.raises(TypeError) as e:
        cls()
    assert str(e.value) == f"No constructor defined for {name}"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", CLASSES)
def test_class_docstrings(name):
    doc = getattr(stt, name).__doc__
    if name != "StreamingSession":
        assert doc is None
        return
    first, second = doc.split("\n\n")
    assert "asynchronous mutex" in first and "async methods" in first
    assert "`VoiceSession.open`" in second and "runtime error" in second


SIGNATURES = {
    "audio_file": "(path)",
    "audio_bytes": "(data, format)",
    "audio_pcm": "(samples, sample_rate, channels)",
    "mock_speech_to_text": "(text=None, language=None)",
    "stt_openai": "(api_key, *, model=None, organization=None, language=None)",
    "stt_deepgram": "(api_key, *, model=None, language=None)",
    "stt_assemblyai": "(api_key, *, model=None, language=None, speaker_labels=False)",
    "stt_whisper": "(model_path, *, language=None, n_threads=None, gpu=False, beam_size=1)",
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_signatures_and_module(name):
    fn = getattr(stt, name)
    assert str(inspect.signature(fn)) == SIGNATURES[name]
    assert fn.__module__ == "stt"


METHODS = [
    ("SpeechToText", "capabilities", "(self, /)"),
    ("SpeechToText", "backend_kind", "(self, /)"),
    ("SpeechToText", "transport_kind", "(self, /)"),
    ("SpeechToText", "transcribe",
     "(self, /, input, *, language=None, model=None, diarize=False, punctuation=True, "
     "profanity_filter=False, keywords=None, initial_prompt=None, extra=None)"),
    ("SpeechToText", "open_stream",
     "(self, /, *, format=None, language=None, diarize=False, model=None, extra=None)"),
    ("StreamingSession", "push_audio", "(self, /, data)"),
    ("StreamingSession", "finish", "(self, /)"),
    ("StreamingSession", "close", "(self, /)"),
    ("StreamingSession", "capabilities", "(self, /)"),
    ("StreamingSession", "events", "(self, /)"),
    ("Transcript", "to_dict", "(self, /)"),
    ("StreamEvent", "to_dict", "(self, /)"),
    ("Capabilities", "to_dict", "(self, /)"),
]


@pytest.mark.parametrize("cls, name, sig", METHODS)
def test_method_signatures(cls, name, sig):
    assert str(inspect.signature(getattr(getattr(stt, cls), name))) == sig


def test_method_order_and_docstrings():
    members = [m for m in vars(stt.SpeechToText) if not m.startswith("__")]
    assert members == ["capabilities", "backend_kind", "transport_kind", "transcribe", "open_stream"]
    assert stt.SpeechToText.transcribe.__doc__ == (
        "`transcribe(input, language=None, model=None, diarize=False, ...)`.")
    assert stt.SpeechToText.open_stream.__doc__ in ("", None)
    assert stt.StreamingSession.events.__doc__ == (
        "Open an async iterator over events. Each `__anext__` pulls one\n"
        "`StreamEvent` from the underlying session's stream.")
    for name in ("push_audio", "finish", "close", "capabilities"):
        assert getattr(stt.StreamingSession, name).__doc__ in ("", None)
    assert [m for m in vars(stt.Capabilities) if not m.startswith("__")] == [
        "to_dict", "batch", "streaming_push", "realtime_microphone", "diarization",
        "word_timestamps", "language_detection", "requires_network", "partial_results",
        "vad_endpointing", "cost_per_audio_min_usd", "max_audio_secs", "min_chunk_ms"]


def test_function_docstrings():
    assert stt.audio_file.__doc__ == "`audio_file(path)` \u2014 wrap a path on disk as an `AudioInput`."
    lines = stt.audio_bytes.__doc__.split("\n")
    assert lines[0] == "`audio_bytes(data, format)` \u2014 wrap an in-memory buffer."
    assert len(lines) == 3
    for name in ("wav", "mp3", "flac", "ogg", "opus", "webm", "mp4", "m4a", "aac"):
        assert f'`"{name}"`' in stt.audio_bytes.__doc__
    assert stt.audio_pcm.__doc__ == ("`audio_pcm(samples, sample_rate, channels)` \u2014 wrap an\n"
                                     "already-decoded f32 PCM buffer (mono or interleaved).")
    assert 'language="en"' in stt.mock_speech_to_text.__doc__
    assert stt.stt_openai.__doc__.startswith(
        "`stt_openai(api_key, *, model=None, organization=None, language=None)`.\n")
    assert "env:" in stt.stt_openai.__doc__ and "file:" in stt.stt_openai.__doc__
    assert stt.stt_deepgram.__doc__ == "`stt_deepgram(api_key, *, model=None, language=None)`."
    assert stt.stt_assemblyai.__doc__ == (
        "`stt_assemblyai(api_key, *, model=None, language=None, speaker_labels=False)`.")
    whisper = stt.stt_whisper.__doc__.split("\n")
    assert len(whisper) == 4 and "ModelLoad" in stt.stt_whisper.__doc__


# ---- factories -----------------------------------------------------------------------------

KINDS = [
    (lambda: stt.mock_speech_to_text(), "mock", "local_model"),
    (lambda: stt.stt_openai("sk-test"), "openai", "rest"),
    (lambda: stt.stt_deepgram("env:DG_KEY"), "deepgram", "hybrid"),
    (lambda: stt.stt_assemblyai("file:/nowhere"), "assemblyai", "hybrid"),
    (lambda: stt.stt_whisper("/no/such/model.bin"), "whisper_local", "local_model"),
]


@pytest.mark.parametrize("make, backend, transport", KINDS)
def test_factory_kinds(make, backend, transport):
    b = make()
    assert type(b) is stt.SpeechToText
    assert b.backend_kind() == backend
    assert b.transport_kind() == transport
    assert type(b.capabilities()) is stt.Capabilities
    assert b.capabilities() is not b.capabilities()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: stt.stt_openai(1), "argument 'api_key': 'int' object cannot be converted to 'PyString'"),
        (lambda: stt.stt_openai("k", model=3), "argument 'model': 'int' object cannot be converted to 'PyString'"),
        (lambda: stt.stt_openai("k", "m"), "stt_openai() takes 1 positional arguments but 2 were given"),
        (lambda: stt.stt_openai(), "stt_openai() missing 1 required positional argument: 'api_key'"),
        (lambda: stt.stt_deepgram("k", tier="x"), "stt_deepgram() got an unexpected keyword argument 'tier'"),
        (lambda: stt.stt_assemblyai("k", speaker_labels=None),
         "argument 'speaker_labels': 'NoneType' object cannot be converted to 'PyBool'"),
        (lambda: stt.stt_assemblyai("k", speaker_labels=1),
         "argument 'speaker_labels': 'int' object cannot be converted to 'PyBool'"),
        (lambda: stt.stt_whisper("m", gpu="yes"), "argument 'gpu': 'str' object cannot be converted to 'PyBool'"),
        (lambda: stt.stt_whisper("m", n_threads=1.5), "argument 'n_threads': 'float' object cannot be interpreted as an integer"),
        (lambda: stt.mock_speech_to_text(text=b"x"), "argument 'text': 'bytes' object cannot be converted to 'PyString'"),
        (lambda: stt.audio_file(3), "argument 'path': expected str, bytes or os.PathLike object, not int"),
        (lambda: stt.audio_bytes(bytearray(b"x"), "wav"), "argument 'data': 'bytearray' object cannot be converted to 'PyBytes'"),
        (lambda: stt.audio_bytes(b"x", 1), "argument 'format': 'int' object cannot be converted to 'PyString'"),
        (lambda: stt.audio_pcm("abc", 1, 1), "argument 'samples': Can't extract `str` to `Vec`"),
        (lambda: stt.audio_pcm(3, 1, 1), "argument 'samples': 'int' object cannot be converted to 'Sequence'"),
        (lambda: stt.audio_pcm([1.0, "x"], 1, 1), "argument 'samples': must be real number, not str"),
        (lambda: stt.audio_pcm([], 1.0, 1), "argument 'sample_rate': 'float' object cannot be interpreted as an integer"),
        (lambda: stt.audio_pcm([], 1, None), "argument 'channels': 'NoneType' object cannot be interpreted as an integer"),
    ],
)
def test_argument_type_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: stt.audio_pcm([], -1, 1),
        lambda: stt.audio_pcm([], 2**32, 1),
        lambda: stt.audio_pcm([], 1, 70000),
        lambda: stt.stt_whisper("m", n_threads=-1),
        lambda: stt.stt_whisper("m", beam_size=65536),
    ],
)
def test_integer_out_of_range(call):
    with pytest.raises(OverflowError) as e:
        call()
    assert str(e.value) == "out of range integral type conversion attempted"


def test_audio_inputs_accept_their_edge_values():
    class Index:
        def __index__(self):
            return 16000

    class Raw(bytes):
        pass

    assert type(stt.audio_file("x.wav")) is stt.AudioInput
    assert type(stt.audio_file(pathlib.Path("/tmp/x.wav"))) is stt.AudioInput
    assert type(stt.audio_bytes(b"", "WAV")) is stt.AudioInput
    assert type(stt.audio_bytes(Raw(b"ab"), "Mp3")) is stt.AudioInput
    assert type(stt.audio_pcm([], 0, 0)) is stt.AudioInput
    assert type(stt.audio_pcm([1, 0.5, True], Index(), 2)) is stt.AudioInput
    assert type(stt.audio_pcm((0.1, 1e300), 4294967295, 65535)) is stt.AudioInput
    a = stt.audio_pcm([], 1, 1)
    assert not [m for m in dir(a) if not m.startswith("__")]


@pytest.mark.parametrize("name", ["wav", "WAV", "Mp3", "OPUS", "flac", "ogg", "webm", "mp4", "m4a", "M4A", "aac"])
def test_format_names_accepted(name):
    stt.audio_bytes(b"x", name)


@pytest.mark.parametrize(
    "name, shown",
    [("pcm", '"pcm"'), ("mulaw", '"mulaw"'), ("wave", '"wave"'), ("", '""'), ("XYZ", '"xyz"'),
     ('W"a\n', '"w\\"a\\n"')],
)
def test_format_names_refused(name, shown):
    with pytest.raises(ValueError) as e:
        stt.audio_bytes(b"x", name)
    assert str(e.value) == f"unknown audio format {shown}"


# ---- transcribe and open_stream ---------------------------------------------------------------


async def test_transcribe_defaults_and_language(tmp_path):
    mock = stt.mock_speech_to_text()
    t = await mock.transcribe(stt.audio_bytes(b"abcd", "wav"))
    assert (t.text, t.language, t.backend, t.model_id) == ("mock transcript (4 bytes)", "en", "mock", "mock-stt-1")
    t = await mock.transcribe(
        input=stt.audio_bytes(b"", "wav"), language="de", keywords=["a", "b"], diarize=True,
        punctuation=False, profanity_filter=True, initial_prompt="p", model="m", extra={"x": [1]})
    assert t.language == "de"
    path = tmp_path / "a.wav"
    path.write_bytes(b"123")
    t = await stt.mock_speech_to_text(text="fixed", language="fr").transcribe(stt.audio_file(path))
    assert (t.text, t.language) == ("fixed", "fr")
    with pytest.raises(RuntimeError) as e:
        await stt.mock_speech_to_text().transcribe(stt.audio_file(tmp_path / "missing.wav"))
    assert str(e.value).startswith("io: ")


async def test_transcribe_pcm_durations():
    mock = stt.mock_speech_to_text()
    t = await mock.transcribe(stt.audio_pcm([0.0] * 16000, 8000, 2))
    assert t.duration_secs == 1.0
    empty = await mock.transcribe(stt.audio_pcm([], 0, 0))
    assert empty.duration_secs == 0.0


async def test_one_input_for_two_concurrent_calls():
    mock = stt.mock_speech_to_text()
    audio = stt.audio_bytes(b"12345", "ogg")
    a, b = await asyncio.gather(mock.transcribe(audio), mock.transcribe(audio, language="es"))
    assert a is not b
    assert (a.text, a.language, b.text, b.language) == (
        "mock transcript (5 bytes)", "en", "mock transcript (5 bytes)", "es")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"diarize": 1}, "argument 'diarize': 'int' object cannot be converted to 'PyBool'"),
        ({"punctuation": None}, "argument 'punctuation': 'NoneType' object cannot be converted to 'PyBool'"),
        ({"keywords": "abc"}, "argument 'keywords': Can't extract `str` to `Vec`"),
        ({"keywords": ["a", 1]}, "argument 'keywords': 'int' object cannot be converted to 'PyString'"),
        ({"language": 1}, "argument 'language': 'int' object cannot be converted to 'PyString'"),
        ({"initial_prompt": 2}, "argument 'initial_prompt': 'int' object cannot be converted to 'PyString'"),
        ({"bogus": 2}, "SpeechToText.transcribe() got an unexpected keyword argument 'bogus'"),
    ],
)
async def test_transcribe_argument_errors(kwargs, message):
    mock = stt.mock_speech_to_text()
    with pytest.raises(TypeError) as e:
        mock.transcribe(stt.audio_bytes(b"", "wav"), **kwargs)
    assert str(e.value) == message


async def test_transcribe_input_must_be_an_audio_input():
    mock = stt.mock_speech_to_text()
    with pytest.raises(TypeError) as e:
        mock.transcribe(b"raw")
    assert str(e.value) == "argument 'input': 'bytes' object cannot be converted to 'AudioInput'"
    with pytest.raises(TypeError) as e:
        mock.transcribe()
    assert str(e.value) == "SpeechToText.transcribe() missing 1 required positional argument: 'input'"
    with pytest.raises(TypeError) as e:
        mock.transcribe(stt.audio_file("x"), "en")
    assert str(e.value) == "SpeechToText.transcribe() takes 1 positional arguments but 2 were given"


async def test_extra_refused_by_the_json_writer_raises_from_the_call():
    mock = stt.mock_speech_to_text()
    audio = stt.audio_file("x")
    with pytest.raises(RuntimeError):
        mock.transcribe(audio, extra={"x": math.nan})
    with pytest.raises(TypeError):
        mock.transcribe(audio, extra=object())
    with pytest.raises(RuntimeError):
        mock.open_stream(extra=[math.inf])


async def test_open_stream_formats():
    mock = stt.mock_speech_to_text()
    for name in ("m4a", "WAV", None):
        s = await mock.open_stream(format=name, language="en", diarize=True, model="x",
                                   extra={"k": 1})
        assert type(s) is stt.StreamingSession
        await s.close()
    with pytest.raises(ValueError) as e:
        mock.open_stream(format="pcm")
    assert str(e.value) == 'unknown audio format "pcm"'
    with pytest.raises(TypeError) as e:
        mock.open_stream("wav")
    assert str(e.value) == "SpeechToText.open_stream() takes 0 positional arguments but 1 was given"
    with pytest.raises(TypeError) as e:
        mock.open_stream(diarize=None)
    assert str(e.value) == "argument 'diarize': 'NoneType' object cannot be converted to 'PyBool'"


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: stt.stt_openai("k"), "capability not supported by backend: streaming_push"),
        (lambda: stt.stt_whisper("/no/model"), "capability not supported by backend: streaming_push"),
    ],
)
async def test_backends_without_live_streaming_refuse_open_stream(make, message):
    backend = make()
    with pytest.raises(RuntimeError) as e:
        await backend.open_stream()
    assert str(e.value) == message
    assert backend.backend_kind()  # still usable


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: stt.stt_openai("k"),
         "OpenAI batch needs an encoded container; encode PCM to WAV via stt-audio first"),
        (lambda: stt.stt_deepgram("k"),
         "PCM input requires WAV-encoding via stt-audio::wav before deepgram batch"),
        (lambda: stt.stt_assemblyai("k"),
         "PCM input requires WAV-encoding via stt-audio::wav before assembly batch"),
    ],
)
async def test_remote_backends_refuse_pcm_input(make, message):
    with pytest.raises(RuntimeError) as e:
        await make().transcribe(stt.audio_pcm([0.0], 16000, 1))
    assert message in str(e.value)


async def test_whisper_without_engine():
    backend = stt.stt_whisper("/no/such/model.bin", n_threads=0)
    with pytest.raises(RuntimeError) as e:
        await backend.transcribe(stt.audio_file("/no/such/audio.wav"))
    # The backend's own text, unchanged: it names the missing engine.
    assert str(e.value).startswith("model load failed: velto-agents-stt-runtime-whisper ")
    assert "whisper-cpp" in str(e.value)
    with pytest.raises(RuntimeError) as e:
        await backend.transcribe(stt.audio_file("/x"), diarize=True)
    assert str(e.value) == "capability not supported by backend: diarization"


async def test_unresolvable_key_fails_at_the_first_request_only():
    os.environ.pop("VELTO_TEST_NO_SUCH_KEY", None)
    backend = stt.stt_openai("env:VELTO_TEST_NO_SUCH_KEY")
    with pytest.raises(RuntimeError) as e:
        await backend.transcribe(stt.audio_bytes(b"RIFF", "wav"))
    assert str(e.value) == "authentication failed"


def test_awaitable_methods_need_a_running_loop():
    mock = stt.mock_speech_to_text()
    with pytest.raises(RuntimeError, match="no running event loop"):
        mock.transcribe(stt.audio_file("x"))
    with pytest.raises(RuntimeError, match="no running event loop"):
        mock.open_stream()
