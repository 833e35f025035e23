"""The demos run to the end on the mock backends, with no key and no network."""
import os
import re
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(__file__), os.pardir, "examples")
DEMO = os.path.join(EXAMPLES, "demo.py")
VOICE_AGENT = os.path.join(EXAMPLES, "voice_agent.py")
FAKE_KEY = "fake-key-never-sent-4711"


def run(script, *args, keys=()):
    """Runs a demo with every *_API_KEY variable removed, then `keys` set to a fake value."""
    env = {k: v for k, v in os.environ.items() if not k.endswith("_API_KEY")}
    env.update({name: FAKE_KEY for name in keys})
    return subprocess.run([sys.executable, script, *args], capture_output=True, text=True,
                          timeout=120, env=env)


def test_demo_runs_and_shows_each_section():
    out = run(DEMO)
    assert out.returncode == 0, out.stderr
    for line in ["== context assembly under a token budget", "== output parsers",
                 "== speech to text (mock backend)", "== voice sessions over a live transcription",
                 'VoiceEvent.UserTurn("book a table for two")', "run tree:"]:
        assert line in out.stdout
    assert out.stderr == ""


CHUNK = re.compile(r"^  tts chunk  seq=(\d+) bytes=(\d+) final=(True|False)$")


def test_voice_agent_hears_each_turn_and_streams_each_reply():
    out = run(VOICE_AGENT)
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
    assert out.stdout.startswith("voice agent: speech-to-text mock (local_model), "
                                 "text-to-speech mock (local_model), no keys")

    turns = out.stdout.split("\nturn ")[1:]
    expected = [("book a table for two", "Sure, a table for two. What time would you like?"),
                ("seven tonight, please", "Done: a table for two at seven tonight."),
                ("thanks, that's all", "You're welcome. Enjoy your dinner!")]
    assert len(turns) == len(expected)
    all_chunks = 0
    all_bytes = 0
    for turn, (said, answer) in zip(turns, expected):
        lines = turn.splitlines()
        assert re.fullmatch(r"  audio in   \d+ chunks of 20 ms \(\d\.\d\d s of 16 kHz PCM\)", lines[1])
        assert f'  voice      VoiceEvent.UserTurn("{said}")' in lines
        assert f"  agent      {answer}" in lines
        chunks = [CHUNK.match(line).groups() for line in lines if line.startswith("  tts chunk")]
        # Numbered from 0, every chunk holds audio, only the last one is final.
        assert [int(seq) for seq, _, _ in chunks] == list(range(len(chunks)))
        assert all(int(size) > 0 for _, size, _ in chunks)
        assert [final for _, _, final in chunks] == ["False"] * (len(chunks) - 1) + ["True"]
        size = sum(int(size) for _, size, _ in chunks)
        assert any(line.startswith(f"  reply      {len(chunks)} chunks, {size} bytes of audio")
                   for line in lines)
        all_chunks += len(chunks)
        all_bytes += size
    assert re.search(rf"^summary: 3 turns, 3 heard, {all_chunks} audio chunks, "
                     rf"{all_bytes} bytes of speech out, \d+\.\d\d s$", out.stdout, re.M)


@pytest.mark.parametrize("keys, named, not_named", [
    ((), ["DEEPGRAM_API_KEY", "ASSEMBLYAI_API_KEY", "ELEVENLABS_API_KEY", "OPENAI_API_KEY"], []),
    (("DEEPGRAM_API_KEY",), ["ELEVENLABS_API_KEY", "OPENAI_API_KEY"], ["speech-to-text"]),
    (("ELEVENLABS_API_KEY",), ["DEEPGRAM_API_KEY", "ASSEMBLYAI_API_KEY"], ["text-to-speech"]),
    # OpenAI transcribes no live stream: its key serves text-to-speech only.
    (("OPENAI_API_KEY",), ["DEEPGRAM_API_KEY", "ASSEMBLYAI_API_KEY"], ["text-to-speech"]),
])
def test_voice_agent_real_without_a_key_names_the_variable(keys, named, not_named):
    out = run(VOICE_AGENT, "--real", keys=keys)
    assert out.returncode == 2
    assert out.stdout == ""
    assert "Traceback" not in out.stderr
    assert out.stderr.startswith("voice agent: --real needs a ")
    for name in named:
        assert name in out.stderr
    for text in not_named + [FAKE_KEY]:
        assert text not in out.stderr


@pytest.mark.parametrize("args, keys, shown", [
    (["--real"], ("DEEPGRAM_API_KEY", "ELEVENLABS_API_KEY"),
     "speech-to-text deepgram (hybrid), text-to-speech elevenlabs (hybrid), "
     "keys from DEEPGRAM_API_KEY and ELEVENLABS_API_KEY"),
    (["--real"], ("ASSEMBLYAI_API_KEY", "OPENAI_API_KEY"),
     "speech-to-text assemblyai (hybrid), text-to-speech openai (rest), "
     "keys from ASSEMBLYAI_API_KEY and OPENAI_API_KEY"),
    # Deepgram and ElevenLabs come first when every key is set.
    (["--real"], ("DEEPGRAM_API_KEY", "ASSEMBLYAI_API_KEY", "ELEVENLABS_API_KEY", "OPENAI_API_KEY"),
     "speech-to-text deepgram (hybrid), text-to-speech elevenlabs (hybrid), "
     "keys from DEEPGRAM_API_KEY and ELEVENLABS_API_KEY"),
    # Without --real the keys are left alone.
    ([], ("DEEPGRAM_API_KEY", "OPENAI_API_KEY"),
     "speech-to-text mock (local_model), text-to-speech mock (local_model), no keys"),
])
def test_voice_agent_dry_run_shows_the_chosen_services(args, keys, shown):
    # A dry run builds the backends and stops before any connection.
    out = run(VOICE_AGENT, *args, "--dry-run", keys=keys)
    assert out.returncode == 0, out.stderr
    assert out.stdout == f"voice agent: {shown}\n"
    assert out.stderr == ""
    assert FAKE_KEY not in out.stdout


def write_wav(path, channels):
    import wave
    with wave.open(str(path), "wb") as f:
        f.setnchannels(channels)
        f.setsampwidth(2)
        f.setframerate(16000)
        f.writeframes(b"\0" * 640)


@pytest.mark.parametrize("make, message", [
    (lambda path: write_wav(path, 2), "needs 16-bit mono 16000 Hz WAV audio"),
    (lambda path: path.write_bytes(b"not audio"), "file does not start with RIFF id"),
    (lambda path: None, "No such file or directory"),
])
def test_voice_agent_refuses_audio_it_cannot_read(tmp_path, make, message):
    path = tmp_path / "turn.wav"
    make(path)
    out = run(VOICE_AGENT, "--audio", str(path))
    assert out.returncode == 2
    assert out.stderr.startswith(f"voice agent: {path}: ")
    assert message in out.stderr
    assert "Traceback" not in out.stderr
