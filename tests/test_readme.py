"""The README's first program runs as written on the installed package and prints what the
README shows; its snippet on the awaitable methods runs; the calls it says fail raise the errors
it names. Each run is a subprocess of this interpreter, with no API key in its environment."""
import os
import re
import subprocess
import sys

import pytest

README = os.path.join(os.path.dirname(__file__), os.pardir, "README.md")
HEADING = "\n## A first program\n"
ROUNDS = 4


def section():
    text = open(README, encoding="utf-8").read()
    start = text.index(HEADING)
    return text[start:text.index("\n## ", start + len(HEADING))]


def blocks(language):
    """The section's fenced blocks of one language, in order."""
    return re.findall(rf"^```{language}\n(.*?)^```$", section(), re.S | re.M)


def run_all(tmp_path, code, rounds=1):
    """Runs `code` as a script in `rounds` processes at once; returns their results."""
    script = tmp_path / "program.py"
    script.write_text(code, encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if not k.endswith("_API_KEY")}
    procs = [subprocess.Popen([sys.executable, str(script)], cwd=tmp_path, env=env, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(rounds)]
    results = []
    try:
        for proc in procs:
            out, err = proc.communicate(timeout=30)
            results.append((proc.returncode, out, err))
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    return results


def test_the_first_program_prints_what_the_readme_shows(tmp_path):
    program = blocks("python")[0]
    (shown,) = blocks("text")
    for call in ("transcribe(", "open_stream(", "push_audio(", "finish()", "close()", ".events()",
                 "synthesize("):
        assert call in program
    for code, out, err in run_all(tmp_path, program, ROUNDS):
        assert (code, err) == (0, ""), err
        assert out == shown


def test_the_snippet_on_the_awaitable_methods_runs(tmp_path):
    snippet = blocks("python")[1]
    for code, out, err in run_all(tmp_path, snippet, ROUNDS):
        assert (code, err) == (0, ""), err
        assert out == "hello hello hello hello\nhello\n"


SET_UP = """\
import asyncio
from velto_agents._native import stt
backend = stt.mock_speech_to_text()
audio = stt.audio_bytes(b"\\0" * 320, "wav")
"""


@pytest.mark.parametrize(
    "call, script, error",
    [
        ("asyncio.run(backend.transcribe(audio))", "asyncio.run(backend.transcribe(audio))",
         "RuntimeError: no running event loop"),
        ("asyncio.create_task(backend.transcribe(audio))",
         "async def main():\n    asyncio.create_task(backend.transcribe(audio))\nasyncio.run(main())",
         "TypeError: a coroutine was expected, got <Future pending ...>"),
    ],
    ids=["run", "create_task"],
)
def test_the_calls_the_readme_warns_of_raise_what_it_says(tmp_path, call, script, error):
    assert f"`{call}`" in section() and f"`{error}`" in section()
    ((code, out, err),) = run_all(tmp_path, SET_UP + script)
    assert code == 1 and out == ""
    assert err.splitlines()[-1].startswith(error.removesuffix(" ...>")), err
