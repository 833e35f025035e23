"""Exact texts of the argument errors of the vocabulary submodules, one table each."""
import pytest

from velto_agents._native import agent, cache, context, core, harness, persona, skill, state, workflow
from velto_agents._native import eval as ev

OUT_OF_RANGE = "out of range integral type conversion attempted"


def pstr(name, type_name):
    return f"argument '{name}': '{type_name}' object cannot be converted to 'PyString'"


def not_int(name, type_name):
    return f"argument '{name}': '{type_name}' object cannot be interpreted as an integer"


def table(cases):
    return pytest.mark.parametrize("call,exc,message", [pytest.param(*c[1:], id=c[0]) for c in cases])


def check(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message


def fragment(source="s", priority=1, tokens=1, text="t"):
    return context.ContextFragment(source, priority, tokens, text)


CONTEXT = [
    ("source", lambda: fragment(source=1), TypeError, pstr("source", "int")),
    ("priority 256", lambda: fragment(priority=256), OverflowError, OUT_OF_RANGE),
    ("priority -1", lambda: fragment(priority=-1), OverflowError, OUT_OF_RANGE),
    ("priority float", lambda: fragment(priority=1.0), TypeError, not_int("priority", "float")),
    ("tokens 2**32", lambda: fragment(tokens=2**32), OverflowError, OUT_OF_RANGE),
    ("fragment missing", lambda: context.ContextFragment("s", 1), TypeError,
     "ContextFragment.__new__() missing 2 required positional arguments: 'estimated_tokens' and 'text'"),
    ("fragments str", lambda: context.assemble("ab", core.TokenBudget(10)), TypeError,
     "argument 'fragments': Can't extract `str` to `Vec`"),
    ("fragments not a sequence", lambda: context.assemble(5, core.TokenBudget(10)), TypeError,
     "argument 'fragments': 'int' object cannot be converted to 'Sequence'"),
    ("fragments item", lambda: context.assemble([fragment(), "x"], core.TokenBudget(10)), TypeError,
     "argument 'fragments': 'str' object cannot be converted to 'ContextFragment'"),
    ("budget", lambda: context.assemble([], 10), TypeError,
     "argument 'budget': 'int' object cannot be converted to 'TokenBudget'"),
    ("assemble unexpected", lambda: context.assemble([], core.TokenBudget(1), limit=1), TypeError,
     "assemble() got an unexpected keyword argument 'limit'"),
    ("join sep", lambda: context.assemble([], core.TokenBudget(1)).join(None), TypeError,
     pstr("sep", "NoneType")),
]


@table(CONTEXT)
def test_context(call, exc, message):
    check(call, exc, message)


def test_context_failed_assemble_leaves_budget():
    budget = core.TokenBudget(10)
    with pytest.raises(TypeError):
        context.assemble([fragment(tokens=4), 1], budget)
    assert budget.remaining == 10


STATE = [
    ("workflow_id", lambda: state.CheckpointKey(1, "r", 0), TypeError, pstr("workflow_id", "int")),
    ("run_id", lambda: state.CheckpointKey("w", None, 0), TypeError, pstr("run_id", "NoneType")),
    ("super_step float", lambda: state.CheckpointKey("w", "r", 1.5), TypeError, not_int("super_step", "float")),
    ("super_step -1", lambda: state.CheckpointKey("w", "r", -1), OverflowError,
     "can't convert negative int to unsigned"),
    ("super_step 2**64", lambda: state.CheckpointKey("w", "r", 2**64), OverflowError, "int too big to convert"),
    ("marker surplus", lambda: state.MergeMap(1), TypeError,
     "MergeMap.__new__() takes 0 positional arguments but 1 was given"),
    ("marker keyword", lambda: state.AppendList(x=1), TypeError,
     "AppendList.__new__() got an unexpected keyword argument 'x'"),
    ("checkpointer surplus", lambda: state.InMemoryCheckpointer(None), TypeError,
     "InMemoryCheckpointer.__new__() takes 0 positional arguments but 1 was given"),
    ("len surplus", lambda: state.InMemoryCheckpointer().len(1), TypeError,
     "InMemoryCheckpointer.len() takes 0 positional arguments but 1 was given"),
]


@table(STATE)
def test_state(call, exc, message):
    check(call, exc, message)


def make_skill(**kwargs):
    return skill.Skill("s", "n", "f", **kwargs)


SKILL = [
    ("id", lambda: skill.Skill(1, "n", "f"), TypeError, pstr("id", "int")),
    ("overlay str", lambda: make_skill(tool_overlay="t"), TypeError,
     "argument 'tool_overlay': Can't extract `str` to `Vec`"),
    ("overlay not a sequence", lambda: make_skill(tool_overlay=3), TypeError,
     "argument 'tool_overlay': 'int' object cannot be converted to 'Sequence'"),
    ("keywords item", lambda: make_skill(keywords=["a", None]), TypeError, pstr("keywords", "NoneType")),
    ("memory_namespace", lambda: make_skill(memory_namespace="ns"), TypeError,
     "argument 'memory_namespace': 'str' object cannot be converted to 'MemoryNamespace'"),
    ("priority None", lambda: make_skill(priority=None), TypeError, not_int("priority", "NoneType")),
    ("priority 256", lambda: make_skill(priority=256), OverflowError, OUT_OF_RANGE),
    ("skill surplus", lambda: skill.Skill("s", "n", "f", None, None, None, 5, 6), TypeError,
     "Skill.__new__() takes from 3 to 7 positional arguments but 8 were given"),
    ("skills str", lambda: skill.SkillSet("x", "1.0.0", "abc"), TypeError,
     "argument 'skills': Can't extract `str` to `Vec`"),
    ("skills item before version", lambda: skill.SkillSet("x", "1.2", [1]), TypeError,
     "argument 'skills': 'int' object cannot be converted to 'Skill'"),
    ("skillset version", lambda: skill.SkillSet("x", 1, []), TypeError, pstr("version", "int")),
]


@table(SKILL)
def test_skill(call, exc, message):
    check(call, exc, message)


def test_skill_none_equals_omission():
    s = make_skill(tool_overlay=None, memory_namespace=None, keywords=None)
    assert repr(s) == repr(make_skill())


PERSONA = [
    ("identity", lambda: persona.RenderedPersona(b"x", 1), TypeError, pstr("identity", "bytes")),
    ("tokens -1", lambda: persona.RenderedPersona("x", -1), OverflowError, OUT_OF_RANGE),
    ("tokens 2**32", lambda: persona.RenderedPersona("x", 2**32), OverflowError, OUT_OF_RANGE),
    ("tokens str", lambda: persona.RenderedPersona("x", "1"), TypeError, not_int("estimated_tokens", "str")),
    ("doubled", lambda: persona.RenderedPersona("x", 1, identity="y"), TypeError,
     "RenderedPersona.__new__() got multiple values for argument 'identity'"),
]


@table(PERSONA)
def test_persona(call, exc, message):
    check(call, exc, message)


CACHE = [
    ("model", lambda: cache.CacheKey(None, 0, 0), TypeError, pstr("model", "NoneType")),
    ("messages_hash -1", lambda: cache.CacheKey("m", -1, 0), OverflowError,
     "can't convert negative int to unsigned"),
    ("sampling_hash float", lambda: cache.CacheKey("m", 0, 0.0), TypeError,
     not_int("sampling_hash", "float")),
    ("text", lambda: cache.CachedTurn(1), TypeError, pstr("text", "int")),
    ("usage", lambda: cache.CachedTurn("t", usage="u"), TypeError,
     "argument 'usage': 'str' object cannot be converted to 'TokenUsage'"),
    ("finish_reason", lambda: cache.CachedTurn("t", finish_reason="stop"), TypeError,
     "argument 'finish_reason': 'str' object cannot be converted to 'FinishReason'"),
    ("get key", lambda: cache.InMemoryLlmCache().get("k"), TypeError,
     "argument 'key': 'str' object cannot be converted to 'CacheKey'"),
    ("put value", lambda: cache.InMemoryLlmCache().put(cache.CacheKey("m", 0, 0), {}), TypeError,
     "argument 'value': 'dict' object cannot be converted to 'CachedTurn'"),
    ("put missing", lambda: cache.InMemoryLlmCache().put(), TypeError,
     "InMemoryLlmCache.put() missing 2 required positional arguments: 'key' and 'value'"),
]


@table(CACHE)
def test_cache(call, exc, message):
    check(call, exc, message)


def budgets(**replace):
    args = dict(tokens=core.TokenBudget(1), time=core.TimeBudget(1), money=core.MoneyBudget(1),
                iterations=core.IterationBudget(1))
    args.update(replace)
    return lambda: agent.AgentBudgets(**args)


AGENT = [
    ("tokens", budgets(tokens=1), TypeError, "argument 'tokens': 'int' object cannot be converted to 'TokenBudget'"),
    ("iterations", budgets(iterations=core.TimeBudget(1)), TypeError,
     "argument 'iterations': 'TimeBudget' object cannot be converted to "
     "'IterationBudget'"),
    ("model", lambda: agent.AgentSpec("a", 1), TypeError, pstr("model", "int")),
    ("max_iterations -1", lambda: agent.AgentSpec("a", "m", -1), OverflowError, OUT_OF_RANGE),
    ("token_budget 2**32", lambda: agent.AgentSpec("a", "m", token_budget=2**32), OverflowError, OUT_OF_RANGE),
    ("time_budget_ms None", lambda: agent.AgentSpec("a", "m", time_budget_ms=None), TypeError,
     not_int("time_budget_ms", "NoneType")),
    ("money str", lambda: agent.AgentSpec("a", "m", money_budget_usd="1"), TypeError,
     "argument 'money_budget_usd': must be real number, not str"),
    ("defaults surplus", lambda: agent.AgentBudgets.defaults(1), TypeError,
     "AgentBudgets.defaults() takes 0 positional arguments but 1 was given"),
    ("budgets unexpected", budgets(extra=1), TypeError,
     "AgentBudgets.__new__() got an unexpected keyword argument 'extra'"),
]


@table(AGENT)
def test_agent(call, exc, message):
    check(call, exc, message)


NAMED = [
    ("step kind name", lambda: workflow.StepKind(1), TypeError, pstr("name", "int")),
    ("step kind static", lambda: workflow.StepKind.loop_(1), TypeError,
     "StepKind.loop_() takes 0 positional arguments but 1 was given"),
    ("pairwise keyword", lambda: ev.PairwiseChoice(choice="a"), TypeError,
     "PairwiseChoice.__new__() got an unexpected keyword argument 'choice'"),
    ("verdict name", lambda: ev.Verdict(None), TypeError, pstr("name", "NoneType")),
]


@table(NAMED)
def test_workflow_and_eval(call, exc, message):
    check(call, exc, message)


HARNESS = [
    ("id", lambda: harness.HarnessSpec(1, "1.0.0"), TypeError, pstr("id", "int")),
    ("version", lambda: harness.HarnessSpec("h", 1), TypeError, pstr("version", "int")),
    ("budget None", lambda: harness.HarnessSpec("h", "1.0.0", None), TypeError,
     not_int("initial_token_budget", "NoneType")),
    ("budget 2**32", lambda: harness.HarnessSpec("h", "1.0.0", 2**32), OverflowError, OUT_OF_RANGE),
    ("suite", lambda: harness.HarnessSpec("h", "1.0.0", eval_suite_id=3), TypeError, pstr("eval_suite_id", "int")),
    ("cap -1", lambda: harness.IterationCapTermination(-1), OverflowError, "can't convert negative int to unsigned"),
    ("cap None", lambda: harness.IterationCapTermination(None), TypeError, not_int("cap", "NoneType")),
    ("cap missing", lambda: harness.IterationCapTermination(), TypeError,
     "IterationCapTermination.__new__() missing 1 required positional argument: 'cap'"),
]


@table(HARNESS)
def test_harness(call, exc, message):
    check(call, exc, message)
