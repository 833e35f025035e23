import asyncio
import json

import pytest

from velto_agents._native import observability

# R: [A, B]; A: [A1, A2]; A1: [A3]; B: [B1].
FOREST = [("R", None), ("A", "R"), ("B", "R"), ("A1", "A"), ("A2", "A"), ("A3", "A1"), ("B1", "B")]


@pytest.fixture
def builder(bus):
    b = observability.RunTreeBuilder()
    b.attach(bus)
    return b


def emit_all(bus, runs):
    for run_id, parent in runs:
        bus.emit_run("backpressure", run_id=run_id, parent_run_id=parent)


def dumps(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


async def jsonl(builder):
    return await builder.flush_jsonl()


async def langsmith(builder, project="proj"):
    return await builder.flush_langsmith(project)


async def stdout(builder):
    return await builder.flush_stdout()


def test_builder_class():
    b = observability.RunTreeBuilder()
    assert repr(b) == "RunTreeBuilder()"
    assert b.attach.__text_signature__ == "($self, bus)"
    assert b.flush_langsmith.__text_signature__ == "($self, project)"
    assert b.flush_stdout.__doc__ == "Flush accumulated runs to stdout in a tree shape. Async."
    with pytest.raises(TypeError):
        observability.RunTreeBuilder(1)


@pytest.mark.parametrize("bad", [None, 1, observability.RunTreeBuilder()])
def test_attach_needs_an_event_bus(bad):
    with pytest.raises(TypeError, match="'bus'"):
        observability.RunTreeBuilder().attach(bad)


def test_flush_langsmith_needs_a_str_project(builder):
    with pytest.raises(TypeError, match="'project'"):
        builder.flush_langsmith(b"p")


@pytest.mark.parametrize("method", ["flush_stdout", "flush_jsonl"])
def test_flush_without_a_loop(builder, method):
    with pytest.raises(RuntimeError, match="no running event loop"):
        getattr(builder, method)()


def test_empty_builder(builder, run, capfd):
    assert run(jsonl, builder) == []
    assert run(langsmith, builder) == []
    assert run(stdout, builder) is None
    assert capfd.readouterr().out == ""


def test_typed_helpers_build_no_runs(bus, builder, run):
    bus.emit_agent_turn("a", 1, 2, 3)
    bus.emit_tool_invoked("t", 1, 2, True)
    bus.emit_workflow_step("w", "s", "k", 1, True)
    assert run(jsonl, builder) == []


def test_jsonl_order_is_not_a_pre_order(bus, builder, run):
    emit_all(bus, FOREST)
    lines = run(jsonl, builder)
    assert [json.loads(line)["run_id"] for line in lines] == ["R", "A", "A2", "A1", "A3", "B", "B1"]
    assert run(jsonl, builder) == lines  # flushing again changes nothing


def test_console_forest_at_file_descriptor_1(bus, builder, run, capfd):
    emit_all(bus, FOREST)
    assert run(stdout, builder) is None
    out = capfd.readouterr().out
    assert out == "".join(f"{' ' * depth}- backpressure:/python [Other] 0 ms\n"
                          for depth in (0, 2, 4, 6, 4, 2, 4))


def test_run_node_line(bus, builder, run):
    bus.emit_run("backpressure", run_id="child", parent_run_id="root")
    bus.emit_run("backpressure", run_id="child", parent_run_id="root")
    root_line, child_line = run(jsonl, builder)
    root = json.loads(root_line)
    assert root_line == dumps(root)
    assert list(root) == ["run_id", "parent_run_id", "kind", "name", "started_at_ms", "ended_at_ms", "tags",
                          "events", "children", "error"]
    assert root["name"] == "(parent)" and root["kind"] == "other" and root["events"] == []
    assert root["ended_at_ms"] is None and root["children"] == ["child"] and root["parent_run_id"] is None
    child = json.loads(child_line)
    assert (child["name"], child["kind"], child["ended_at_ms"], child["tags"]) == (
        "backpressure:/python", "other", None, [])
    assert [list(e) for e in child["events"]] == [
        ["timestamp_ms", "correlation_id", "run_id", "parent_run_id", "event"]] * 2
    assert child["events"][0]["event"] == {"kind": "backpressure", "actor_path": "/python", "queued": 0,
                                           "dropped": 0}
    assert child_line == dumps(child)


def test_console_placeholder_line(bus, builder, run, capfd):
    bus.emit_run("backpressure", run_id="c", parent_run_id="p")
    run(stdout, builder)
    assert capfd.readouterr().out == "- (parent) [Other] 0 ms\n  - backpressure:/python [Other] 0 ms\n"


STRANGE = 'q"b\\s\nl\t\x01\x7f é 日本 \u2028'


def test_escaping_matches_json_dumps(bus, builder, run, capfd):
    bus.emit_run("backpressure", run_id=STRANGE, parent_run_id="p\"")
    lines = run(jsonl, builder)
    for line in lines:
        assert line == dumps(json.loads(line))
    assert json.loads(lines[1])["run_id"] == STRANGE
    records = run(langsmith, builder, 'pro"j\n')
    for record in records:
        assert record == dumps(json.loads(record))
    run(stdout, builder)
    assert capfd.readouterr().out == '- (parent) [Other] 0 ms\n  - backpressure:/python [Other] 0 ms\n'


def test_langsmith_records(bus, builder, run):
    emit_all(bus, [("S", "S"), ("X", None), ("Y", "X"), ("X", "Y"), ("c", "p")])
    records = {r["id"]: r for r in map(json.loads, run(langsmith, builder, "demo"))}
    assert sorted(records) == ["S", "X", "Y", "c", "p"]
    s = records["S"]
    assert list(s) == sorted(s)
    assert s == {"end_time_ms": None, "error": None, "id": "S", "name": "backpressure:/python",
                 "parent_run_id": "S", "project": "demo", "run_type": "chain",
                 "start_time_ms": s["start_time_ms"], "tags": []}
    assert records["p"]["name"] == "(parent)" and records["p"]["parent_run_id"] is None
    assert records["X"]["parent_run_id"] == "Y" and records["Y"]["parent_run_id"] == "X"
    # Runs that no root reaches are absent from the JSON lines and the console.
    assert [json.loads(line)["run_id"] for line in run(jsonl, builder)] == ["p", "c"]


def test_self_parent_absent_from_console(bus, builder, run, capfd):
    bus.emit_run("backpressure", run_id="S", parent_run_id="S")
    run(stdout, builder)
    assert capfd.readouterr().out == ""
    assert run(jsonl, builder) == []


def test_builder_outlives_its_python_object(bus, run):
    b = observability.RunTreeBuilder()
    b.attach(bus)

    async def flush_then_drop():
        future = b.flush_jsonl()
        return future

    async def main():
        nonlocal b
        emit_all(bus, [("a", None)])
        future = b.flush_jsonl()
        del b
        return await future

    assert [json.loads(line)["run_id"] for line in run(main)] == ["a"]


async def test_concurrent_flushes_keep_their_own_lines(bus, builder):
    emit_all(bus, FOREST)
    results = await asyncio.gather(*[builder.flush_jsonl() for _ in range(8)])
    assert all(r == results[0] for r in results) and len(results[0]) == 7


def test_large_flush_keeps_order_and_text(bus, builder, run):
    # About a megabyte of lines, so they are handed over in several batches;
    # every third tree has non-ASCII ids, so ASCII and other lines alternate.
    expected = []
    for t in range(300):
        root = f"root-{t}" + ("-é日" if t % 3 == 0 else "")
        children = [f"{root}/c{i}\"" for i in range(4)]
        for child in children:
            for _ in range(5):
                bus.emit_run("backpressure", run_id=child, parent_run_id=root)
        expected += [root] + children
    lines = run(jsonl, builder)
    assert sum(map(len, lines)) > 1 << 20  # a handful of batches
    assert [json.loads(line)["run_id"] for line in lines] == expected
    assert all(line == dumps(json.loads(line)) for line in lines)
    assert run(jsonl, builder) == lines
