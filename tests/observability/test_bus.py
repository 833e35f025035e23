import gc
import inspect

import pytest

from velto_agents._native import observability

OBS = "velto_agents._native.observability"


def test_submodule_classes_in_order():
    assert observability.__all__ == ["Event", "EventBus", "EventStream", "RunTreeBuilder"]
    for name in observability.__all__:
        assert getattr(observability, name).__module__ == OBS


@pytest.mark.parametrize("cls", ["Event", "EventStream"])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match=f"No constructor defined for {cls}"):
        getattr(observability, cls)()


def test_signatures_and_docstrings():
    bus = observability.EventBus
    assert str(inspect.signature(bus)) == "()"
    assert not bus.__doc__
    assert bus.emit_agent_turn.__text_signature__ == (
        "($self, agent_id, input_tokens, output_tokens, elapsed_ms, reasoning_tokens=0, cached_tokens=0)")
    assert bus.emit_run.__text_signature__ == "($self, event_kind, run_id=None, parent_run_id=None)"
    assert bus.subscribe.__doc__ == (
        "Register a Python callable that receives each emitted event as\na `PyEvent` dict-like wrapper.")
    assert bus.stream.__doc__.startswith("Open an async stream of events from this bus.")


def test_no_subscribers_every_emit_returns_none(bus):
    assert bus.emit_agent_turn("a", 1, 2, 3) is None
    assert bus.emit_tool_invoked("t", 1, 2, True) is None
    assert bus.emit_workflow_step("w", "s", "k", 1, False) is None
    assert bus.emit_run("backpressure") is None


def test_emit_run_anonymous(bus, received):
    bus.emit_run("backpressure")
    (event,) = received
    assert (event.kind, event.run_id, event.parent_run_id, event.tags) == (
        "backpressure", "run-anonymous", None, [])
    d = event.to_dict()
    assert list(d) == ["correlation_id", "event", "run_id", "timestamp_ms"]
    assert d["correlation_id"] is None
    assert d["event"] == {"actor_path": "/python", "dropped": 0, "kind": "backpressure", "queued": 0}
    assert repr(event) == f'Event(kind="backpressure", ts={event.timestamp_ms}, run=Some("run-anonymous"))'


def test_emit_run_with_both_ids(bus, received):
    bus.emit_run("backpressure", run_id="r\"1", parent_run_id="p-é")
    (event,) = received
    assert (event.run_id, event.parent_run_id) == ("r\"1", "p-é")
    assert list(event.to_dict()) == ["correlation_id", "event", "parent_run_id", "run_id", "timestamp_ms"]
    assert repr(event).endswith(', run=Some("r\\"1"))')


@pytest.mark.parametrize("kind, shown", [
    ("Backpressure", '"Backpressure"'),
    ("agent_turn", '"agent_turn"'),
    (" backpressure", '" backpressure"'),
    ('a"b\\c\n', '"a\\"b\\\\c\\n"'),
])
def test_emit_run_refuses_other_kinds(bus, received, kind, shown):
    with pytest.raises(RuntimeError) as info:
        bus.emit_run(kind)
    assert str(info.value) == f"emit_run: use the typed helper for {shown}"
    assert received == []


@pytest.mark.parametrize("args, kwargs, exc, name", [
    (("nope", 1), {}, TypeError, "run_id"),
    (("nope",), {"parent_run_id": 2}, TypeError, "parent_run_id"),
    ((5,), {}, TypeError, "event_kind"),
    (("backpressure",), {"run_id": b"r"}, TypeError, "run_id"),
])
def test_emit_run_converts_arguments_before_the_kind(bus, received, args, kwargs, exc, name):
    with pytest.raises(exc, match=f"'{name}'"):
        bus.emit_run(*args, **kwargs)
    assert received == []


def test_emit_run_refuses_run_id_objects(bus):
    from velto_agents._native import core
    with pytest.raises(TypeError, match="'run_id'"):
        bus.emit_run("backpressure", core.RunId("run-1"))


def test_emit_agent_turn_defaults(bus, received):
    bus.emit_agent_turn("agent-1", 10, 20, 3)
    (event,) = received
    d = event.to_dict()
    assert list(d) == ["correlation_id", "event", "timestamp_ms"]
    assert d["event"] == {
        "agent_id": "agent-1", "cached_tokens": 0, "elapsed_ms": 3, "finish_reason": None,
        "input_tokens": 10, "kind": "agent_turn", "output_tokens": 20, "reasoning_tokens": 0}
    assert list(d["event"]) == sorted(d["event"])
    assert repr(event) == f'Event(kind="agent_turn", ts={event.timestamp_ms}, run=None)'


@pytest.mark.parametrize("call, expected", [
    (lambda b: b.emit_agent_turn("a", 1, 2, 3, reasoning_tokens=4, cached_tokens=5),
     {"agent_id": "a", "cached_tokens": 5, "elapsed_ms": 3, "finish_reason": None, "input_tokens": 1,
      "kind": "agent_turn", "output_tokens": 2, "reasoning_tokens": 4}),
    (lambda b: b.emit_tool_invoked("t", 2**64 - 1, 7, True),
     {"args_hash": 2**64 - 1, "elapsed_ms": 7, "kind": "tool_invoked", "ok": True, "tool_id": "t"}),
    (lambda b: b.emit_workflow_step(workflow_id="w", step_id="s", step_kind="anything", elapsed_ms=0, ok=False),
     {"elapsed_ms": 0, "kind": "workflow_step", "ok": False, "step_id": "s", "step_kind": "anything",
      "workflow_id": "w"}),
])
def test_typed_helpers_build_their_event(bus, received, call, expected):
    call(bus)
    (event,) = received
    d = event.to_dict()
    assert list(d) == ["correlation_id", "event", "timestamp_ms"]
    assert d["event"] == expected and list(d["event"]) == sorted(expected)
    assert event.kind == expected["kind"] and event.run_id is None and event.tags == []
    assert "tags" not in d


@pytest.mark.parametrize("call, exc, name", [
    (lambda b: b.emit_agent_turn("a", 1, 2, 3, reasoning_tokens=None), TypeError, "reasoning_tokens"),
    (lambda b: b.emit_agent_turn("a", 1, 2, 3, cached_tokens=None), TypeError, "cached_tokens"),
    (lambda b: b.emit_agent_turn("a", -1, 2, 3), OverflowError, None),
    (lambda b: b.emit_agent_turn("a", 2**32, 2, 3), OverflowError, None),
    (lambda b: b.emit_agent_turn(1, 1, 2, 3), TypeError, "agent_id"),
    (lambda b: b.emit_agent_turn("a", 1, 2), TypeError, "elapsed_ms"),
    (lambda b: b.emit_tool_invoked("t", 1, 2, 1), TypeError, "ok"),
    (lambda b: b.emit_tool_invoked("t", 2**64, 2, True), OverflowError, None),
    (lambda b: b.emit_tool_invoked("t", 1.5, 2, True), TypeError, "args_hash"),
    (lambda b: b.emit_workflow_step("w", "s", None, 1, True), TypeError, "step_kind"),
    (lambda b: b.emit_workflow_step("w", "s", "k", 1, True, 2), TypeError, None),
])
def test_typed_helpers_refuse_bad_arguments(bus, received, call, exc, name):
    with pytest.raises(exc) as info:
        call(bus)
    if name:
        assert f"'{name}'" in str(info.value)
    assert received == []


def test_subscribers_in_order_and_failures_stay_silent(bus, run):
    calls = []

    def boom(event):
        calls.append("boom")
        raise ValueError("boom")

    bus.subscribe(lambda e: calls.append("A"))
    stream = bus.stream()
    bus.subscribe(boom)
    bus.subscribe(42)
    bus.subscribe(lambda e: calls.append(("B", e.kind)))
    assert bus.emit_tool_invoked("t", 1, 2, True) is None
    assert calls == ["A", "boom", ("B", "tool_invoked")]

    async def first():
        return await stream.__anext__()

    assert run(first).kind == "tool_invoked"


def test_each_subscriber_gets_its_own_event(bus):
    got = []
    bus.subscribe(got.append)
    bus.subscribe(got.append)
    bus.emit_tool_invoked("t", 1, 2, True)
    bus.emit_tool_invoked("t", 1, 2, True)
    assert len({id(e) for e in got}) == 4


def test_to_dict_is_new_each_time(bus, received):
    bus.emit_tool_invoked("t", 1, 2, True)
    event = received[0]
    first = event.to_dict()
    first["event"]["tool_id"] = "changed"
    assert event.to_dict()["event"]["tool_id"] == "t"


def test_bus_keeps_its_subscriber_alive(bus):
    got = []

    class Sink:
        def __call__(self, event):
            got.append(event.kind)

    bus.subscribe(Sink())
    gc.collect()
    bus.emit_run("backpressure")
    assert got == ["backpressure"]


def test_event_attributes_are_read_only(bus, received):
    bus.emit_run("backpressure")
    with pytest.raises(AttributeError):
        received[0].kind = "x"
