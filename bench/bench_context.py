"""`context.assemble` over 10,000 fragments whose estimates add up to far
more than the budget (most are dropped), next to a pure-Python version of the
same pass (the stable priority-ordered greedy walk, then input order) over the
same list, measured in the same run (medians of alternating rounds).

Target: ours at most a third of the baseline's time (figure assemble_10000).
Prints one line per figure, last: <figure>: ours=<v> baseline=<v> ratio=<ours/baseline>
"""

import random
import statistics
import time

from velto_agents._native import context, core

COUNT = 10_000
REMAINING = 50_000


def fragments(count, seed=7):
    rng = random.Random(seed)
    return [context.ContextFragment(f"source-{i}", rng.randrange(256), rng.randrange(1, 200),
                                    f"fragment text number {i}")
            for i in range(count)]


def assemble_python(frags, budget):
    """The same pass in Python, on the same fragment objects."""
    remaining = budget.remaining
    total = sum(f.estimated_tokens for f in frags)
    if total <= remaining:
        kept, used = list(frags), total
    else:
        order = sorted(range(len(frags)), key=lambda i: -frags[i].priority)  # stable
        running, keep = 0, []
        for i in order:
            est = frags[i].estimated_tokens
            if running + est <= remaining:
                running += est
                keep.append(i)
        keep.sort()
        kept, used = [frags[i] for i in keep], running
    budget.consume(used)
    return kept, used


def run_ours(frags):
    budget = core.TokenBudget(REMAINING)
    start = time.perf_counter()
    result = context.assemble(frags, budget)
    elapsed = time.perf_counter() - start
    return elapsed, result.total_tokens, budget.remaining


def run_baseline(frags):
    budget = core.TokenBudget(REMAINING)
    start = time.perf_counter()
    _, used = assemble_python(frags, budget)
    elapsed = time.perf_counter() - start
    return elapsed, used, budget.remaining


def main():
    frags = fragments(COUNT)
    assert sum(f.estimated_tokens for f in frags) > 10 * REMAINING
    ours, base = run_ours(frags), run_baseline(frags)
    assert ours[1:] == base[1:], (ours, base)  # same selection, same budget change
    kept = len(context.assemble(frags, core.TokenBudget(REMAINING)).fragments())
    print(f"kept {kept} of {COUNT} fragments, {ours[1]} of {REMAINING} tokens")
    a, b = [], []
    for _ in range(41):
        a.append(run_ours(frags)[0])
        b.append(run_baseline(frags)[0])
    o, p = statistics.median(a), statistics.median(b)
    print(f"assemble_10000: ours={o * 1e3:.4f}ms baseline={p * 1e3:.4f}ms ratio={o / p:.4f}")


if __name__ == "__main__":
    main()
