"""The nine backend factories of the `tts` submodule: signatures and
docstrings, what each keyword sets (read back from the built configuration
through a test probe), None keeping the default, and the conversion and
construction errors."""

import pathlib
import struct

import pytest

from velto_agents._native import tts


def f32(x):
    """The double holding exactly the 32-bit float nearest `x`."""
    return struct.unpack("f", struct.pack("f", x))[0]


class Floaty:
    def __float__(self):
        return 1.25


# ---- signatures and docstrings --------------------------------------------------------------

SIGNATURES = {
    "mock_tts": ("()", None),
    "tts_openai": ("(api_key, *, model=None, voice=None, response_format=None)",
                   "`tts_openai(api_key, *, model=None, voice=None, response_format=None)`.\n"
                   "`api_key` accepts a literal key, `\"env:VARNAME\"`, or `\"file:/path\"`."),
    "tts_elevenlabs": ("(api_key, *, model=None, voice=None, output_format=None, agent_id=None)",
                       "`tts_elevenlabs(api_key, *, model=None, voice=None, output_format=None, agent_id=None)`."),
    "tts_openai_realtime": ("(api_key, *, model=None, voice=None, instructions=None)",
                            "`tts_openai_realtime(api_key, *, model=None, voice=None, instructions=None)`."),
    "tts_gemini_live": ("(api_key, *, model=None, voice=None, instructions=None)",
                        "`tts_gemini_live(api_key, *, model=None, voice=None, instructions=None)`."),
    "tts_piper": ("(voices=None, *, length_scale=None, noise_scale=None, noise_w=None, use_gpu=False)",
                  "`tts_piper(*, voices=None)`. `voices` is a list of dicts:\n"
                  "`{\"id\": str, \"onnx_path\": str, \"config_path\": str, \"language\": str|None}`.\n"
                  "The returned runner fails on synthesize unless the Piper engine is built in."),
    "tts_kokoro": ("(model_path, voices_path, *, default_voice=None, speed=None, use_gpu=False)",
                   "`tts_kokoro(model_path, voices_path, *, default_voice=None, speed=None, use_gpu=False)`."),
    "tts_moss": ("(*, endpoint=None, model_variant=None, default_voice=None, bearer_token=None)",
                 "`tts_moss(*, endpoint=None, model_variant=None, default_voice=None, bearer_token=None)`."),
    "tts_xtts": ("(*, endpoint=None, default_speaker=None, default_language=None, bearer_token=None)",
                 "`tts_xtts(*, endpoint=None, default_speaker=None, default_language=None, bearer_token=None)`."),
}


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_signature_and_docstring(name):
    fn = getattr(tts, name)
    assert (fn.__text_signature__, fn.__doc__) == SIGNATURES[name]


def test_registration_order():
    builders = ["voice_library", "voice_described", "voice_cloned", "tts_request", "sfx_request",
                "dialogue_request"]
    names = [n for n, v in vars(tts).items() if callable(v) and not isinstance(v, type)]
    assert names == builders + list(SIGNATURES)


# ---- what the factories build --------------------------------------------------------------

REQUIRED = {"tts_openai": ("k",), "tts_elevenlabs": ("k",), "tts_openai_realtime": ("k",),
            "tts_gemini_live": ("k",), "tts_kokoro": ("model.onnx", "voices.bin")}

DEFAULTS = {
    "mock_tts": {"backend_kind": "mock", "transport_kind": "local_model", "silence_samples_80_chars": 16000},
    "tts_openai": {"backend_kind": "openai", "transport_kind": "rest", "api_key": ["inline", "k"],
                   "model": "tts-1", "voice": "alloy", "response_format": "mp3", "organization": None,
                   "speed": None, "timeouts": [120, 10, 60], "base_url": "https://api.openai.com/v1/"},
    "tts_elevenlabs": {"backend_kind": "elevenlabs", "transport_kind": "hybrid", "api_key": ["inline", "k"],
                       "model_id": "eleven_turbo_v2_5", "voice_id": "21m00Tcm4TlvDq8ikWAM",
                       "output_format": "mp3_44100_128", "agent_id": None, "timeouts": [120, 10, 60]},
    "tts_openai_realtime": {"backend_kind": "openai_realtime", "transport_kind": "websocket",
                            "api_key": ["inline", "k"], "model": "gpt-4o-realtime-preview", "voice": "alloy",
                            "instructions": None, "sample_rate": 24000, "timeouts": [120, 10, 60]},
    "tts_gemini_live": {"backend_kind": "gemini_live", "transport_kind": "websocket", "api_key": ["inline", "k"],
                        "model": "models/gemini-2.0-flash-live-001", "voice": "Puck", "instructions": None},
    "tts_piper": {"backend_kind": "piper", "transport_kind": "local_model", "voices": [], "length_scale": 1.0,
                  "noise_scale": f32(0.667), "noise_w": f32(0.8), "use_gpu": False},
    "tts_kokoro": {"backend_kind": "kokoro", "transport_kind": "local_model", "model_path": "model.onnx",
                   "voices_path": "voices.bin", "default_voice": "", "speed": 0.0, "use_gpu": False},
    "tts_moss": {"backend_kind": "moss_tts", "transport_kind": "hybrid", "endpoint": "http://127.0.0.1:30000/",
                 "model_variant": "local_1_7b", "model_variant_index": 1, "default_voice": None,
                 "bearer_token": None},
    "tts_xtts": {"backend_kind": "xtts_v2", "transport_kind": "hybrid", "endpoint": "http://127.0.0.1:8020/",
                 "default_language": "en", "default_speaker": None, "bearer_token": None},
}


@pytest.fixture(autouse=True)
def _no_agent_id(monkeypatch):
    monkeypatch.delenv("ELEVENLABS_AGENT_ID", raising=False)


def built(testext, name, *args, **kwargs):
    return testext.tts_a_factory(name, args or REQUIRED.get(name, ()), kwargs)


@pytest.mark.parametrize("name", list(DEFAULTS))
def test_defaults(testext, name):
    assert built(testext, name) == DEFAULTS[name]


# (factory, keyword, value given, the configuration fields it changes)
KEYWORDS = [
    ("tts_openai", "model", "gpt-4o-mini-tts", {"model": "gpt-4o-mini-tts"}),
    ("tts_openai", "voice", "nova", {"voice": "nova"}),
    ("tts_openai", "response_format", "opus", {"response_format": "opus"}),
    ("tts_openai", "model", "", {"model": ""}),
    ("tts_elevenlabs", "model", "eleven_v3", {"model_id": "eleven_v3"}),
    ("tts_elevenlabs", "voice", "v-123", {"voice_id": "v-123"}),
    ("tts_elevenlabs", "output_format", "pcm_16000", {"output_format": "pcm_16000"}),
    ("tts_elevenlabs", "agent_id", "agent-7", {"agent_id": "agent-7"}),
    ("tts_openai_realtime", "model", "gpt-realtime", {"model": "gpt-realtime"}),
    ("tts_openai_realtime", "voice", "verse", {"voice": "verse"}),
    ("tts_openai_realtime", "instructions", "be brief", {"instructions": "be brief"}),
    ("tts_openai_realtime", "instructions", "", {"instructions": ""}),
    ("tts_gemini_live", "model", "models/x", {"model": "models/x"}),
    ("tts_gemini_live", "voice", "Kore", {"voice": "Kore"}),
    ("tts_gemini_live", "instructions", "hi", {"instructions": "hi"}),
    ("tts_piper", "length_scale", 2, {"length_scale": 2.0}),
    ("tts_piper", "noise_scale", 0.1, {"noise_scale": f32(0.1)}),
    ("tts_piper", "noise_w", Floaty(), {"noise_w": 1.25}),
    ("tts_piper", "noise_w", -3, {"noise_w": -3.0}),
    ("tts_piper", "use_gpu", True, {"use_gpu": True}),
    ("tts_kokoro", "default_voice", "af_bella", {"default_voice": "af_bella"}),
    ("tts_kokoro", "speed", 1.1, {"speed": f32(1.1)}),
    ("tts_kokoro", "use_gpu", True, {"use_gpu": True}),
    ("tts_moss", "endpoint", "https://moss.internal:9000/api", {"endpoint": "https://moss.internal:9000/api"}),
    ("tts_moss", "model_variant", "tssd", {"model_variant": "tssd", "model_variant_index": 2}),
    ("tts_moss", "model_variant", "delay_8b", {"model_variant": "delay_8b", "model_variant_index": 0}),
    ("tts_moss", "model_variant", "realtime", {"model_variant": "realtime", "model_variant_index": 5}),
    ("tts_moss", "default_voice", "narrator", {"default_voice": "narrator"}),
    ("tts_moss", "bearer_token", "tok", {"bearer_token": "tok"}),
    ("tts_xtts", "endpoint", "http://10.0.0.2:8021", {"endpoint": "http://10.0.0.2:8021"}),
    ("tts_xtts", "endpoint", "http://[::1]:8021/x?y=1#z", {"endpoint": "http://[::1]:8021/x?y=1#z"}),
    ("tts_xtts", "default_speaker", "Ana", {"default_speaker": "Ana"}),
    ("tts_xtts", "default_language", "pt", {"default_language": "pt"}),
    ("tts_xtts", "bearer_token", "tok", {"bearer_token": "tok"}),
]


@pytest.mark.parametrize("name, keyword, value, changes", KEYWORDS)
def test_keyword_sets_its_field(testext, name, keyword, value, changes):
    assert built(testext, name, **{keyword: value}) == {**DEFAULTS[name], **changes}


NONE_KEEPS_DEFAULT = sorted({(n, k) for n, k, *_ in KEYWORDS if k != "use_gpu"})


@pytest.mark.parametrize("name, keyword", NONE_KEEPS_DEFAULT)
def test_none_keeps_the_default(testext, name, keyword):
    assert built(testext, name, **{keyword: None}) == DEFAULTS[name]


@pytest.mark.parametrize("argument, secret", [
    ("sk-literal", ["inline", "sk-literal"]),
    ("env:MY_KEY", ["env", "MY_KEY"]),
    ("env:", ["env", ""]),
    ("file:/run/keys/tts", ["file", "/run/keys/tts"]),
    ("ENV:X", ["inline", "ENV:X"]),
    (" env:X", ["inline", " env:X"]),
    ("", ["inline", ""]),
])
@pytest.mark.parametrize("name", ["tts_openai", "tts_elevenlabs", "tts_openai_realtime", "tts_gemini_live"])
def test_api_key_becomes_a_reference_never_resolved(testext, monkeypatch, name, argument, secret):
    monkeypatch.delenv("MY_KEY", raising=False)
    assert built(testext, name, argument)["api_key"] == secret
    getattr(tts, name)(argument)  # nothing is resolved: a missing variable or file is no error here


def test_elevenlabs_agent_id_from_the_environment(testext, monkeypatch):
    monkeypatch.setenv("ELEVENLABS_AGENT_ID", "from-env")
    assert built(testext, "tts_elevenlabs")["agent_id"] == "from-env"
    assert built(testext, "tts_elevenlabs", agent_id=None)["agent_id"] == "from-env"
    assert built(testext, "tts_elevenlabs", agent_id="given")["agent_id"] == "given"
    monkeypatch.setenv("ELEVENLABS_AGENT_ID", "changed")
    assert built(testext, "tts_elevenlabs")["agent_id"] == "changed"


def test_piper_voices(testext):
    voices = [
        {"id": "en-amy", "onnx_path": "/m/amy.onnx", "config_path": "/m/amy.json", "language": "en-us"},
        {"id": "de", "onnx_path": "a", "config_path": "b", "language": None, "ignored": 1},
        {"id": "", "onnx_path": "", "config_path": ""},
        {"id": "", "onnx_path": "", "config_path": ""},
    ]
    got = built(testext, "tts_piper", voices)
    assert got["voices"] == [
        {"id": "en-amy", "onnx_path": "/m/amy.onnx", "config_path": "/m/amy.json", "language": "en-us"},
        {"id": "de", "onnx_path": "a", "config_path": "b", "language": None},
        {"id": "", "onnx_path": "", "config_path": "", "language": None},
        {"id": "", "onnx_path": "", "config_path": "", "language": None},
    ]
    assert built(testext, "tts_piper", voices=tuple(voices[:1]))["voices"] == got["voices"][:1]
    assert built(testext, "tts_piper", None) == DEFAULTS["tts_piper"]


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_each_call_builds_a_new_backend(name):
    fn = getattr(tts, name)
    args = REQUIRED.get(name, ())
    first, second = fn(*args), fn(*args)
    assert type(first) is tts.TextToSpeech and first is not second


# ---- errors -------------------------------------------------------------------------------

# (factory, positional arguments, keywords, exception, message)
ERRORS = [
    ("tts_openai", (None,), {}, TypeError, "argument 'api_key': 'NoneType' object cannot be converted to 'PyString'"),
    ("tts_openai", (b"k",), {}, TypeError, "argument 'api_key': 'bytes' object cannot be converted to 'PyString'"),
    ("tts_openai", ("k",), {"model": 1}, TypeError, "argument 'model': 'int' object cannot be converted to 'PyString'"),
    ("tts_openai", ("k",), {"voice": ["a"]}, TypeError, "argument 'voice': 'list' object cannot be converted to 'PyString'"),
    ("tts_openai", ("k",), {"response_format": 3}, TypeError,
     "argument 'response_format': 'int' object cannot be converted to 'PyString'"),
    ("tts_openai", (1,), {"model": 1}, TypeError, "argument 'api_key': 'int' object cannot be converted to 'PyString'"),
    ("tts_elevenlabs", ("k",), {"agent_id": 5}, TypeError,
     "argument 'agent_id': 'int' object cannot be converted to 'PyString'"),
    ("tts_elevenlabs", ("k",), {"output_format": b"x"}, TypeError,
     "argument 'output_format': 'bytes' object cannot be converted to 'PyString'"),
    ("tts_openai_realtime", ("k",), {"instructions": 1}, TypeError,
     "argument 'instructions': 'int' object cannot be converted to 'PyString'"),
    ("tts_gemini_live", ("k",), {"voice": 1.5}, TypeError,
     "argument 'voice': 'float' object cannot be converted to 'PyString'"),
    ("tts_piper", ("ab",), {}, TypeError, "argument 'voices': Can't extract `str` to `Vec`"),
    ("tts_piper", (5,), {}, TypeError, "argument 'voices': 'int' object cannot be converted to 'Sequence'"),
    ("tts_piper", ({"id": "x"},), {}, TypeError, "argument 'voices': 'dict' object cannot be converted to 'Sequence'"),
    ("tts_piper", ([("id", "x")],), {}, TypeError, "argument 'voices': 'tuple' object cannot be converted to 'PyDict'"),
    ("tts_piper", ([{"id": 1, "onnx_path": "a", "config_path": "b"}],), {}, TypeError,
     "'int' object cannot be converted to 'PyString'"),
    ("tts_piper", ([{"id": "x", "onnx_path": "a", "config_path": "b", "language": 5}],), {}, TypeError,
     "'int' object cannot be converted to 'PyString'"),
    ("tts_piper", ([{"id": "x", "onnx_path": "a"}],), {}, TypeError,
     "voice dict is missing the key 'config_path'"),
    ("tts_piper", ([{"onnx_path": "a", "config_path": "b"}],), {}, TypeError, "voice dict is missing the key 'id'"),
    ("tts_piper", (), {"length_scale": "1"}, TypeError, "argument 'length_scale': must be real number, not str"),
    ("tts_piper", (), {"noise_scale": [1]}, TypeError, "argument 'noise_scale': must be real number, not list"),
    ("tts_piper", (), {"noise_w": "x"}, TypeError, "argument 'noise_w': must be real number, not str"),
    ("tts_piper", (), {"use_gpu": None}, TypeError, "argument 'use_gpu': 'NoneType' object cannot be converted to 'PyBool'"),
    ("tts_piper", (), {"use_gpu": 1}, TypeError, "argument 'use_gpu': 'int' object cannot be converted to 'PyBool'"),
    # the voice list's shape is checked before the numbers, its content after them
    ("tts_piper", ([1],), {"length_scale": "x"}, TypeError,
     "argument 'voices': 'int' object cannot be converted to 'PyDict'"),
    ("tts_piper", ([{"id": 1}],), {"length_scale": "x"}, TypeError,
     "argument 'length_scale': must be real number, not str"),
    ("tts_kokoro", (None, "v"), {}, TypeError, "argument 'model_path': 'NoneType' object cannot be converted to 'PyString'"),
    ("tts_kokoro", (pathlib.PurePosixPath("m"), "v"), {}, TypeError,
     "argument 'model_path': 'PurePosixPath' object cannot be converted to 'PyString'"),
    ("tts_kokoro", ("m", 2), {}, TypeError, "argument 'voices_path': 'int' object cannot be converted to 'PyString'"),
    ("tts_kokoro", ("m", "v"), {"default_voice": 1}, TypeError,
     "argument 'default_voice': 'int' object cannot be converted to 'PyString'"),
    ("tts_kokoro", ("m", "v"), {"speed": "fast"}, TypeError, "argument 'speed': must be real number, not str"),
    ("tts_kokoro", ("m", "v"), {"use_gpu": None}, TypeError,
     "argument 'use_gpu': 'NoneType' object cannot be converted to 'PyBool'"),
    ("tts_moss", (), {"endpoint": 1}, TypeError, "argument 'endpoint': 'int' object cannot be converted to 'PyString'"),
    ("tts_moss", (), {"model_variant": "ttsd"}, ValueError, "unknown model_variant: ttsd"),
    ("tts_moss", (), {"model_variant": "Local_1_7b"}, ValueError, "unknown model_variant: Local_1_7b"),
    ("tts_moss", (), {"model_variant": ""}, ValueError, "unknown model_variant: "),
    ("tts_moss", (), {"model_variant": " tssd"}, ValueError, "unknown model_variant:  tssd"),
    ("tts_moss", (), {"model_variant": 2}, TypeError,
     "argument 'model_variant': 'int' object cannot be converted to 'PyString'"),
    ("tts_moss", (), {"bearer_token": 1}, TypeError,
     "argument 'bearer_token': 'int' object cannot be converted to 'PyString'"),
    ("tts_xtts", (), {"default_language": 1}, TypeError,
     "argument 'default_language': 'int' object cannot be converted to 'PyString'"),
    ("tts_xtts", (), {"default_speaker": b""}, TypeError,
     "argument 'default_speaker': 'bytes' object cannot be converted to 'PyString'"),
]


@pytest.mark.parametrize("name, args, kwargs", [
    ("tts_piper", (), {"length_scale": 10**400}),
    ("tts_kokoro", ("m", "v"), {"speed": -10**400}),
])
def test_numbers_beyond_a_float_overflow(name, args, kwargs):
    with pytest.raises(OverflowError):
        getattr(tts, name)(*args, **kwargs)


@pytest.mark.parametrize("name, args, kwargs, exc, message", ERRORS)
def test_conversion_errors(name, args, kwargs, exc, message):
    with pytest.raises(exc) as err:
        getattr(tts, name)(*args, **kwargs)
    assert str(err.value) == message
    assert type(err.value) is exc


@pytest.mark.parametrize("name", ["tts_moss", "tts_xtts"])
@pytest.mark.parametrize("endpoint", ["/v1/tts", "relative/path", "not a url", "", "http://[::1", "http://a b/"])
def test_bad_endpoints(name, endpoint):
    with pytest.raises(ValueError) as err:
        getattr(tts, name)(endpoint=endpoint)
    assert str(err.value).startswith("bad endpoint: ") and len(str(err.value)) > len("bad endpoint: ")


def test_moss_endpoint_error_comes_before_the_variant_error():
    with pytest.raises(ValueError, match="^bad endpoint: "):
        tts.tts_moss(endpoint="/relative", model_variant="nope")


@pytest.mark.parametrize("call", [
    lambda: tts.mock_tts(1),
    lambda: tts.mock_tts(x=1),
    lambda: tts.mock_tts(None),
    lambda: tts.tts_openai(),
    lambda: tts.tts_openai("k", "tts-1"),
    lambda: tts.tts_openai("k", organization="o"),
    lambda: tts.tts_openai("k", speed=1.0),
    lambda: tts.tts_elevenlabs(api_key="k", model_id="m"),
    lambda: tts.tts_openai_realtime("k", "m"),
    lambda: tts.tts_gemini_live(model="m"),
    lambda: tts.tts_piper([], 1.0),
    lambda: tts.tts_kokoro("m"),
    lambda: tts.tts_kokoro("m", "v", "voice"),
    lambda: tts.tts_moss("http://127.0.0.1:1/"),
    lambda: tts.tts_xtts("http://127.0.0.1:1/"),
    lambda: tts.tts_xtts(language="en"),
])
def test_call_shape_errors(call):
    with pytest.raises(TypeError):
        call()


def test_keywords_by_name_and_position(testext):
    assert testext.tts_a_factory("tts_kokoro", (), {"model_path": "a", "voices_path": "b"})["model_path"] == "a"
    assert testext.tts_a_factory("tts_openai", (), {"api_key": "x"})["api_key"] == ["inline", "x"]
    assert built(testext, "tts_piper", voices=[])["voices"] == []
    assert tts.tts_kokoro(voices_path="/nope/v.bin", model_path="/nope/m.onnx") is not None
