import pytest

from velto_agents._native import core, persona, skill

from .conftest import check_final_class, check_read_only


def test_submodule_contents_and_classes():
    assert skill.__all__ == ["Skill", "SkillSet"]
    assert persona.__all__ == ["RenderedPersona"]
    check_final_class(skill.Skill, "skill", "(id, name, instruction_fragment, tool_overlay=None, "
                                            "memory_namespace=None, keywords=None, priority=5)")
    check_final_class(skill.SkillSet, "skill", "(id, version, skills)")
    check_final_class(persona.RenderedPersona, "persona", "(identity, estimated_tokens)")
    for cls in (skill.Skill, skill.SkillSet, persona.RenderedPersona):
        assert cls.__doc__ in ("", None)


def test_skill_defaults_and_repr():
    s = skill.Skill("s1", 'Na"me', "Do things.")
    assert (s.id, s.name, s.instruction_fragment, s.tool_overlay, s.keywords, s.priority) == (
        "s1", 'Na"me', "Do things.", [], [], 5)
    assert repr(s) == 'Skill(id="s1", name="Na\\"me", priority=5)'
    assert not hasattr(s, "memory_namespace")
    check_read_only(s, "id", "name", "instruction_fragment", "tool_overlay", "keywords", "priority")
    assert skill.Skill("s", "n", "f") != skill.Skill("s", "n", "f")


def test_skill_full_arguments_and_fresh_lists():
    s = skill.Skill(id="s", name="n", instruction_fragment="f", tool_overlay=("t2", "t1"),
                    memory_namespace=core.MemoryNamespace.team("x"), keywords=["k", "k"], priority=255)
    assert s.tool_overlay == ["t2", "t1"] and s.keywords == ["k", "k"] and s.priority == 255
    assert s.tool_overlay is not s.tool_overlay
    s.keywords.append("z")
    assert s.keywords == ["k", "k"]
    none = skill.Skill("s", "n", "f", None, None, None)
    assert (none.tool_overlay, none.keywords) == ([], [])


@pytest.mark.parametrize("kwargs,exc,name", [
    ({"priority": None}, TypeError, "priority"),
    ({"priority": 256}, OverflowError, None),
    ({"priority": -1}, OverflowError, None),
    ({"keywords": "abc"}, TypeError, "keywords"),
    ({"keywords": ["a", 1]}, TypeError, "keywords"),
    ({"tool_overlay": "tool"}, TypeError, "tool_overlay"),
    ({"tool_overlay": 3}, TypeError, "tool_overlay"),
    ({"memory_namespace": "agent:x"}, TypeError, "memory_namespace"),
    ({"id": core.SkillId("skill-1")}, TypeError, "id"),
    ({"instruction_fragment": None}, TypeError, "instruction_fragment"),
])
def test_skill_argument_errors(kwargs, exc, name):
    args = {"id": "s", "name": "n", "instruction_fragment": "f", **kwargs}
    with pytest.raises(exc) as info:
        skill.Skill(**args)
    if name:
        assert f"'{name}'" in str(info.value)


def test_skill_set_version_length_and_repr():
    a, b = skill.Skill("a", "A", "x"), skill.Skill("b", "B", "y")
    s = skill.SkillSet("s1", "1.0.0", [a, b])
    assert (s.id, s.version, len(s)) == ("s1", "1.0.0", 2)
    assert repr(s) == 'SkillSet(id="s1", version="1.0.0", skills=2)'
    assert skill.SkillSet("e", "1.2.0-rc.1+b7", ()).version == "1.2.0-rc.1+b7"
    assert len(skill.SkillSet("e", "0.0.1", [])) == 0
    check_read_only(s, "id", "version")


@pytest.mark.parametrize("version,skills,exc", [
    ("1.2", [], ValueError),
    ("1.2", ["not a skill"], TypeError),
    ("1.2", "abc", TypeError),
    ("v1.0.0", [], ValueError),
    (None, [], TypeError),
    ("1.0.0", None, TypeError),
])
def test_skill_set_errors(version, skills, exc):
    with pytest.raises(exc):
        skill.SkillSet("s", version, skills)


def test_skill_set_version_error_message():
    with pytest.raises(ValueError, match="unexpected end of input while parsing minor version number"):
        skill.SkillSet("s", "1.2", [])


def test_rendered_persona():
    p = persona.RenderedPersona("You are\n\"helpful\"", 0)
    assert (p.identity, p.estimated_tokens) == ("You are\n\"helpful\"", 0)
    assert repr(p) == 'RenderedPersona(identity="You are\\n\\"helpful\\"", est_tokens=0)'
    assert persona.RenderedPersona(identity="x", estimated_tokens=2**32 - 1).estimated_tokens == 2**32 - 1
    check_read_only(p, "identity", "estimated_tokens")


@pytest.mark.parametrize("tokens,exc", [(-1, OverflowError), (2**32, OverflowError), (None, TypeError),
                                        ("3", TypeError)])
def test_rendered_persona_errors(tokens, exc):
    with pytest.raises(exc):
        persona.RenderedPersona("x", tokens)
