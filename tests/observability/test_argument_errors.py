"""Exact texts of the argument errors of the observability submodule."""
import pytest

from velto_agents._native import observability

OUT_OF_RANGE = "out of range integral type conversion attempted"


def bus_call(method, *args, **kwargs):
    return lambda: getattr(observability.EventBus(), method)(*args, **kwargs)


CASES = [
    # text, bool, integer and optional-text conversions
    ("agent_id", bus_call("emit_agent_turn", 1, 1, 1, 1), TypeError,
     "argument 'agent_id': 'int' object cannot be converted to 'PyString'"),
    ("input_tokens float", bus_call("emit_agent_turn", "a", 1.5, 1, 1), TypeError,
     "argument 'input_tokens': 'float' object cannot be interpreted as an integer"),
    ("reasoning_tokens None", bus_call("emit_agent_turn", "a", 1, 1, 1, None), TypeError,
     "argument 'reasoning_tokens': 'NoneType' object cannot be interpreted as an integer"),
    ("input_tokens negative", bus_call("emit_agent_turn", "a", -1, 1, 1), OverflowError, OUT_OF_RANGE),
    ("output_tokens 2**32", bus_call("emit_agent_turn", "a", 1, 2**32, 1), OverflowError, OUT_OF_RANGE),
    ("elapsed_ms 2**64", bus_call("emit_agent_turn", "a", 1, 1, 2**64), OverflowError,
     "int too big to convert"),
    ("args_hash negative", bus_call("emit_tool_invoked", "t", -1, 1, True), OverflowError,
     "can't convert negative int to unsigned"),
    ("ok int", bus_call("emit_tool_invoked", "t", 1, 1, 1), TypeError,
     "argument 'ok': 'int' object cannot be converted to 'PyBool'"),
    ("ok None", bus_call("emit_workflow_step", "w", "s", "k", 1, None), TypeError,
     "argument 'ok': 'NoneType' object cannot be converted to 'PyBool'"),
    ("run_id before kind", bus_call("emit_run", "unknown", 1), TypeError,
     "argument 'run_id': 'int' object cannot be converted to 'PyString'"),
    ("parent_run_id", bus_call("emit_run", "backpressure", None, b"p"), TypeError,
     "argument 'parent_run_id': 'bytes' object cannot be converted to 'PyString'"),
    # argument matching
    ("missing", bus_call("emit_tool_invoked", "t", 1), TypeError,
     "EventBus.emit_tool_invoked() missing 2 required positional arguments: 'elapsed_ms' and 'ok'"),
    ("surplus", bus_call("emit_run", "a", "b", "c", "d"), TypeError,
     "EventBus.emit_run() takes from 1 to 3 positional arguments but 4 were given"),
    ("unexpected", bus_call("stream", limit=1), TypeError,
     "EventBus.stream() got an unexpected keyword argument 'limit'"),
    ("doubled", bus_call("subscribe", print, callback=print), TypeError,
     "EventBus.subscribe() got multiple values for argument 'callback'"),
    ("EventBus()", lambda: observability.EventBus(1), TypeError,
     "EventBus.__new__() takes 0 positional arguments but 1 was given"),
    ("attach", lambda: observability.RunTreeBuilder().attach("bus"), TypeError,
     "argument 'bus': 'str' object cannot be converted to 'EventBus'"),
    ("project", lambda: observability.RunTreeBuilder().flush_langsmith(1), TypeError,
     "argument 'project': 'int' object cannot be converted to 'PyString'"),
    ("flush_jsonl surplus", lambda: observability.RunTreeBuilder().flush_jsonl(1), TypeError,
     "RunTreeBuilder.flush_jsonl() takes 0 positional arguments but 1 was given"),
]


@pytest.mark.parametrize("call,exc,message", [pytest.param(*c[1:], id=c[0]) for c in CASES])
def test_argument_error_texts(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message


def test_failed_conversion_emits_nothing():
    bus = observability.EventBus()
    seen = []
    bus.subscribe(seen.append)
    for call in (lambda: bus.emit_agent_turn("a", 1, 1, 1, cached_tokens=-1),
                 lambda: bus.emit_tool_invoked("t", 1, 1, "yes"),
                 lambda: bus.emit_run("backpressure", "r", 7)):
        with pytest.raises((TypeError, OverflowError)):
            call()
    assert seen == []
    bus.emit_run("backpressure", None, None)
    assert len(seen) == 1
