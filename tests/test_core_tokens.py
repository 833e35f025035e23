import pytest

from velto_agents._native import core


def test_token_usage():
    u = core.TokenUsage()
    assert (u.input_tokens, u.output_tokens, u.reasoning_tokens, u.cached_tokens) == (0, 0, 0, 0)
    assert u.total_tokens == 0
    assert repr(u) == "TokenUsage(input=0, output=0, reasoning=0, cached=0)"
    u = core.TokenUsage(7, 3, reasoning_tokens=100, cached_tokens=50)
    assert u.total_tokens == 10
    assert str(u) == "TokenUsage(input=7, output=3, reasoning=100, cached=50)"
    assert core.TokenUsage(1) != core.TokenUsage(1)


def test_token_usage_total_does_not_wrap():
    u = core.TokenUsage(2**32 - 1, 2**32 - 1)
    assert u.total_tokens == 2 * (2**32 - 1)


@pytest.mark.parametrize("kw,exc", [
    ({"input_tokens": None}, TypeError), ({"output_tokens": -1}, OverflowError),
    ({"cached_tokens": 2**32}, OverflowError), ({"reasoning_tokens": 1.0}, TypeError),
    ({"other": 1}, TypeError),
])
def test_token_usage_errors(kw, exc):
    with pytest.raises(exc):
        core.TokenUsage(**kw)


@pytest.mark.parametrize("name", ["stop", "length", "tool_calls", "content_filter", "error"])
def test_finish_reason_names(name):
    r = core.FinishReason(name)
    assert r.name == name
    assert repr(r) == str(r) == f'FinishReason("{name}")'
    assert r == core.FinishReason(name)
    assert hash(r) == hash(core.FinishReason(name)) == hash(core.AgentId(name))
    assert r != name


@pytest.mark.parametrize("name", ["tool-calls", "STOP", "Stop", "", "stop "])
def test_finish_reason_unknown(name):
    with pytest.raises(ValueError) as info:
        core.FinishReason(name)
    assert str(info.value) == f'unknown finish reason: "{name}"'


def test_finish_reason_ordering_and_types():
    with pytest.raises(TypeError):
        core.FinishReason("stop") < core.FinishReason("error")  # noqa: B015
    with pytest.raises(TypeError):
        core.FinishReason(1)
    assert core.FinishReason("stop") != core.FinishReason("length")


def test_native_values_wrap_into_the_python_classes(testext):
    u = testext.wrap_usage(10, 5, 0, 2)
    assert type(u) is core.TokenUsage
    assert repr(u) == "TokenUsage(input=10, output=5, reasoning=0, cached=2)"
    assert u.total_tokens == 15
    names = ["stop", "length", "tool_calls", "content_filter", "error"]
    wrapped = [testext.wrap_reason(i) for i in range(5)]
    assert [(type(r), r.name, hash(r)) for r in wrapped] == [
        (core.FinishReason, n, hash(core.FinishReason(n))) for n in names]
    assert testext.wrap_reason(-1) is None
