"""Sequence arguments whose reported length is not their length.

A `__len__` is a promise iteration need not keep. Every entry point that takes
a sequence converts exactly the items iteration yields, or raises an ordinary
exception (MemoryError where list() gives one); never the internal fault.
Each entry point runs in a process of its own with its address space capped,
so a conversion that tried to hold what range(10**12) promises fails there,
quickly, instead of taking the machine's memory or hanging the run."""

import json
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent('''
    import json, os, resource, sys
    cap = 8 << 30
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    sys.path.insert(0, os.environ["VELTO_TESTEXT_DIR"])
    import _velto_testext as testext
    from velto_agents._native import context, core, guest, skill, stt, tool, tts

    class Lying:
        """A sequence of `items` that reports `length` items (iteration ends at the last item)."""
        def __init__(self, items, length):
            self.items, self.length = list(items), length
        def __len__(self):
            return self.length
        def __getitem__(self, i):
            return self.items[i]

    def frag(s):
        return context.ContextFragment(s, 1, 1, s.lower())

    def voice(i):
        return {"id": f"v{i}", "onnx_path": f"/m/{i}.onnx", "config_path": f"/m/{i}.json"}

    def pcm_samples(seq):
        audio = stt.audio_pcm(seq, 16000, 1)
        return testext.tts_a_voice(tts.voice_cloned(audio))["sample"]["samples"]

    def guest_set(seq):
        guest.clear_factories()
        for key in ("t1", "t2"):
            guest.register_tool_factory(key, object(), tool.ToolDescriptor(key, key, key))
        return len(guest.build_guest_toolset("set", "1.0.0", keys=seq))

    def piper_voices(seq):
        tts.tts_piper(voices=seq)
        return testext.tts_a_factory("tts_piper", (seq,), {})["voices"]

    def memory_tags(seq):
        return core.MemoryItem(id="m", kind=core.MemoryKind.episodic(),
                               namespace=core.MemoryNamespace.agent("a"), payload=None, tags=seq).tags

    # entry point: (its items, what the call makes of a sequence, as JSON)
    ENTRIES = {
        "context.assemble": (
            [frag("A"), frag("B"), frag("C")],
            lambda seq: [f.source for f in context.assemble(seq, core.TokenBudget(100)).fragments()]),
        "guest.build_guest_toolset": (["t1", "t2", "t1"], guest_set),
        "skill.Skill keywords": (["k1", "k2", "k3"], lambda seq: skill.Skill("s", "n", "f", keywords=seq).keywords),
        "skill.Skill tool_overlay": (
            ["t1", "t2", "t3"], lambda seq: skill.Skill("s", "n", "f", tool_overlay=seq).tool_overlay),
        "skill.SkillSet skills": (
            [skill.Skill(f"s{i}", "n", "f") for i in range(3)],
            lambda seq: len(skill.SkillSet("set", "1.0.0", seq))),
        "stt.audio_pcm": ([0.5, -0.25, 1.0], pcm_samples),
        "tts.dialogue_request script": (
            [("A", "hi"), ("B", "yo"), ("A", "bye")],
            lambda seq: testext.tts_a_request(tts.dialogue_request(seq, []))["script"]),
        "tts.dialogue_request speakers": (
            [("A", tts.voice_library("a")), ("B", tts.voice_described("b"))],
            lambda seq: testext.tts_a_request(tts.dialogue_request([], seq))["speakers"]),
        "tts.tts_piper voices": ([voice(1), voice(2), voice(3)], piper_voices),
        "core.MemoryItem tags": (["x", "y", "z"], memory_tags),
    }

    def outcome(call, seq):
        try:
            return {"value": call(seq)}
        except BaseException as e:
            return {"error": type(e).__name__, "ordinary": isinstance(e, Exception), "text": str(e)[:200]}

    items, call = ENTRIES[sys.argv[1]]
    n = len(items)
    print(json.dumps({
        "plain": outcome(call, list(items)),
        "overstated": outcome(call, Lying(items, 10**6)),
        "understated": outcome(call, Lying(items, 1)),
        "empty but long": outcome(call, Lying([], 10**5)),
        "empty plain": outcome(call, []),
        "maxsize": outcome(call, Lying(items, sys.maxsize)),
        "range": outcome(call, range(10**12)),
        "list of maxsize": outcome(list, Lying(items, sys.maxsize)),
    }))
''')

ENTRIES = [
    "context.assemble", "guest.build_guest_toolset", "skill.Skill keywords", "skill.Skill tool_overlay",
    "skill.SkillSet skills", "stt.audio_pcm", "tts.dialogue_request script", "tts.dialogue_request speakers",
    "tts.tts_piper voices", "core.MemoryItem tags",
]


@pytest.mark.parametrize("entry", ENTRIES)
def test_a_length_is_only_a_hint(testext, entry):
    out = subprocess.run([sys.executable, "-c", SCRIPT, entry], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    got = json.loads(out.stdout)
    plain = got["plain"]
    assert "value" in plain, plain
    # However the length lies, the items are those iteration yields.
    assert got["overstated"] == plain
    assert got["understated"] == plain
    assert got["empty but long"] == got["empty plain"]
    assert "value" in got["empty plain"], got["empty plain"]
    # A length list() cannot make room for is MemoryError, as list() gives it
    # (or, as well, the items themselves); never the internal fault.
    assert got["list of maxsize"]["error"] == "MemoryError"
    assert got["maxsize"] == plain or got["maxsize"]["error"] == "MemoryError", got["maxsize"]
    rng = got["range"]
    assert "error" in rng and rng["ordinary"], rng
    assert rng["error"] in ("MemoryError", "TypeError", "ValueError"), rng
    if entry == "stt.audio_pcm":
        assert rng["error"] == "MemoryError"  # the items are fine: only their number is too large
