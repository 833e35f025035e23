import subprocess
import sys
import textwrap

import pytest

from velto_agents._native import core, errors


def exhausted(text):
    return pytest.raises(errors.BudgetExhausted, match=f"^{text}$")


def test_token_budget_consume_reserve_release():
    b = core.TokenBudget(100)
    b.consume(0)
    b.consume(100)
    assert (b.remaining, b.reserved) == (0, 0)
    with exhausted("token budget exceeded"):
        b.consume(1)
    assert b.remaining == 0

    b = core.TokenBudget(100)
    b.reserve(30)
    assert (b.remaining, b.reserved) == (70, 30)
    b.release(50)
    assert (b.remaining, b.reserved) == (100, 0)
    with exhausted("token budget exceeded"):
        b.reserve(101)
    assert (b.remaining, b.reserved) == (100, 0)
    assert repr(b) == "TokenBudget(remaining=100, reserved=0)"


def test_token_budget_split():
    b = core.TokenBudget(100)
    b.reserve(10)
    parts = b.split(3)
    assert [(p.remaining, p.reserved) for p in parts] == [(30, 0)] * 3
    assert (b.remaining, b.reserved) == (90, 10)
    assert b.split(0) == []
    many = core.TokenBudget(100).split(200)
    assert len(many) == 200 and {p.remaining for p in many} == {0}
    assert len({id(p) for p in many}) == 200


def test_split_too_large_raises_memory_error():
    with pytest.raises(MemoryError) as info:
        core.TokenBudget(10).split(4294967295)
    assert not isinstance(info.value, errors.AgentError)


@pytest.mark.parametrize("ctor,arg,exc", [
    (core.TokenBudget, -1, OverflowError), (core.TokenBudget, 2**32, OverflowError),
    (core.TokenBudget, 1.5, TypeError), (core.TokenBudget, "1", TypeError),
    (core.TokenBudget, None, TypeError), (core.IterationBudget, 2**32, OverflowError),
    (core.TimeBudget, 2**64, OverflowError), (core.TimeBudget, -1, OverflowError),
    (core.MoneyBudget, "1", TypeError),
])
def test_constructor_argument_errors(ctor, arg, exc):
    with pytest.raises(exc):
        ctor(arg)


def test_spend_argument_errors_change_nothing():
    b = core.TokenBudget(5)
    with pytest.raises(OverflowError):
        b.consume(-1)
    with pytest.raises(TypeError, match="'n'"):
        b.consume("x")
    assert b.remaining == 5
    assert core.TimeBudget(2**64 - 1).remaining_ms == 2**64 - 1


def test_time_budget():
    t = core.TimeBudget(5)
    with exhausted("time budget exceeded"):
        t.consume_ms(6)
    assert t.remaining_ms == 5
    t.consume_ms(5)
    assert t.remaining_ms == 0
    assert repr(t) == "TimeBudget(remaining_ms=0)"


@pytest.mark.parametrize("usd,micro", [
    (1.005, 1004999), (8.2, 8199999), (0.1, 100000), (1.1, 1100000), (19.99, 19990000),
    (-3, 0), (float("nan"), 0), (float("inf"), 2**64 - 1), (1e30, 2**64 - 1),
    (0.0000009, 0), (True, 1000000), (2, 2000000),
])
def test_money_conversion(usd, micro):
    assert core.MoneyBudget(usd).remaining_micro_usd == micro


def test_money_budget():
    m = core.MoneyBudget(1.5)
    assert repr(m) == "MoneyBudget(remaining_usd=1.500000)"
    assert repr(core.MoneyBudget(0)) == "MoneyBudget(remaining_usd=0.000000)"
    assert m.remaining_usd == 1.5
    with exhausted("money budget exceeded"):
        m.consume_micro(1500001)
    m.consume_micro(1500000)
    assert m.remaining_micro_usd == 0

    class Dollars:
        def __float__(self):
            return 2.5
    assert core.MoneyBudget(Dollars()).remaining_micro_usd == 2500000


def test_iteration_budget():
    it = core.IterationBudget(2)
    it.consume_one()
    it.consume_one()
    with exhausted("iteration budget exceeded"):
        it.consume_one()
    assert it.remaining == 0
    assert repr(it) == "IterationBudget(remaining=0)"
    with pytest.raises(TypeError):
        it.consume_one(1)


def test_budgets_compare_by_identity():
    a, b = core.TokenBudget(1), core.TokenBudget(1)
    assert a != b and a == a
    assert hash(a) != hash(b) or a is not b


def test_budget_exhausted_is_agent_error():
    with pytest.raises(errors.AgentError):
        core.IterationBudget(0).consume_one()


def test_split_that_runs_out_of_memory_midway_raises_memory_error():
    # Under an address-space limit the list fits but its children do not: the
    # failure comes part-way through, and the process carries on.
    code = textwrap.dedent("""
        import resource
        from velto_agents._native import core
        # One refused call first: the C++ runtime allocates its per-thread
        # exception state on first use, which would fail under the limit.
        try:
            core.TokenBudget(-1)
        except OverflowError:
            pass
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        limit = vm + (1 << 30)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        parent = core.TokenBudget(1000)
        try:
            parent.split(60_000_000)
        except MemoryError:
            print("MemoryError")
        print(parent.remaining, len(parent.split(3)))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["MemoryError", "1000", "3"]
