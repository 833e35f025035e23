import asyncio
import concurrent.futures
import multiprocessing
import pickle
import signal

import pytest

import velto_agents
from velto_agents._native import core, errors, parser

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


# ---- pickling: the classes are the package's attributes too -------------------------

def test_classes_are_attributes_of_the_package():
    # A star import leaves the built-in MemoryError alone.
    assert velto_agents.__all__ == ["_native", "__version__"]
    for name in NAMES:
        assert getattr(velto_agents, name) is getattr(errors, name)
    assert velto_agents.MemoryError is not MemoryError


# Arguments an exception is made with; each instance also carries an
# attribute set after it was made and a note.
ARGS = [(), ("one text",), ("text", 3, None, ["a", {"b": 1.5}])]


def make_error(name, args):
    error = getattr(errors, name)(*args)
    error.detail = {"code": 7}
    error.add_note("a note")
    return error


def same_error(got, name, args):
    assert type(got) is getattr(errors, name)
    assert got.args == args
    assert str(got) == str(getattr(errors, name)(*args))
    assert got.detail == {"code": 7}
    assert got.__notes__ == ["a note"]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("args", ARGS, ids=["no-args", "text", "several"])
@pytest.mark.parametrize("name", NAMES)
def test_pickle_round_trip(name, args, protocol):
    same_error(pickle.loads(pickle.dumps(make_error(name, args), protocol)), name, args)
    cls = getattr(errors, name)
    assert pickle.loads(pickle.dumps(cls, protocol)) is cls


# What a worker process runs; module-level, so that a spawned worker finds it.
def raise_error(name, args):
    raise make_error(name, args)


def parse(text):
    async def main():
        return await parser.JsonParser().parse(text)
    return asyncio.run(main())


def spend_tokens(total, n):
    core.TokenBudget(total).consume(n)


# Each worker ends itself if the module has not let it go by then, so that a
# hung worker fails the module instead of holding it.
WORKER_LIMIT_S = 300


@pytest.fixture(scope="module", params=["fork", "spawn"])
def pool(request):
    executor = concurrent.futures.ProcessPoolExecutor(
        2, mp_context=multiprocessing.get_context(request.param),
        initializer=signal.alarm, initargs=(WORKER_LIMIT_S,))
    yield executor
    executor.shutdown(cancel_futures=True)


@pytest.mark.parametrize("args", ARGS[1:], ids=["text", "several"])
@pytest.mark.parametrize("name", NAMES)
def test_error_raised_in_a_worker_reaches_the_caller(pool, name, args):
    with pytest.raises(errors.AgentError) as info:
        pool.submit(raise_error, name, args).result(timeout=120)
    same_error(info.value, name, args)


# A call of the package that fails in a worker: (function, arguments, class, args).
FAILING_CALLS = [
    (parse, ("nope",), "AgentError",
     ("tool invocation failed: json parse: expected ident at line 1 column 2",)),
    (spend_tokens, (1, 2), "BudgetExhausted", ("token budget exceeded",)),
]


@pytest.mark.parametrize("fn,fn_args,name,args", FAILING_CALLS, ids=["parse", "budget"])
def test_failing_call_in_a_worker_reaches_the_caller(pool, fn, fn_args, name, args):
    with pytest.raises(errors.AgentError) as info:
        pool.submit(fn, *fn_args).result(timeout=120)
    assert type(info.value) is getattr(errors, name)
    assert info.value.args == args
