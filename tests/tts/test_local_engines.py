"""The Kokoro, Piper, MOSS-TTS and Coqui XTTS backends: built without their
engines, every operation answers with its typed error, in its order of checks."""

import pytest

from .conftest import speech

UNSUPPORTED = "capability not supported by backend: "
KOKORO_A = ("model load failed: velto-agents-tts-runtime-kokoro: ORT pipeline not yet wired in this revision "
            "(voice={}). Rebuild with --features kokoro-ort once the binding lands.")
PIPER_A = ("model load failed: velto-agents-tts-runtime-piper: ORT pipeline not yet wired in this revision "
           "(voice={}). Track upstream velto-infer-runtime-ort completion or enable --features piper-ort once the "
           "binding lands.")
MOSS_B = ("model load failed: velto-agents-tts-runtime-moss: HTTP client to colocated MOSS-TTS server not yet wired "
          "in this revision. Rebuild with --features moss-http once the binding lands.")
XTTS_B = ("model load failed: velto-agents-tts-runtime-xtts: HTTP client to colocated Coqui XTTS server not yet "
          "wired in this revision. Rebuild with --features xtts-http once the binding lands.")
STREAM_C = {
    "kokoro": "velto-agents-tts-runtime-kokoro: streaming pipeline pending; rebuild with --features kokoro-ort once "
              "the ORT binding lands.",
    "piper": "velto-agents-tts-runtime-piper: streaming pipeline pending; rebuild with --features piper-ort once the "
             "ORT binding lands.",
    "moss": "velto-agents-tts-runtime-moss: streaming HTTP client pending; rebuild with --features moss-http once the "
            "binding lands.",
    "xtts": "velto-agents-tts-runtime-xtts: streaming pipeline pending; rebuild with --features xtts-http.",
}
WARNINGS = {
    "kokoro": "velto-agents-tts-runtime-kokoro: built without `kokoro-ort` feature; synthesize() will return "
              "ModelLoad errors. Rebuild with --features kokoro-ort to enable on-device inference.",
    "piper": "velto-agents-tts-runtime-piper: built without `piper-ort` feature; synthesize() will return ModelLoad "
             "errors. Rebuild with --features piper-ort to enable on-device inference.",
    "moss": "velto-agents-tts-runtime-moss: built without `moss-http` feature; synthesize() will return ModelLoad "
            "errors. Rebuild with --features moss-http once a colocated MOSS-TTS server is running.",
    "xtts": "velto-agents-tts-runtime-xtts: built without `xtts-http` feature; synthesize() will return ModelLoad "
            "errors. Rebuild with --features xtts-http once a colocated Coqui XTTS Python server is running.",
}

DIALOGUE = {"kind": "dialogue", "text": "hi"}
SFX = {"kind": "sfx", "text": "rain"}

CASES = [
    # Kokoro and Piper check the request kind and voice before the engine.
    ("kokoro", DIALOGUE, UNSUPPORTED + "dialogue_multispeaker"),
    ("kokoro", SFX, UNSUPPORTED + "sound_effects"),
    ("kokoro", speech(voice="a calm voice", kind="described"), UNSUPPORTED + "voicegen_from_text"),
    ("kokoro", speech(voice="RIFF", kind="cloned"), UNSUPPORTED + "voice_cloning"),
    ("kokoro", speech(voice={"x": 1}, kind="custom"), UNSUPPORTED + "custom_voice"),
    ("kokoro", speech(voice="af_bella"), KOKORO_A.format("af_bella")),
    ("kokoro", speech(voice="not-a-voice/?"), KOKORO_A.format("not-a-voice/?")),
    ("piper", DIALOGUE, UNSUPPORTED + "dialogue_multispeaker"),
    ("piper", SFX, UNSUPPORTED + "sound_effects"),
    ("piper", speech(voice="a voice", kind="described"), UNSUPPORTED + "voicegen_from_text"),
    ("piper", speech(voice="en_US-amy"), PIPER_A.format("en_US-amy")),
    ("piper", speech(voice="nobody"), PIPER_A.format("nobody")),
    # MOSS-TTS and XTTS answer with the engine error whatever the request.
    ("moss", DIALOGUE, MOSS_B),
    ("moss", SFX, MOSS_B),
    ("moss", speech(voice="d", kind="described"), MOSS_B),
    ("xtts", DIALOGUE, XTTS_B),
    ("xtts", speech(voice="c", kind="cloned"), XTTS_B),
]


@pytest.mark.parametrize("backend, request_, error", CASES)
async def test_synthesize_errors(testext, backend, request_, error):
    with pytest.raises(RuntimeError) as caught:
        await testext.tts_synthesize(backend, {}, request_)
    assert str(caught.value) == error


@pytest.mark.parametrize("backend", ["kokoro", "piper", "moss", "xtts"])
@pytest.mark.parametrize("request_", [speech(voice="v"), DIALOGUE, SFX])
async def test_streams_need_the_engine(testext, backend, request_):
    with pytest.raises(RuntimeError) as caught:
        await testext.tts_stream(backend, {}, request_)
    assert str(caught.value) == "model load failed: " + STREAM_C[backend]


@pytest.mark.parametrize(
    "backend, error",
    [
        ("kokoro", UNSUPPORTED + "realtime_bidirectional"),
        ("piper", UNSUPPORTED + "realtime_bidirectional"),
        ("xtts", UNSUPPORTED + "realtime_bidirectional"),
        ("moss", "model load failed: velto-agents-tts-runtime-moss: realtime WS client pending; rebuild with "
                 "--features moss-http once the binding lands."),
    ],
)
async def test_realtime(testext, backend, error):
    with pytest.raises(RuntimeError) as caught:
        await testext.tts_open_realtime(backend, {})
    assert str(caught.value) == error


@pytest.mark.parametrize("backend", ["kokoro", "piper", "moss", "xtts"])
def test_each_construction_warns_once(testext, logs, backend):
    logs().clear()
    testext.tts_backend(backend, {})
    testext.tts_backend(backend, {})
    events = [e for e in logs() if e["target"].startswith("velto_agents_tts_runtime_")]
    expected = {"level": "WARN", "target": f"velto_agents_tts_runtime_{backend}::runner",
                "message": WARNINGS[backend], "fields": {}}
    assert events == [expected, expected]


def test_configuration_defaults(testext):
    configs = testext.tts_configs()
    assert configs["moss"] == {"endpoint": "http://127.0.0.1:30000/", "model_variant": "local_1_7b"}
    assert configs["xtts"] == {"endpoint": "http://127.0.0.1:8020/", "default_language": "en"}
    assert configs["piper"] == {"length_scale": True, "noise_scale": True, "noise_w": True}
