"""The Whisper engine backend and the capability records."""

import pytest


async def test_whisper_refuses_and_warns(testext, logs, tmp_path):
    settings = {"model_path": str(tmp_path / "missing.bin")}
    with pytest.raises(RuntimeError, match="^model load failed: velto-agents-stt-runtime-whisper .*`whisper-cpp`"):
        await testext.stt_transcribe("whisper", settings, b"x", {})
    with pytest.raises(RuntimeError, match="^capability not supported by backend: diarization$"):
        await testext.stt_transcribe("whisper", settings, [0.0], {"diarize": True})
    events = logs()
    assert len(events) == 2 and all(e["level"] == "WARN" for e in events)
    assert events[0]["target"] == "velto_agents_stt_runtime_whisper::runner"
    assert events[0]["fields"] == {"path": f'"{tmp_path / "missing.bin"}"'}
    (tmp_path / "model.bin").write_bytes(b"")
    with pytest.raises(RuntimeError):
        await testext.stt_transcribe("whisper", {"model_path": str(tmp_path / "model.bin")}, b"x", {})
    assert logs() == events  # no new event for an existing model


@pytest.mark.parametrize(
    "backend, kind, transport, languages, formats, cost",
    [
        ("assemblyai", "assemblyai", "hybrid", 26, ["wav", "mp3", "flac", "mp4", "webm", "ogg"], 0.0062),
        ("deepgram", "deepgram", "hybrid", 34, ["wav", "mp3", "flac", "ogg", "opus", "mulaw"], 0.0043),
        ("openai", "openai", "rest", None, ["wav", "mp3", "flac", "ogg", "webm", "mp4"], 0.006),
        ("whisper", "whisper_local", "local_model", None, ["wav", "mp3", "flac", "ogg", "mp4", "webm"], 0.0),
    ],
)
def test_capabilities(testext, backend, kind, transport, languages, formats, cost):
    caps = testext.stt_capabilities(backend)
    assert caps["backend_kind"] == kind and caps["transport_kind"] == transport
    assert [f["kind"] for f in caps["supported_audio_formats"]] == formats
    if languages is None:
        assert caps["languages"] == {"kind": "all"}
    else:
        assert len(caps["languages"]["codes"]) == languages
    assert caps["cost_per_audio_min_usd"] == pytest.approx(cost)
