"""`tts.TextToSpeech` over the mock backend and a scripted one: the class
surface, the plain methods, the three awaitable methods and the conversion
of the `open_realtime` keywords."""

import asyncio
import inspect
import struct

import pytest

from velto_agents._native import tts

MODULE = "velto_agents._native.tts"

SIGNATURES = {
    ("TextToSpeech", "capabilities"): "($self)",
    ("TextToSpeech", "backend_kind"): "($self)",
    ("TextToSpeech", "transport_kind"): "($self)",
    ("TextToSpeech", "synthesize"): "($self, request)",
    ("TextToSpeech", "synthesize_stream"): "($self, request)",
    ("TextToSpeech", "open_realtime"): (
        "($self, *, voice_id=None, instructions=None, language=None, temperature=None, extra=None)"
    ),
    ("SynthesisStream", "close"): "($self)",
    ("SynthesisStream", "events"): "($self)",
    ("RealtimeSession", "push_text"): "($self, text)",
    ("RealtimeSession", "push_audio"): "($self, data)",
    ("RealtimeSession", "commit_input"): "($self)",
    ("RealtimeSession", "interrupt"): "($self)",
    ("RealtimeSession", "close"): "($self)",
    ("RealtimeSession", "events"): "($self)",
}

MY_CLASSES = ["TextToSpeech", "SynthesisStream", "AudioChunkIter", "RealtimeSession", "RealtimeEventIter"]


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def request(text="hello"):
    return tts.tts_request(text, tts.voice_library("x"))


# ---- the class surface --------------------------------------------------------------------


@pytest.mark.parametrize("cls, name", list(SIGNATURES))
def test_method_signatures_and_no_docstrings(cls, name):
    method = getattr(getattr(tts, cls), name)
    assert method.__text_signature__ == SIGNATURES[(cls, name)]
    assert method.__doc__ is None


def test_method_tables_are_exactly_these():
    def public(cls):
        return sorted(n for n in vars(cls) if not n.startswith("__"))

    assert public(tts.TextToSpeech) == sorted(
        ["capabilities", "backend_kind", "transport_kind", "synthesize", "synthesize_stream", "open_realtime"]
    )
    assert public(tts.SynthesisStream) == ["close", "events"]
    assert public(tts.RealtimeSession) == sorted(
        ["push_text", "push_audio", "commit_input", "interrupt", "close", "events"]
    )
    for cls in (tts.AudioChunkIter, tts.RealtimeEventIter):
        assert public(cls) == []
        assert {"__aiter__", "__anext__"} <= set(dir(cls))


@pytest.mark.parametrize("name", MY_CLASSES)
def test_classes_are_final_without_constructor_or_docstring(name):
    cls = getattr(tts, name)
    assert cls.__module__ == MODULE
    assert cls.__doc__ is None
    assert cls.__text_signature__ is None
    with pytest.raises(TypeError) as e:
        cls()
    assert str(e.value) == f"No constructor defined for {name}"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_submodule_lists_its_classes_and_functions_in_order():
    classes = ["Capabilities", "VoiceRef", "SynthesisRequest", "AudioOutput", "AudioChunk", "SynthesisStream",
               "AudioChunkIter", "RealtimeEvent", "RealtimeSession", "RealtimeEventIter", "TextToSpeech"]
    functions = ["voice_library", "voice_described", "voice_cloned", "tts_request", "sfx_request",
                 "dialogue_request", "mock_tts", "tts_openai", "tts_elevenlabs", "tts_openai_realtime",
                 "tts_gemini_live", "tts_piper", "tts_kokoro", "tts_moss", "tts_xtts"]
    names = [n for n in vars(tts) if not n.startswith("__")]
    assert names == classes + functions


def test_methods_refuse_objects_of_other_classes():
    with pytest.raises(TypeError):
        tts.SynthesisStream.close(object())
    with pytest.raises(TypeError):
        tts.RealtimeSession.push_text(tts.mock_tts(), "x")
    for cls in (tts.RealtimeEventIter, tts.AudioChunkIter):
        with pytest.raises(TypeError):
            cls.__anext__(object())
        with pytest.raises(TypeError):
            cls.__aiter__(object())


# ---- plain methods ---------------------------------------------------------------------------


def test_mock_kinds_and_capabilities():
    backend = tts.mock_tts()
    assert backend.backend_kind() == "mock"
    assert backend.transport_kind() == "local_model"
    a, b = backend.capabilities(), backend.capabilities()
    assert type(a) is tts.Capabilities and a is not b
    assert a.to_dict() == b.to_dict()
    assert a.realtime_bidirectional is True


@pytest.mark.parametrize(
    "make, kind, transport",
    [
        (lambda: tts.tts_openai("k"), "openai", "rest"),
        (lambda: tts.tts_elevenlabs("k"), "elevenlabs", "hybrid"),
        (lambda: tts.tts_openai_realtime("k"), "openai_realtime", "websocket"),
        (lambda: tts.tts_gemini_live("k"), "gemini_live", "websocket"),
        (lambda: tts.tts_moss(), "moss_tts", "hybrid"),
        (lambda: tts.tts_xtts(), "xtts_v2", "hybrid"),
        (lambda: tts.tts_piper(), "piper", "local_model"),
        (lambda: tts.tts_kokoro("/nonexistent/m.onnx", "/nonexistent/v.bin"), "kokoro", "local_model"),
    ],
)
def test_kind_names_of_each_factory(make, kind, transport):
    backend = make()
    assert (backend.backend_kind(), backend.transport_kind()) == (kind, transport)


@pytest.mark.parametrize("name", ["capabilities", "backend_kind", "transport_kind"])
def test_plain_methods_take_no_arguments(name):
    with pytest.raises(TypeError):
        getattr(tts.mock_tts(), name)(1)


# ---- synthesize and synthesize_stream ----------------------------------------------------------


async def test_synthesize_gives_the_mock_silence():
    out = await tts.mock_tts().synthesize(request("hello"))
    assert type(out) is tts.AudioOutput
    assert out.backend == "mock"
    assert out.voice_id_used == "x"
    assert out.sample_rate == 16000
    assert len(out.samples()) == 1600  # max(5 / 80, 0.1) seconds
    assert out.container_bytes() is None


async def test_one_request_serves_concurrent_calls():
    backend = tts.mock_tts()
    req = request("a" * 160)
    a, b = await asyncio.gather(backend.synthesize(req), backend.synthesize(req))
    assert a is not b
    assert len(a.samples()) == len(b.samples()) == 32000
    stream = await backend.synthesize_stream(req)  # the request is still usable
    assert type(stream) is tts.SynthesisStream


@pytest.mark.parametrize("method", ["synthesize", "synthesize_stream"])
@pytest.mark.parametrize(
    "bad, type_name",
    [("hello", "str"), (None, "NoneType"), (tts.voice_library("x"), "VoiceRef")],
)
async def test_request_must_be_a_synthesis_request(method, bad, type_name):
    with pytest.raises(TypeError) as e:
        getattr(tts.mock_tts(), method)(bad)
    assert str(e.value) == f"argument 'request': '{type_name}' object cannot be converted to 'SynthesisRequest'"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda b: b.synthesize(), "TextToSpeech.synthesize() missing 1 required positional argument: 'request'"),
        (lambda b: b.synthesize_stream(request(), request()),
         "TextToSpeech.synthesize_stream() takes 1 positional arguments but 2 were given"),
        (lambda b: b.synthesize(request(), request=request()),
         "TextToSpeech.synthesize() got multiple values for argument 'request'"),
        (lambda b: b.open_realtime("alloy"), "TextToSpeech.open_realtime() takes 0 positional arguments but 1 was given"),
        (lambda b: b.open_realtime(voice="alloy"),
         "TextToSpeech.open_realtime() got an unexpected keyword argument 'voice'"),
    ],
)
async def test_argument_errors_come_from_the_call(call, message):
    with pytest.raises(TypeError) as e:
        call(tts.mock_tts())
    assert str(e.value) == message


async def test_backend_errors_carry_the_error_text_unchanged(testext):
    backend = testext.tts_scripted([])
    with pytest.raises(RuntimeError) as e:
        await backend.synthesize(request())
    assert str(e.value) == "backend rejected request (400): scripted refusal"
    assert type(e.value) is RuntimeError


@pytest.mark.parametrize(
    "make",
    [lambda: tts.tts_kokoro("/nonexistent/m.onnx", "/nonexistent/v.bin"), lambda: tts.tts_piper()],
)
async def test_refused_realtime_leaves_the_backend_usable(make):
    backend = make()
    with pytest.raises(RuntimeError) as e:
        await backend.open_realtime()
    assert str(e.value) == "capability not supported by backend: realtime_bidirectional"
    with pytest.raises(RuntimeError):  # the engine is not built in, but the call reaches it
        await backend.synthesize(request())


async def test_realtime_backend_refuses_one_request_synthesis():
    with pytest.raises(RuntimeError) as e:
        await tts.tts_openai_realtime("k").synthesize(request())
    assert str(e.value).startswith("capability not supported by backend: ")


def test_no_running_loop_raises_at_once():
    backend = tts.mock_tts()
    for call in (lambda: backend.synthesize(request()), lambda: backend.synthesize_stream(request()),
                 lambda: backend.open_realtime()):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()


async def test_call_in_flight_outlives_the_backend_object():
    backend = tts.mock_tts()
    pending = backend.synthesize(request())
    del backend
    assert (await pending).backend == "mock"


# ---- open_realtime keywords ------------------------------------------------------------------


async def options_seen(testext, **kwargs):
    session = await testext.tts_scripted([]).open_realtime(**kwargs)
    first = await asyncio.wait_for(session.events().__anext__(), 10)
    await session.close()
    d = first.to_dict()
    del d["kind"]
    return d


NO_OPTIONS = {"voice_id": None, "instructions": None, "language": None, "temperature": None, "extra": None}


@pytest.mark.parametrize(
    "kwargs, seen",
    [
        ({}, {}),
        ({"voice_id": None, "instructions": None, "language": None, "temperature": None, "extra": None}, {}),
        ({"voice_id": "verse", "instructions": "be \"brief\" é", "language": "fr"},
         {"voice_id": "verse", "instructions": "be \"brief\" é", "language": "fr"}),
        ({"temperature": 0.7}, {"temperature": f32(0.7)}),
        ({"temperature": 1}, {"temperature": 1.0}),
        ({"temperature": True}, {"temperature": 1.0}),
        ({"extra": {"agent_id": "abc", "n": [1, 2.5, None]}}, {"extra": {"agent_id": "abc", "n": [1, 2.5, None]}}),
        ({"extra": "text"}, {"extra": "text"}),
    ],
)
async def test_keywords_reach_the_backend(testext, kwargs, seen):
    assert await options_seen(testext, **kwargs) == {**NO_OPTIONS, **seen}
    assert f32(0.7) != 0.7


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"voice_id": 3}, TypeError, "argument 'voice_id': 'int' object cannot be converted to 'PyString'"),
        ({"instructions": b"x"}, TypeError, "argument 'instructions': 'bytes' object cannot be converted to 'PyString'"),
        ({"language": ["en"]}, TypeError, "argument 'language': 'list' object cannot be converted to 'PyString'"),
        ({"temperature": "hot"}, TypeError, "argument 'temperature': must be real number, not str"),
        # Conversion order: the texts, then temperature, then extra.
        ({"extra": float("nan"), "temperature": "hot"}, TypeError,
         "argument 'temperature': must be real number, not str"),
        ({"temperature": "hot", "voice_id": 1}, TypeError,
         "argument 'voice_id': 'int' object cannot be converted to 'PyString'"),
        ({"extra": {"x": object()}}, TypeError, "Object of type object is not JSON serializable"),
    ],
)
def test_bad_keywords_raise_before_any_awaitable(kwargs, error, message):
    # No loop runs here: an error other than the loop's proves the call
    # failed before the awaitable was made.
    with pytest.raises(error) as e:
        tts.mock_tts().open_realtime(**kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("value", [float("nan"), float("inf"), {"t": [float("-inf")]}])
def test_non_finite_extra_is_refused_by_the_call(value):
    with pytest.raises(RuntimeError) as e:
        tts.mock_tts().open_realtime(extra=value)
    assert "no running event loop" not in str(e.value)
    assert " at line " in str(e.value)


async def test_mock_ignores_the_options():
    session = await tts.mock_tts().open_realtime(voice_id="x", temperature=0.2, extra={"a": 1})
    assert type(session) is tts.RealtimeSession
    await session.close()


def test_signature_of_open_realtime_is_inspectable():
    params = inspect.signature(tts.mock_tts().open_realtime).parameters
    assert [p.kind for p in params.values()] == [inspect.Parameter.KEYWORD_ONLY] * 5
