import inspect

import pytest

from velto_agents._native import state

from .conftest import check_final_class, check_read_only

MARKERS = ["LastWriteWins", "AppendList", "AppendMessages", "MergeMap", "MaxByTimestamp"]


def test_submodule_contents_and_classes():
    assert state.__all__ == ["CheckpointKey", "CheckpointMeta", "Snapshot", *MARKERS, "InMemoryCheckpointer"]
    check_final_class(state.CheckpointKey, "state", "(workflow_id, run_id, super_step)")
    check_final_class(state.CheckpointMeta, "state", None)
    check_final_class(state.Snapshot, "state", None)
    check_final_class(state.InMemoryCheckpointer, "state", "()")
    for name in MARKERS:
        check_final_class(getattr(state, name), "state", "()")
    for name in state.__all__:
        assert getattr(state, name).__doc__ in ("", None)


def test_key_fields_repr_and_identity():
    k = state.CheckpointKey("w1", "r1", 3)
    assert (k.workflow_id, k.run_id, k.super_step) == ("w1", "r1", 3)
    assert repr(k) == 'CheckpointKey(workflow="w1", run="r1", super_step=3)'
    odd = state.CheckpointKey('a"b\nc', "", 2**64 - 1)
    assert odd.workflow_id == 'a"b\nc'
    assert repr(odd) == 'CheckpointKey(workflow="a\\"b\\nc", run="", super_step=18446744073709551615)'
    check_read_only(k, "workflow_id", "run_id", "super_step")
    twins = state.CheckpointKey("w", "r", 1), state.CheckpointKey("w", "r", 1)
    assert twins[0] != twins[1] and len(set(twins)) == 2


@pytest.mark.parametrize("args,exc,name", [
    (("w", "r", -1), OverflowError, None),
    (("w", "r", 2**64), OverflowError, None),
    (("w", "r", 1.5), TypeError, "super_step"),
    (("w", "r", None), TypeError, "super_step"),
    ((1, "r", 0), TypeError, "workflow_id"),
    (("w", None, 0), TypeError, "run_id"),
])
def test_key_argument_errors(args, exc, name):
    with pytest.raises(exc) as info:
        state.CheckpointKey(*args)
    if name:
        assert f"'{name}'" in str(info.value)


@pytest.mark.parametrize("name", MARKERS)
def test_markers(name):
    cls = getattr(state, name)
    assert repr(cls()) == f"{name}()"
    assert cls() != cls()
    with pytest.raises(TypeError):
        cls(1)


def test_checkpointer_is_empty():
    c = state.InMemoryCheckpointer()
    assert (c.len(), c.is_empty(), repr(c)) == (0, True, "InMemoryCheckpointer(len=0)")
    assert str(inspect.signature(c.len)) == "()" and str(inspect.signature(c.is_empty)) == "()"
    with pytest.raises(TypeError):
        len(c)
    with pytest.raises(TypeError):
        state.InMemoryCheckpointer(None)


def test_snapshot_getters_values_and_repr(testext):
    values = {"b": [1, {"y": 2, "x": None}], "a": "text", "c": 2.5}
    s = testext.make_snapshot('w"1', "r1", 7, "after step", values, -5)
    assert type(s).__name__ == "Snapshot" and type(s).__module__ == "velto_agents._native.state"
    assert repr(s) == 'Snapshot(workflow="w\\"1", run="r1", super_step=7)'
    assert (s.label, s.timestamp_ms) == ("after step", -5)
    key1, key2 = s.key, s.key
    assert key1 is not key2
    assert (key1.workflow_id, key1.run_id, key1.super_step) == ('w"1', "r1", 7)
    v1 = s.values()
    assert list(v1) == ["a", "b", "c"] and list(v1["b"][1]) == ["x", "y"]
    assert v1 == values
    v1["a"] = "changed"
    assert s.values()["a"] == "text" and s.values() is not s.values()
    assert testext.make_snapshot("w", "r", 0, "", {}, 0).values() == {}
    check_read_only(s, "key", "label", "timestamp_ms")


def test_checkpoint_meta_getters_and_repr(testext):
    m = testext.make_checkpoint_meta("w\t", "r", 2**64 - 1, 1700000000000)
    assert (m.workflow_id, m.run_id, m.super_step, m.timestamp_ms) == ("w\t", "r", 2**64 - 1, 1700000000000)
    assert repr(m) == 'CheckpointMeta(workflow="w\\t", run="r", super_step=18446744073709551615, ts=1700000000000)'
    check_read_only(m, "workflow_id", "run_id", "super_step", "timestamp_ms")
