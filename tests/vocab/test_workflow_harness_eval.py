import pytest

from velto_agents._native import core, eval as ev, harness, workflow

from .conftest import check_final_class, check_read_only, cpython_name_hashes

STEP_NAMES = {"invoke": "invoke", "branch": "branch", "parallel": "parallel", "loop": "loop_",
              "map": "map", "human": "human"}
CHOICE_NAMES = {"a": "a", "b": "b", "tie": "tie"}
VERDICT_NAMES = ["approved", "rejected", "needs_review"]
NAMED = [(workflow.StepKind, list(STEP_NAMES)), (ev.PairwiseChoice, list(CHOICE_NAMES)),
         (ev.Verdict, VERDICT_NAMES)]


def test_submodule_contents_and_classes():
    assert workflow.__all__ == ["StepKind"]
    assert harness.__all__ == ["HarnessSpec", "IterationCapTermination"]
    assert ev.__all__ == ["PairwiseChoice", "Verdict"]
    check_final_class(workflow.StepKind, "workflow", "(name)")
    check_final_class(ev.PairwiseChoice, "eval", "(name)")
    check_final_class(ev.Verdict, "eval", "(name)")
    check_final_class(harness.HarnessSpec, "harness", "(id, version, initial_token_budget=8000, eval_suite_id=None)")
    check_final_class(harness.IterationCapTermination, "harness", "(cap)")
    import inspect
    for cls, methods in ((workflow.StepKind, STEP_NAMES.values()), (ev.PairwiseChoice, CHOICE_NAMES)):
        for m in methods:
            assert str(inspect.signature(getattr(cls, m))) == "()"
            assert getattr(cls, m).__doc__ in ("", None)
    assert not any(hasattr(ev.Verdict, n) for n in VERDICT_NAMES)


@pytest.mark.parametrize("cls,table", [(workflow.StepKind, STEP_NAMES), (ev.PairwiseChoice, CHOICE_NAMES)])
def test_static_methods_equal_constructed_objects(cls, table):
    for name, method in table.items():
        made = getattr(cls, method)()
        built = cls(name)
        assert made is not built and made == built and not (made != built)
        assert hash(made) == hash(built) and made.name == name
        assert repr(made) == f'{cls.__name__}("{name}")'
    everything = {getattr(cls, m)() for m in table.values()} | {cls(n) for n in table}
    assert len(everything) == len(table)


@pytest.mark.parametrize("cls,name,message", [
    (workflow.StepKind, "loop_", 'unknown step kind: "loop_"'),
    (workflow.StepKind, "Map", 'unknown step kind: "Map"'),
    (workflow.StepKind, "Loop", 'unknown step kind: "Loop"'),
    (ev.PairwiseChoice, "TIE", 'unknown pairwise choice: "TIE"'),
    (ev.Verdict, "Approved", 'unknown verdict: "Approved"'),
    (ev.Verdict, 'x"\n', 'unknown verdict: "x\\"\\n"'),
    (ev.Verdict, "", 'unknown verdict: ""'),
])
def test_unknown_names(cls, name, message):
    with pytest.raises(ValueError) as info:
        cls(name)
    assert str(info.value) == message


@pytest.mark.parametrize("cls", [workflow.StepKind, ev.PairwiseChoice, ev.Verdict])
def test_name_type_errors(cls):
    with pytest.raises(TypeError, match="'name'"):
        cls(b"map")
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == f"{cls.__name__}.__new__() missing 1 required positional argument: 'name'"
    assert cls(name=NAMED[[c for c, _ in NAMED].index(cls)][1][0]).name


def test_name_keyed_equality_against_other_classes():
    v = ev.Verdict("approved")
    assert v == ev.Verdict(name="approved") and v != ev.Verdict("rejected")
    assert (v == "approved") is False and (v != "approved") is True
    assert (v == None) is False  # noqa: E711
    assert workflow.StepKind("map") != ev.PairwiseChoice("a")
    assert ev.PairwiseChoice("a") != ev.Verdict("approved")
    with pytest.raises(TypeError):
        v < ev.Verdict("rejected")
    with pytest.raises(TypeError):
        workflow.StepKind("map") >= workflow.StepKind("map")
    check_read_only(v, "name")


def test_hashes_match_cpython_bytes_hash():
    cases = [(cls, name) for cls, names in NAMED for name in names]
    expected = cpython_name_hashes([name for _, name in cases])
    assert [hash(cls(name)) for cls, name in cases] == expected
    # Same name in two classes: equal hashes, yet unequal objects.
    assert hash(workflow.StepKind("map")) == hash(core.ToolId("map"))


def test_harness_spec_fields_and_repr():
    h = harness.HarnessSpec("h1", "2.0.0")
    assert (h.id, h.version, h.eval_suite_id, h.initial_token_budget) == ("h1", "2.0.0", None, 8000)
    assert repr(h) == 'HarnessSpec(id="h1", version="2.0.0", tokens=8000)'
    full = harness.HarnessSpec(id='h"', version="1.0.0-beta+exp.sha", initial_token_budget=0,
                               eval_suite_id="suite")
    assert (full.version, full.eval_suite_id, full.initial_token_budget) == ("1.0.0-beta+exp.sha", "suite", 0)
    assert repr(full) == 'HarnessSpec(id="h\\"", version="1.0.0-beta+exp.sha", tokens=0)'
    assert harness.HarnessSpec("h", "1.0.0", 2**32 - 1, None).eval_suite_id is None
    assert harness.HarnessSpec("h", "1.0.0") != harness.HarnessSpec("h", "1.0.0")
    check_read_only(h, "id", "version", "eval_suite_id", "initial_token_budget")


@pytest.mark.parametrize("args,exc,name", [
    (("h", "1.0.0", None), TypeError, "initial_token_budget"),
    (("h", "1.0.0", 2**32), OverflowError, None),
    (("h", "1.0.0", -1), OverflowError, None),
    (("h", "1.0.0", 5, 7), TypeError, "eval_suite_id"),
    (("h", "1.2"), ValueError, None),
    (("h", "bad", "x"), TypeError, "initial_token_budget"),
    ((1, "bad"), TypeError, "id"),
    (("h", 1), TypeError, "version"),
])
def test_harness_spec_errors(args, exc, name):
    with pytest.raises(exc) as info:
        harness.HarnessSpec(*args)
    if name:
        assert f"'{name}'" in str(info.value)


def test_iteration_cap():
    assert harness.IterationCapTermination(0).cap == 0
    top = harness.IterationCapTermination(cap=2**64 - 1)
    assert repr(top) == "IterationCapTermination(cap=18446744073709551615)"
    assert harness.IterationCapTermination(1) != harness.IterationCapTermination(1)
    check_read_only(top, "cap")
    for bad, exc in ((-1, OverflowError), (2**64, OverflowError), (None, TypeError), (1.0, TypeError)):
        with pytest.raises(exc):
            harness.IterationCapTermination(bad)
