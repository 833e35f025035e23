"""Exact texts of the argument errors of the registry submodule."""
import pytest

from velto_agents._native import registry


def pstr(name, type_name):
    return f"argument '{name}': '{type_name}' object cannot be converted to 'PyString'"


def reg(method, *args, **kwargs):
    return lambda: getattr(registry.Registry(), method)(*args, **kwargs)


CASES = [
    ("kind name", lambda: registry.ArtifactKind(1), TypeError, pstr("name", "int")),
    ("kind static surplus", lambda: registry.ArtifactKind.skill(1), TypeError,
     "ArtifactKind.skill() takes 0 positional arguments but 1 was given"),
    ("summary None", lambda: registry.EvalSummary(None), TypeError,
     "argument 'pass_rate': must be real number, not NoneType"),
    ("summary str", lambda: registry.EvalSummary("0.5"), TypeError,
     "argument 'pass_rate': must be real number, not str"),
    ("summary missing", lambda: registry.EvalSummary(), TypeError,
     "EvalSummary.__new__() missing 1 required positional argument: 'pass_rate'"),
    ("publish kind object", reg("publish", registry.ArtifactKind.skill(), "a", "1.0.0", {}), TypeError,
     pstr("kind", "ArtifactKind")),
    ("publish id", reg("publish", "skill", 1, "1.0.0", {}), TypeError, pstr("id", "int")),
    ("publish_async version", reg("publish_async", "skill", "a", None, {}), TypeError,
     pstr("version", "NoneType")),
    ("gated current", reg("publish_gated", "skill", "a", "1.0.0", {}, "high"), TypeError,
     "argument 'current_pass_rate': must be real number, not str"),
    ("gated baseline", reg("publish_gated", "skill", "a", "1.0.0", {}, 0.9, [0.9]), TypeError,
     "argument 'baseline_pass_rate': must be real number, not list"),
    ("gated tolerance None", reg("publish_gated", "skill", "a", "1.0.0", {}, 0.9, None, None), TypeError,
     "argument 'tolerance': must be real number, not NoneType"),
    ("gated missing", reg("publish_gated", "skill", "a", "1.0.0", {}), TypeError,
     "Registry.publish_gated() missing 1 required positional argument: 'current_pass_rate'"),
    ("get surplus", reg("get", "skill", "a", "1.0.0", "x"), TypeError,
     "Registry.get() takes 3 positional arguments but 4 were given"),
    ("latest doubled", reg("latest", "skill", "a", kind="skill"), TypeError,
     "Registry.latest() got multiple values for argument 'kind'"),
    ("list unexpected", reg("list", kinds="skill"), TypeError,
     "Registry.list() got an unexpected keyword argument 'kinds'"),
    ("Registry()", lambda: registry.Registry(1), TypeError,
     "Registry.__new__() takes 0 positional arguments but 1 was given"),
]


@pytest.mark.parametrize("call,exc,message", [pytest.param(*c[1:], id=c[0]) for c in CASES])
def test_argument_error_texts(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message


def test_payload_conversion_error_passes_unchanged():
    reg_ = registry.Registry()
    with pytest.raises(TypeError) as info:
        reg_.publish("skill", "a", "1.0.0", {"x": object()})
    assert "not JSON serializable" in str(info.value)
    assert reg_.list("skill") == []
