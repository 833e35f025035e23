import inspect

import pytest

from velto_agents._native import context, core

from .conftest import check_final_class, check_read_only

Frag = context.ContextFragment


def test_submodule_contents_and_classes():
    assert context.__all__ == ["ContextFragment", "RenderedContext", "assemble"]
    check_final_class(Frag, "context", "(source, priority, estimated_tokens, text)")
    check_final_class(context.RenderedContext, "context", None)
    assert context.ContextFragment.__doc__ in ("", None)
    assert str(inspect.signature(context.assemble)) == "(fragments, budget)"
    assert context.assemble.__doc__ == (
        "`assemble(fragments, budget)` \u2014 packs the given fragments into the\n"
        "remaining budget. The budget is mutated in place (use the budget's\n"
        "`remaining` getter after to see consumption).")
    r = context.assemble([], core.TokenBudget(1))
    assert str(inspect.signature(r.fragments)) == "()"
    assert str(inspect.signature(r.join)) == "(sep)"


def test_fragment_fields_and_repr():
    f = Frag('a"b\n', 255, 2**32 - 1, "the text")
    assert (f.source, f.priority, f.estimated_tokens, f.text) == ('a"b\n', 255, 2**32 - 1, "the text")
    assert repr(f) == 'ContextFragment(source="a\\"b\\n", priority=255, est_tokens=4294967295)'
    check_read_only(f, "source", "priority", "estimated_tokens", "text")
    assert Frag("s", 1, 1, "t") != Frag("s", 1, 1, "t")


@pytest.mark.parametrize("args,exc,name", [
    ((1, 0, 0, "t"), TypeError, "source"),
    (("s", 0, 0, b"t"), TypeError, "text"),
    (("s", 256, 0, "t"), OverflowError, None),
    (("s", -1, 0, "t"), OverflowError, None),
    (("s", 0, 2**32, "t"), OverflowError, None),
    (("s", 0, -1, "t"), OverflowError, None),
    (("s", None, 0, "t"), TypeError, "priority"),
    (("s", 1.0, 0, "t"), TypeError, "priority"),
    (("s", 0, "3", "t"), TypeError, "estimated_tokens"),
])
def test_fragment_argument_errors(args, exc, name):
    with pytest.raises(exc) as info:
        Frag(*args)
    if name:
        assert f"'{name}'" in str(info.value)


def run(triples, remaining, reserved=0):
    """triples: (source, priority, tokens); returns (sources kept, total, remaining, reserved)."""
    budget = core.TokenBudget(remaining + reserved)
    if reserved:
        budget.reserve(reserved)
    frags = [Frag(s, p, t, s.lower()) for s, p, t in triples]
    r = context.assemble(frags, budget)
    return [f.source for f in r.fragments()], r.total_tokens, budget.remaining, budget.reserved


@pytest.mark.parametrize("spec,remaining,expected", [
    ([], 5, ([], 0, 5)),
    ([("A", 0, 3), ("B", 9, 4), ("C", 1, 2)], 9, (["A", "B", "C"], 9, 0)),
    ([("A", 1, 5), ("B", 9, 6), ("C", 5, 3)], 9, (["B", "C"], 9, 0)),
    ([("A", 5, 8), ("B", 5, 2), ("C", 1, 1)], 9, (["A", "C"], 9, 0)),
    ([("A", 3, 10)], 9, ([], 0, 9)),
    ([("A", 9, 10), ("Z", 0, 0)], 9, (["Z"], 0, 9)),
    ([("A", 9, 2**32 - 1), ("B", 9, 2**32 - 1), ("C", 0, 4)], 5, (["C"], 4, 1)),
    ([("A", 2, 4), ("B", 7, 4), ("C", 7, 4), ("D", 2, 1)], 9, (["B", "C", "D"], 9, 0)),
])
def test_assemble_examples_and_budget_change(spec, remaining, expected):
    assert run(spec, remaining, reserved=7) == (*expected, 7)


def test_rendered_context_copies_join_and_repr():
    frags = [Frag("s1", 1, 1, "a"), Frag("s2", 1, 2, "b")]
    r = context.assemble(frags, core.TokenBudget(10))
    assert repr(r) == "RenderedContext(fragments=2, total_tokens=3)"
    assert r.join("\n\n") == "a\n\nb" and r.join("") == "ab"
    first, second = r.fragments(), r.fragments()
    assert first is not second
    assert all(x is not y and x is not f for x, y, f in zip(first, second, frags))
    assert [(f.source, f.text) for f in first] == [(f.source, f.text) for f in second] == [("s1", "a"), ("s2", "b")]
    empty = context.assemble([], core.TokenBudget(0))
    assert (empty.join("--"), empty.total_tokens, empty.fragments()) == ("", 0, [])
    with pytest.raises(TypeError, match="'sep'"):
        r.join(None)


def test_assemble_accepts_any_sequence_and_keeps_input_alive():
    frags = (Frag("s", 1, 1, "x"),)
    budget = core.TokenBudget(5)
    r = context.assemble(frags, budget)
    del frags
    assert r.fragments()[0].source == "s" and budget.remaining == 4


class NotAList:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i:
            raise IndexError
        return Frag("s", 1, 1, "x")


@pytest.mark.parametrize("fragments,budget,name", [
    ("abc", core.TokenBudget(5), "fragments"),
    (iter([Frag("s", 1, 1, "x")]), core.TokenBudget(5), "fragments"),
    ([Frag("s", 1, 1, "x"), "y"], core.TokenBudget(5), "fragments"),
    ([Frag("s", 1, 1, "x")], core.TimeBudget(5), "budget"),
    ([Frag("s", 1, 1, "x")], 5, "budget"),
])
def test_assemble_argument_errors_leave_budget(fragments, budget, name):
    before = getattr(budget, "remaining", None)
    with pytest.raises(TypeError, match=f"'{name}'"):
        context.assemble(fragments, budget)
    assert getattr(budget, "remaining", None) == before


def test_assemble_reads_length_then_iterates():
    budget = core.TokenBudget(5)
    assert context.assemble(NotAList(), budget).total_tokens == 1
    assert budget.remaining == 4
