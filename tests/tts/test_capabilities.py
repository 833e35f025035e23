"""The capability records and voice lists of every synthesis backend, against
a fixture transcribed once from the tables they come from."""

import json
import pathlib

import pytest

GOLDEN = json.loads((pathlib.Path(__file__).parent / "data" / "capabilities.json").read_text())
RECORDS = ["elevenlabs", "openai", "openai_realtime", "gemini_live", "moss", "piper", "kokoro", "xtts"]


@pytest.mark.parametrize("name", RECORDS)
def test_record_matches_the_table(testext, name):
    record = testext.tts_capabilities(name)
    kinds = GOLDEN["_kinds"].get(name, {})
    assert {k: record.pop(k) for k in kinds} == kinds
    assert record == GOLDEN[name]
    assert len(record) == 22


def test_voice_lists_that_differ_between_backends(testext):
    speech = {v["id"]: v for v in testext.tts_capabilities("openai")["voice_library"]["voices"]}
    realtime = {v["id"]: v for v in testext.tts_capabilities("openai_realtime")["voice_library"]["voices"]}
    assert list(speech)[0] == "alloy" and speech["alloy"]["gender"] == "neutral"
    assert (speech["sage"]["gender"], realtime["sage"]["gender"]) == ("neutral", "female")
    assert (speech["verse"]["gender"], realtime["verse"]["gender"]) == ("neutral", "male")
    kokoro = testext.tts_capabilities("kokoro")["voice_library"]["voices"]
    assert [v["language"] for v in kokoro[-4:]] == ["en-gb"] * 4 and len(kokoro) == 21
