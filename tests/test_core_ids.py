import os
import random
import re
import subprocess
import sys

import pytest

from velto_agents._native import core

ID_CLASSES = [
    (core.AgentId, "agent-"), (core.TeamId, "team-"), (core.DepartmentId, "dept-"),
    (core.OrgId, "org-"), (core.WorkflowId, "wf-"), (core.HarnessId, "harness-"),
    (core.ToolId, "tool-"), (core.ToolSetId, "toolset-"), (core.SkillId, "skill-"),
    (core.PersonaId, "persona-"), (core.RunId, "run-"),
]
UUID4 = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


@pytest.mark.parametrize("cls,prefix", ID_CLASSES, ids=lambda v: getattr(v, "__name__", v))
def test_generate(cls, prefix):
    a, b = cls.generate(), cls.generate()
    assert re.fullmatch(re.escape(prefix) + UUID4, a.value)
    assert len(a.value) == len(prefix) + 36
    assert a != b
    assert type(cls("x").generate()) is cls  # callable on an instance too


def test_value_str_and_empty():
    rid = core.RunId("")
    assert rid.value == "" == str(rid)
    assert repr(rid) == 'RunId("")'
    assert core.AgentId(value="k").value == "k"


@pytest.mark.parametrize("text,shown", [
    ('a"b\\c\nd', r'"a\"b\\c\nd"'),
    ("it's é", "\"it's é\""),
    ("\t\r\x00", r'"\t\r\0"'),
    ("\x01\x7f\u00a0", r'"\u{1}\u{7f}\u{a0}"'),
    ("e\u0301", r'"e\u{301}"'),        # combining mark
    ("a\u200db", r'"a\u{200d}b"'),      # zero-width joiner (format character)
    ("🙂 x", '"🙂 x"'),
    ("\u2028", r'"\u{2028}"'),
    ("\U000e0001", r'"\u{e0001}"'),
])
def test_repr_quoted_form(text, shown):
    assert repr(core.AgentId(text)) == f"AgentId({shown})"


def test_equality_and_hash():
    a1, a2 = core.AgentId("abc"), core.AgentId("abc")
    t = core.TeamId("abc")
    assert a1 == a2 and not (a1 != a2)
    assert hash(a1) == hash(a2) == hash(t) == -1222198482973350627
    assert hash(core.AgentId("")) == 3476900567878811119
    assert a1 != t and not (a1 == t)
    assert a1 != "abc"
    with pytest.raises(TypeError):
        a1 < a2  # noqa: B015
    assert {a1: 1}[a2] == 1


def test_hash_matches_cpython_siphash13():
    # With PYTHONHASHSEED=0 CPython hashes bytes with SipHash-1-3 under a zero
    # key, which is exactly the identifier hash of text + b"\xff".
    rng = random.Random(1234)
    alphabet = "abcxyz-_ é€🙂\n\x00"
    texts = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 40))) for _ in range(300)]
    texts += ["a" * n for n in range(0, 20)]
    code = ("import sys, json\n"
            "texts = json.load(sys.stdin)\n"
            "print(json.dumps([hash(t.encode() + b'\\xff') for t in texts]))\n")
    env = dict(os.environ, PYTHONHASHSEED="0")
    import json
    out = subprocess.run([sys.executable, "-c", code], input=json.dumps(texts),
                         capture_output=True, text=True, env=env, check=True)
    expected = json.loads(out.stdout)
    assert [hash(core.ToolId(t)) for t in texts] == expected


@pytest.mark.parametrize("args,kwargs,exc", [
    ((), {}, TypeError), ((1,), {}, TypeError), (("a", "b"), {}, TypeError),
    ((), {"val": "a"}, TypeError), (("\udc80",), {}, UnicodeEncodeError),
])
def test_constructor_errors(args, kwargs, exc):
    with pytest.raises(exc):
        core.AgentId(*args, **kwargs)


def test_argument_messages_name_the_parameter():
    with pytest.raises(TypeError, match="'value'"):
        core.AgentId(5)
    with pytest.raises(TypeError, match="missing required argument 'value'"):
        core.AgentId()


def test_immutable():
    a = core.AgentId("x")
    with pytest.raises(AttributeError):
        a.value = "y"
    with pytest.raises(AttributeError):
        a.other = 1
