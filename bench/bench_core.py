"""Import time, and the per-call cost of identifiers next to a pure-Python
equivalent measured in the same run. Prints ratios (native / Python)."""

import statistics
import subprocess
import sys
import timeit

from velto_agents._native import core


class PyAgentId:
    """What a pure-Python identifier with the same behaviour looks like."""

    __slots__ = ("value",)

    def __init__(self, value):
        if not isinstance(value, str):
            raise TypeError("value must be str")
        self.value = value

    def __repr__(self):
        escaped = self.value.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
        return f'AgentId("{escaped}")'

    def __hash__(self):
        return hash(self.value.encode() + b"\xff")

    def __eq__(self, other):
        if type(other) is not PyAgentId:
            return NotImplemented
        return self.value == other.value


def per_call(stmt, number=200_000, repeat=5, **names):
    times = timeit.repeat(stmt, globals=names, number=number, repeat=repeat)
    return min(times) / number * 1e9


def import_time():
    code = "import time; t=time.perf_counter(); import velto_agents._native; print(time.perf_counter()-t)"
    base = "import time; t=time.perf_counter(); import json; print(time.perf_counter()-t)"
    run = lambda c: float(subprocess.check_output([sys.executable, "-c", c]))
    ours = statistics.median(run(code) for _ in range(5))
    theirs = statistics.median(run(base) for _ in range(5))
    return ours, theirs


def main():
    ours, json_import = import_time()
    print(f"import velto_agents._native: {ours * 1e3:.2f} ms (import json: {json_import * 1e3:.2f} ms)")
    text = "agent-3f0e6c1e-8a7b-4c1d-9e2f-0123456789ab"
    n, p = core.AgentId(text), PyAgentId(text)
    rows = [
        ("construct", per_call("C(t)", C=core.AgentId, t=text), per_call("C(t)", C=PyAgentId, t=text)),
        ("hash", per_call("hash(x)", x=n), per_call("hash(x)", x=p)),
        ("repr", per_call("repr(x)", x=n), per_call("repr(x)", x=p)),
        ("generate", per_call("C.generate()", number=50_000, C=core.AgentId),
         per_call("'agent-' + str(uuid.uuid4())", number=50_000, uuid=__import__("uuid"))),
    ]
    print(f"{'identifier op':<14}{'native ns':>12}{'python ns':>12}{'ratio':>8}")
    for name, a, b in rows:
        print(f"{name:<14}{a:>12.1f}{b:>12.1f}{a / b:>8.2f}")


if __name__ == "__main__":
    main()
