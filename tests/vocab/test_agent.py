import inspect
import math

import pytest

from velto_agents._native import agent, core, tool

from .conftest import check_final_class, check_read_only

TOKENS = "TokenUsage { input_tokens: %d, output_tokens: %d, reasoning_tokens: %d, cached_tokens: %d }"


def budgets_of(b):
    return (b.tokens.remaining, b.tokens.reserved, b.time.remaining_ms, b.money.remaining_micro_usd,
            b.iterations.remaining)


def test_submodule_contents_docs_and_signatures():
    assert agent.__all__ == ["AgentSpec", "AgentBudgets", "TurnResult"]
    check_final_class(agent.AgentSpec, "agent", "(id, model, max_iterations=8, token_budget=8000, "
                                                "time_budget_ms=60000, money_budget_usd=1.0)")
    check_final_class(agent.AgentBudgets, "agent", "(tokens, time, money, iterations)")
    check_final_class(agent.TurnResult, "agent", None)
    assert agent.AgentSpec.__doc__ in ("", None)
    assert agent.AgentBudgets.__doc__ == "Bundle of the four budgets passed to `Agent.run_turn`."
    assert agent.TurnResult.__doc__ == ("Outcome of a single turn. Mirrors `velto_agents_agent::TurnResult`.\n"
                                        "Fields: `text`, `usage`, `finish_reason`, `tool_calls`.")
    assert agent.AgentSpec.default_budgets.__doc__ == "Materialize the four budgets implied by this spec."
    assert str(inspect.signature(agent.AgentSpec("a", "m").default_budgets)) == "()"
    assert str(inspect.signature(agent.AgentBudgets.defaults)) == "()"


def test_spec_defaults_fields_and_repr():
    s = agent.AgentSpec('a"1', "gpt")
    assert (s.id, s.model, s.max_iterations, s.token_budget, s.time_budget_ms, s.money_budget_usd) == (
        'a"1', "gpt", 8, 8000, 60000, 1.0)
    assert repr(s) == 'AgentSpec(id="a\\"1", model="gpt", max_iter=8, tokens=8000)'
    assert budgets_of(s.default_budgets()) == budgets_of(agent.AgentBudgets.defaults()) == (
        8000, 0, 60000, 1000000, 8)
    assert s.default_budgets() is not s.default_budgets()
    full = agent.AgentSpec("a", "m", 0, 2**32 - 1, 2**64 - 1, -3)
    assert (full.max_iterations, full.token_budget, full.time_budget_ms, full.money_budget_usd) == (
        0, 2**32 - 1, 2**64 - 1, -3.0)
    assert agent.AgentSpec("a", "m") != agent.AgentSpec("a", "m")
    check_read_only(s, "id", "model", "max_iterations", "token_budget", "time_budget_ms", "money_budget_usd")


class Dollars:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize("usd,micro", [
    (0.00397, 3969), (1e-7, 0), (-1.0, 0), (math.nan, 0), (math.inf, 2**64 - 1), (2.5, 2_500_000),
    (1.005, 1004999), (0, 0), (3, 3_000_000), (Dollars(), 2_500_000), (1.8446744073709552e13, 2**64 - 1),
])
def test_money_truncation(usd, micro):
    s = agent.AgentSpec("a", "m", money_budget_usd=usd)
    assert s.default_budgets().money.remaining_micro_usd == micro


@pytest.mark.parametrize("kwargs,exc,name", [
    ({"max_iterations": -1}, OverflowError, None),
    ({"token_budget": 2**32}, OverflowError, None),
    ({"time_budget_ms": 2**64}, OverflowError, None),
    ({"time_budget_ms": -1}, OverflowError, None),
    ({"max_iterations": None}, TypeError, "max_iterations"),
    ({"token_budget": 1.0}, TypeError, "token_budget"),
    ({"money_budget_usd": None}, TypeError, "money_budget_usd"),
    ({"money_budget_usd": "1"}, TypeError, "money_budget_usd"),
    ({"id": core.AgentId("agent-1")}, TypeError, "id"),
    ({"model": None}, TypeError, "model"),
])
def test_spec_argument_errors(kwargs, exc, name):
    args = {"id": "a", "model": "m", **kwargs}
    with pytest.raises(exc) as info:
        agent.AgentSpec(**args)
    if name:
        assert f"'{name}'" in str(info.value)


def test_spec_missing_and_extra_arguments():
    with pytest.raises(TypeError) as info:
        agent.AgentSpec("a")
    assert str(info.value) == "AgentSpec.__new__() missing 1 required positional argument: 'model'"
    with pytest.raises(TypeError) as info:
        agent.AgentSpec("a", "m", 1, 2, 3, 4.0, 5)
    assert str(info.value) == "AgentSpec.__new__() takes from 2 to 6 positional arguments but 7 were given"
    with pytest.raises(TypeError) as info:
        agent.AgentSpec("a", "m", id="b")
    assert str(info.value) == "AgentSpec.__new__() got multiple values for argument 'id'"


def test_budgets_are_copied_in_and_out():
    tokens = core.TokenBudget(100)
    tokens.reserve(10)
    time, money, iterations = core.TimeBudget(5000), core.MoneyBudget(0.5), core.IterationBudget(3)
    b = agent.AgentBudgets(tokens, time, money, iterations)
    assert budgets_of(b) == (90, 10, 5000, 500000, 3)
    assert repr(b) == "AgentBudgets(tokens=90, time_ms=5000, money_uusd=500000, iter=3)"
    tokens.consume(50)
    time.consume_ms(1)
    iterations.consume_one()
    assert budgets_of(b) == (90, 10, 5000, 500000, 3)
    out = b.tokens
    assert out is not tokens and out is not b.tokens and type(out) is core.TokenBudget
    out.consume(90)
    assert b.tokens.remaining == 90
    d = agent.AgentBudgets.defaults()
    d.tokens.consume(100)
    assert d.tokens.remaining == 8000
    check_read_only(b, "tokens", "time", "money", "iterations")


@pytest.mark.parametrize("position,name,cls", [
    (0, "tokens", "TokenBudget"), (1, "time", "TimeBudget"),
    (2, "money", "MoneyBudget"), (3, "iterations", "IterationBudget"),
])
def test_budgets_argument_errors(position, name, cls):
    args = [core.TokenBudget(1), core.TimeBudget(1), core.MoneyBudget(1), core.IterationBudget(1)]
    args[position] = args[(position + 1) % 4]
    with pytest.raises(TypeError, match=f"'{name}'.*{cls}"):
        agent.AgentBudgets(*args)
    args[position] = 5
    with pytest.raises(TypeError, match=f"'{name}'"):
        agent.AgentBudgets(*args)


def test_turn_result_getters_and_repr(testext):
    t = testext.make_turn_result("hi", (12, 3, 0, 0), -1, [])
    assert type(t).__name__ == "TurnResult" and type(t).__module__ == "velto_agents._native.agent"
    assert repr(t) == 'TurnResult(text="hi", usage=' + TOKENS % (12, 3, 0, 0) + ", tool_calls=0)"
    assert t.finish_reason is None and t.tool_calls == []
    u = t.usage
    assert (u.input_tokens, u.output_tokens, u.total_tokens) == (12, 3, 15) and u is not t.usage
    check_read_only(t, "text", "usage", "finish_reason", "tool_calls")


@pytest.mark.parametrize("index,name", [(0, "stop"), (1, "length"), (2, "tool_calls"),
                                        (3, "content_filter"), (4, "error")])
def test_turn_result_finish_reasons(testext, index, name):
    t = testext.make_turn_result("", (0, 0, 0, 0), index, [])
    assert t.finish_reason.name == name and t.finish_reason is not t.finish_reason


def test_turn_result_tool_calls(testext):
    calls = [("call_1", "search", '{"q": "x"}'), ("call_2", "noop", "")]
    t = testext.make_turn_result('a "b"', (1, 2, 3, 4), 2, calls)
    assert repr(t) == 'TurnResult(text="a \\"b\\"", usage=' + TOKENS % (1, 2, 3, 4) + ", tool_calls=2)"
    first, second = t.tool_calls, t.tool_calls
    assert first is not second and first[0] is not second[0]
    assert [(c.id, c.name, c.arguments_raw) for c in first] == calls
    assert type(first[0]).__name__ == "ParsedToolCall"
    assert first[0].arguments() == {"q": "x"} and first[1].arguments() is None
