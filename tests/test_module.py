import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import velto_agents
import velto_agents._native as native

ROOT_ALL = ["__version__", "errors", "core"]
CORE_CLASSES = [
    "AgentId", "TeamId", "DepartmentId", "OrgId", "WorkflowId", "HarnessId", "ToolId",
    "ToolSetId", "SkillId", "PersonaId", "RunId", "TokenBudget", "TimeBudget", "MoneyBudget",
    "IterationBudget", "MemoryNamespace", "MemoryKind", "MemoryItem", "MemoryChunk",
    "TokenUsage", "FinishReason",
]


def run_python(code, **env):
    full_env = dict(os.environ, **env)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, env=full_env, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_version_and_tree_order():
    assert native.__version__ == "0.6.0" == velto_agents.__version__
    assert native.__all__ == ROOT_ALL
    assert native.core.__all__ == CORE_CLASSES
    for name in ROOT_ALL[1:]:
        assert getattr(native, name).__name__ == name


def test_submodules_are_attributes_only():
    assert "velto_agents._native.core" not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        __import__("velto_agents._native.core")
    assert native.core.AgentId.__module__ == "velto_agents._native.core"
    assert native.errors.AgentError.__module__ == "velto_agents"


def test_reimport_gives_same_module():
    out = run_python("""
        import sys, importlib
        import velto_agents._native as a
        del sys.modules["velto_agents._native"]
        b = importlib.import_module("velto_agents._native")
        print(a is b, a.core is b.core)
    """)
    assert out.split() == ["True", "True"]


def test_import_is_quiet():
    # Importing starts no thread.
    out = run_python("""
        import os, threading
        before = threading.active_count()
        import velto_agents._native as n
        tasks = len(os.listdir(f"/proc/{os.getpid()}/task"))
        print(threading.active_count() - before, tasks)
    """)
    assert out.split() == ["0", "1"]


def test_module_refuses_subinterpreters():
    out = run_python("""
        import _xxsubinterpreters as interpreters
        import velto_agents._native
        interp = interpreters.create()
        code = "\\n".join([
            "try:",
            "    import velto_agents._native",
            "    result = 'imported'",
            "except ImportError as e:",
            "    result = 'ImportError: ' + str(e)",
            "import sys; sys.stdout.write(result)",
        ])
        interpreters.run_string(interp, code)
    """)
    assert out.startswith("ImportError: ") and "sub-interpreters" in out


def every_class():
    for name in CORE_CLASSES:
        yield getattr(native.core, name)


@pytest.mark.parametrize("cls", list(every_class()), ids=lambda c: c.__name__)
def test_classes_are_final_without_dict_or_weakrefs(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__dictoffset__ == 0
    assert cls.__weakrefoffset__ == 0
    assert cls.__module__ == "velto_agents._native.core"


SIGNATURES = {
    "AgentId": "(value)", "RunId": "(value)", "TokenBudget": "(total)",
    "TimeBudget": "(milliseconds)", "MoneyBudget": "(usd)", "IterationBudget": "(n)",
    "MemoryKind": "(name)",
    "MemoryItem": "(id, kind, namespace, payload, timestamp_ms=None, tags=None)",
    "MemoryChunk": "(source_id, text, score, estimated_tokens)",
    "TokenUsage": "(input_tokens=0, output_tokens=0, reasoning_tokens=0, cached_tokens=0)",
    "FinishReason": "(name)",
}


@pytest.mark.parametrize("name,sig", SIGNATURES.items())
def test_class_signatures(name, sig):
    assert str(inspect.signature(getattr(native.core, name))) == sig


METHOD_SIGNATURES = [
    # (object the method is read from, method, signature)
    (lambda: native.core.TokenBudget(1), "consume", "(n)"),
    (lambda: native.core.TokenBudget(1), "reserve", "(n)"),
    (lambda: native.core.TokenBudget(1), "release", "(n)"),
    (lambda: native.core.TokenBudget(1), "split", "(n)"),
    (lambda: native.core.TimeBudget(1), "consume_ms", "(ms)"),
    (lambda: native.core.MoneyBudget(1), "consume_micro", "(micro)"),
    (lambda: native.core.IterationBudget(1), "consume_one", "()"),
    (lambda: native.core.AgentId, "generate", "()"),
    (lambda: native.core.MemoryNamespace, "agent", "(id)"),
    (lambda: native.core.MemoryNamespace, "team", "(id)"),
    (lambda: native.core.MemoryNamespace, "org", "(id)"),
    (lambda: native.core.MemoryKind, "working", "()"),
]


@pytest.mark.parametrize("owner,meth,sig", METHOD_SIGNATURES, ids=[m[1] for m in METHOD_SIGNATURES])
def test_method_signatures(owner, meth, sig):
    fn = getattr(owner(), meth)
    assert str(inspect.signature(fn)) == sig
    assert not fn.__doc__


def test_unbound_method_signature_shows_self():
    assert str(inspect.signature(native.core.TokenBudget.consume)) == "(self, /, n)"


def test_class_docs():
    core = native.core
    assert core.AgentId.__doc__ in ("", None)
    assert core.MemoryChunk.__doc__ == "Retrieval-side memory chunk emitted by memory strategies."
    assert core.MemoryKind.__doc__ == (
        "String-tagged `MemoryKind`. Variants: episodic, semantic, working,\nscratchpad.")
    assert core.FinishReason.__doc__ == (
        "String-tagged `FinishReason`: stop, length, tool_calls, content_filter, error.")
    assert core.MemoryNamespace.scope.__doc__ == (
        '`"agent" | "team" | "org"` \u2014 discriminator string.')


def test_internal_fault_is_base_exception(testext):
    with pytest.raises(BaseException) as info:
        testext.fault("boom")
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "boom"
    assert type(info.value).__mro__[1] is BaseException
