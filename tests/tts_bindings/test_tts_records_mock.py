"""The records as the mock backend produces them through the public
classes: one-request output, streamed chunks and realtime events, and the
requests the builders make as the mock reads them."""

import asyncio

import pytest

from velto_agents._native import stt, tts

OUTPUT_KEYS = ["backend", "characters_processed", "cost_usd", "duration_secs", "format", "model_id",
               "voice_id_used"]


async def test_mock_output():
    out = await tts.mock_tts().synthesize(tts.tts_request("a" * 80, tts.voice_library("alpha")))
    assert type(out) is tts.AudioOutput
    assert (out.backend, out.model_id, out.voice_id_used, out.cost_usd) == ("mock", "mock-tts-1", "alpha", 0.0)
    assert (out.sample_rate, out.channels, out.characters_processed, out.duration_secs) == (16000, 1, 80, 1.0)
    samples = out.samples()
    assert len(samples) == 16000 and set(samples) == {0.0} and all(type(s) is float for s in samples[:3])
    assert out.container_bytes() is None
    assert repr(out) == 'AudioOutput(backend="mock", secs=1.00, voice=Some("alpha"))'
    d = out.to_dict()
    assert list(d) == OUTPUT_KEYS
    assert d == {"backend": "mock", "characters_processed": 80, "cost_usd": 0.0, "duration_secs": 1.0,
                 "format": {"channels": 1, "kind": "pcm", "sample": "f32", "sample_rate": 16000},
                 "model_id": "mock-tts-1", "voice_id_used": "alpha"}


@pytest.mark.parametrize("make, chars, secs", [
    (lambda: tts.tts_request("héllo", tts.voice_described("warm")), 5, "0.10"),
    (lambda: tts.sfx_request("rain on a tin roof", duration_secs=2), 18, "0.22"),
    (lambda: tts.dialogue_request([("A", "hi"), ("B", "hey you")], [("A", tts.voice_library("alpha"))]), 9, "0.11"),
    (lambda: tts.tts_request("x", tts.voice_cloned(stt.audio_pcm([0.0] * 4, 16000, 1))), 1, "0.10"),
])
async def test_every_request_kind_reaches_the_backend(make, chars, secs):
    out = await tts.mock_tts().synthesize(make())
    assert (out.characters_processed, out.voice_id_used) == (chars, None)
    assert repr(out) == f'AudioOutput(backend="mock", secs={secs}, voice=None)'


async def test_one_request_serves_concurrent_calls():
    request = tts.tts_request("a" * 160, tts.voice_library("beta"), extra={"k": [1, 2]}, pitch=0.5)
    backend = tts.mock_tts()
    first, second = await asyncio.gather(backend.synthesize(request), backend.synthesize(request))
    assert first is not second
    assert first.to_dict() == second.to_dict() and first.duration_secs == 2.0
    again = await backend.synthesize(request)
    assert again.voice_id_used == "beta"


async def test_streamed_chunks():
    stream = await tts.mock_tts().synthesize_stream(tts.tts_request("a" * 24, tts.voice_library("x")))
    chunks = [c async for c in stream.events()]
    # 0.3 s at 16 kHz in tenths of a second: three chunks of 1600 f32 samples
    assert [type(c) for c in chunks] == [tts.AudioChunk] * 3
    assert [(c.seq, c.is_final, len(c.bytes())) for c in chunks] == [(0, False, 6400), (1, False, 6400), (2, True, 6400)]
    assert repr(chunks[0]) == "AudioChunk(seq=0, bytes=6400, is_final=false)"
    assert repr(chunks[-1]).endswith("is_final=true)")
    assert chunks[0].bytes() == bytes(6400)


async def test_realtime_events():
    session = await tts.mock_tts().open_realtime(voice_id="x")
    await session.push_text("hello")
    await session.push_audio(b"\x00\x00")
    await session.commit_input()
    await session.interrupt()
    await session.close()
    events = [e async for e in session.events()]
    assert [type(e) for e in events] == [tts.RealtimeEvent] * len(events)
    assert [e.kind for e in events] == ["outbound_text", "audio_out", "done", "inbound_transcript",
                                        "user_speech_ended", "barge_in"]
    assert [repr(e) for e in events] == ["RealtimeEvent." + e.kind for e in events]
    forms = [e.to_dict() for e in events]
    assert forms[0] == {"is_final": True, "kind": "outbound_text", "text": "hello"}
    audio = forms[1]
    assert list(audio) == ["chunk", "kind"] and list(audio["chunk"]) == ["bytes", "is_final", "seq", "words"]
    assert (len(audio["chunk"]["bytes"]), audio["chunk"]["seq"], audio["chunk"]["is_final"]) == (16000, 0, True)
    assert set(audio["chunk"]["bytes"]) == {0} and audio["chunk"]["words"] == []
    assert forms[2:] == [{"kind": "done"}, {"is_final": False, "kind": "inbound_transcript", "text": "(mock transcript)"},
                         {"kind": "user_speech_ended"}, {"kind": "barge_in"}]


async def test_mock_capabilities():
    caps = tts.mock_tts().capabilities()
    assert repr(caps) == "Capabilities(plain_tts=true, voicegen=true, dialogue=Some(5), sfx=true, realtime=true)"
    assert caps.voice_cloning == {"kind": "zero_shot", "min_sample_secs": 3.0}
    d = caps.to_dict()
    assert list(d)[0] == "cost_per_1k_chars_usd" and list(d)[-1] == "word_timestamps" and len(d) == 22
    assert d["voice_library"]["voices"][0] == {"gender": "female", "id": "alpha", "language": "en", "name": "Alpha"}
    assert d["languages"] == {"kind": "all"}


@pytest.mark.parametrize("factory, args, backend_kind, transport_kind", [
    ("mock_tts", (), "mock", "local_model"),
    ("tts_openai", ("k",), "openai", "rest"),
    ("tts_elevenlabs", ("k",), "elevenlabs", "hybrid"),
    ("tts_openai_realtime", ("k",), "openai_realtime", "websocket"),
    ("tts_gemini_live", ("k",), "gemini_live", "websocket"),
    ("tts_piper", (), "piper", "local_model"),
    ("tts_kokoro", ("/no/such/model.onnx", "/no/such/voices.bin"), "kokoro", "local_model"),
    ("tts_moss", (), "moss_tts", "hybrid"),
    ("tts_xtts", (), "xtts_v2", "hybrid"),
])
def test_factory_backend_kinds(factory, args, backend_kind, transport_kind):
    backend = getattr(tts, factory)(*args)
    assert (backend.backend_kind(), backend.transport_kind()) == (backend_kind, transport_kind)


async def test_local_engine_backends_refuse_synthesis():
    request = tts.tts_request("hi", tts.voice_library("x"))
    for backend in (tts.tts_piper(), tts.tts_kokoro("m", "v"), tts.tts_moss(), tts.tts_xtts()):
        with pytest.raises(RuntimeError):
            await backend.synthesize(request)
