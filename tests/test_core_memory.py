import math
import struct
import time

import pytest

from velto_agents._native import core


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def test_memory_kind():
    assert core.MemoryKind("working") == core.MemoryKind.working()
    assert core.MemoryKind("episodic") != core.MemoryKind.semantic()
    assert core.MemoryKind("working") != "working"
    assert core.MemoryKind.scratchpad().name == "scratchpad"
    assert repr(core.MemoryKind.semantic()) == 'MemoryKind("semantic")'
    assert str(core.MemoryKind.semantic()) == 'MemoryKind("semantic")'
    with pytest.raises(TypeError):
        hash(core.MemoryKind.working())
    with pytest.raises(TypeError):
        core.MemoryKind.working() < core.MemoryKind.episodic()  # noqa: B015


@pytest.mark.parametrize("name", ["Working", " working", "", "Episodic"])
def test_memory_kind_unknown(name):
    with pytest.raises(ValueError) as info:
        core.MemoryKind(name)
    assert str(info.value) == f'unknown memory kind: "{name}"'


def test_memory_namespace():
    ns = core.MemoryNamespace.team("t-1")
    assert (ns.scope, ns.id) == ("team", "t-1")
    assert repr(ns) == 'MemoryNamespace(team="t-1")'
    assert repr(core.MemoryNamespace.org(id='a"b')) == r'MemoryNamespace(org="a\"b")'
    assert core.MemoryNamespace.agent("x").scope == "agent"
    with pytest.raises(TypeError, match="^No constructor defined for MemoryNamespace$"):
        core.MemoryNamespace()
    with pytest.raises(TypeError):
        core.MemoryNamespace.agent(3)
    assert ns != core.MemoryNamespace.team("t-1")  # identity


def make_item(**kw):
    args = dict(id="m1", kind=core.MemoryKind.episodic(), namespace=core.MemoryNamespace.agent("a"),
                payload={"b": 1, "a": [1.5, None, True, "x"]})
    args.update(kw)
    return core.MemoryItem(**args)


def test_memory_item_fields():
    before = time.time_ns() // 1_000_000
    item = make_item(tags=("x", "y"))
    after = time.time_ns() // 1_000_000
    assert before <= item.timestamp_ms <= after
    assert item.id == "m1"
    assert item.kind == core.MemoryKind.episodic()
    assert item.namespace.scope == "agent" and item.namespace.id == "a"
    assert item.tags == ["x", "y"]
    p1, p2 = item.payload, item.payload
    assert p1 == p2 == {"a": [1.5, None, True, "x"], "b": 1} and p1 is not p2
    assert list(p1) == ["a", "b"]
    p1["c"] = 3
    assert "c" not in item.payload
    item = make_item(timestamp_ms=-5)
    assert item.timestamp_ms == -5
    assert repr(item) == 'MemoryItem(id="m1", kind="episodic", ns_scope="agent", ts=-5)'
    assert make_item(tags=None).tags == []


@pytest.mark.parametrize("kw,exc", [
    ({"tags": "xy"}, TypeError), ({"tags": ["a", 1]}, TypeError), ({"tags": 5}, TypeError),
    ({"kind": "episodic"}, TypeError), ({"namespace": "agent"}, TypeError),
    ({"id": 1}, TypeError), ({"timestamp_ms": 2**63}, OverflowError),
    ({"timestamp_ms": 1.0}, TypeError), ({"payload": float("nan")}, RuntimeError),
    ({"payload": {1, 2}}, TypeError), ({"payload": object()}, TypeError),
])
def test_memory_item_errors(kw, exc):
    with pytest.raises(exc):
        make_item(**kw)


def test_memory_item_missing_argument():
    with pytest.raises(TypeError):
        core.MemoryItem("id", core.MemoryKind.working(), core.MemoryNamespace.org("o"))


def test_memory_chunk():
    c = core.MemoryChunk("src", "hello", 0.12345, 7)
    assert c.score == f32(0.12345)
    assert core.MemoryChunk("s", "t", 0.1, 0).score == 0.10000000149011612
    assert repr(c) == 'MemoryChunk(source_id="src", score=0.123, est_tokens=7)'
    assert (c.source_id, c.text, c.estimated_tokens) == ("src", "hello", 7)
    assert "score=NaN" in repr(core.MemoryChunk("s", "t", float("nan"), 0))
    assert "score=inf" in repr(core.MemoryChunk("s", "t", 1e300, 0))
    assert "score=-inf" in repr(core.MemoryChunk("s", "t", -1e300, 0))
    assert math.isinf(core.MemoryChunk("s", "t", 1e300, 0).score)
    with pytest.raises(OverflowError):
        core.MemoryChunk("s", "t", 0.5, -1)
    with pytest.raises(TypeError):
        core.MemoryChunk("s", "t", "high", 1)
