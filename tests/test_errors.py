import pytest

from velto_agents._native import errors

NAMES = ["AgentError", "RegistryError", "BudgetExhausted", "ToolError", "StrategyError",
         "WorkflowError", "HarnessError", "EvalError", "MemoryError", "ParserError", "CacheError"]


def test_hierarchy_and_order():
    assert errors.__all__ == NAMES
    assert errors.AgentError.__bases__ == (Exception,)
    for name in NAMES[1:]:
        cls = getattr(errors, name)
        assert cls.__bases__ == (errors.AgentError,)
        assert cls.__module__ == "velto_agents" and cls.__name__ == name
    assert errors.AgentError.__doc__ == "Base velto-agents error."
    assert errors.MemoryError is not MemoryError
    assert not issubclass(errors.MemoryError, MemoryError)
    assert errors.CacheError.__doc__ == "LLM cache get / put failure."


@pytest.mark.parametrize("kind,payload,text", [
    ("budget", "", "budget exceeded: tokens"),
    ("tool", "bad json", "tool invocation failed: bad json"),
    ("serialization", "expected value", "serialization error: expected value"),
    ("serialization_at", "expected value", "serialization error: expected value at line 3 column 7"),
    ("internal", "x", "internal: x"),
])
def test_map_gives_exactly_agent_error(testext, kind, payload, text):
    with pytest.raises(Exception) as info:
        testext.raise_agent_error(kind, payload)
    cls = type(info.value)
    assert cls is errors.AgentError
    assert (cls.__module__, cls.__name__, cls.__bases__) == ("velto_agents", "AgentError", (Exception,))
    assert info.value.args == (text,)
