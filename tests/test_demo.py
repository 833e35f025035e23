"""The demo runs to the end on the mock backends, with no key and no network."""
import os
import subprocess
import sys

DEMO = os.path.join(os.path.dirname(__file__), os.pardir, "examples", "demo.py")


def test_demo_runs_and_shows_each_section():
    out = subprocess.run([sys.executable, DEMO], capture_output=True, text=True, timeout=120,
                         env={k: v for k, v in os.environ.items() if not k.endswith("_API_KEY")})
    assert out.returncode == 0, out.stderr
    for line in ["== context assembly under a token budget", "== output parsers",
                 "== speech to text (mock backend)", "== voice sessions over a live transcription",
                 'VoiceEvent.UserTurn("book a table for two")', "run tree:"]:
        assert line in out.stdout
    assert out.stderr == ""
