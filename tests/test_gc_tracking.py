"""Classes whose instances hold Python objects take part in the cycle collector:
a user's reference cycle through one of them is freed by gc.collect(), and
what is still reachable from outside stays whole."""

import gc
import subprocess
import sys
import textwrap
import weakref

import pytest

from velto_agents._native import guest, observability, tool


@pytest.fixture(autouse=True)
def empty_registries():
    guest.clear_factories()
    yield
    guest.clear_factories()


def descriptor(name):
    return tool.ToolDescriptor(name, f"name-{name}", f"about {name}")


class Echo:
    def invoke(self, args, ctx):
        return args


def guest_set(*keys):
    return guest.build_guest_toolset("set", "1.0.0", keys=list(keys))


def bus_with_subscriber():
    bus = observability.EventBus()
    bus.subscribe(print)
    return bus


def registered_guest_set():
    guest.register_tool_factory("t", Echo(), descriptor("t"))
    return guest_set("t")


# Every class whose instances hold Python objects, with a way to make one.
HOLDERS = [
    ("observability.EventBus", observability.EventBus),
    ("observability.EventBus with a subscriber", bus_with_subscriber),
    ("tool.ToolSet", lambda: tool.ToolSet("s", "1.0.0")),
    ("tool.ToolSet of guest tools", registered_guest_set),
]


@pytest.mark.parametrize("make", [m for _, m in HOLDERS], ids=[n for n, _ in HOLDERS])
def test_holders_are_tracked(make):
    assert gc.is_tracked(make())


def test_a_bus_reports_each_subscription():
    bus = observability.EventBus()
    first, second = Echo(), Echo()
    bus.subscribe(first.invoke)
    bus.subscribe(second)
    bus.subscribe(second)  # a second strong reference, reported again
    seen = [o for o in gc.get_referents(bus) if o is not type(bus)]
    assert len(seen) == 3
    assert seen.count(second) == 2
    assert [o for o in seen if o is not second] == [first.invoke]


def test_a_guest_set_reports_the_reference_of_each_tool():
    target = Echo()
    guest.register_tool_factory("t", target, descriptor("t"))
    both = guest_set("t", "t")
    # Each tool holds a reference of its own; the registry's is not the set's.
    assert [o for o in gc.get_referents(both) if o is target] == [target, target]
    guest.clear_factories()
    assert [o for o in gc.get_referents(both) if o is target] == [target, target]
    assert [o for o in gc.get_referents(tool.ToolSet("s", "1.0.0")) if o is not tool.ToolSet] == []


class BusOwner:
    def __init__(self):
        self.bus = observability.EventBus()
        self.bus.subscribe(self.on_event)
        self.kinds = []

    def on_event(self, event):
        self.kinds.append(event.kind)


def test_a_self_subscribed_bus_owner_is_freed():
    owner = BusOwner()
    owner.bus.emit_tool_invoked("t", 1, 2, True)
    assert owner.kinds == ["tool_invoked"]
    gone = weakref.ref(owner)
    del owner
    gc.collect()
    assert gone() is None


def test_a_bus_reachable_from_outside_keeps_its_subscribers():
    owner = BusOwner()
    callback = owner.on_event  # keeps the owner, its bus and the cycle alive
    gone = weakref.ref(owner)
    del owner
    gc.collect()
    survivor = gone()
    assert survivor is not None
    survivor.bus.emit_tool_invoked("t", 1, 2, True)
    assert survivor.kinds == ["tool_invoked"]
    del callback


class SelfListedTool:
    """A guest tool that keeps the set built from it."""

    def invoke(self, args, ctx):
        return args


def test_a_guest_tool_holding_its_own_sets_is_freed_once_unregistered():
    target = SelfListedTool()
    guest.register_tool_factory("self", target, descriptor("self"))
    target.sets = [guest_set("self"), guest_set("self", "self")]
    gone = weakref.ref(target)
    del target
    gc.collect()
    assert gone() is not None  # the registry holds it
    assert [len(s) for s in gone().sets] == [1, 2]
    guest.clear_factories()
    gc.collect()
    assert gone() is None


# 20,000 owners of a bus that holds one of their bound methods: before, none of
# them was ever freed and the process grew by hundreds of megabytes.
BUS_OWNERS = textwrap.dedent("""
    import gc, weakref
    from velto_agents._native import observability

    class Owner:
        def __init__(self):
            self.bus = observability.EventBus()
            self.bus.subscribe(self.on_event)
            self.ballast = bytearray(4096)

        def on_event(self, event):
            pass

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    def round_of(n):
        alive = [weakref.ref(Owner()) for _ in range(n)]
        gc.collect()
        return sum(r() is not None for r in alive)

    gc.disable()  # only the explicit collections free anything
    assert round_of(20000) == 0
    start = rss()
    for _ in range(3):
        assert round_of(20000) == 0
    grown = rss() - start
    assert grown < 16 << 20, f"grew by {grown} bytes"
    print("ok")
""")


def test_twenty_thousand_self_subscribed_owners_leave_memory_flat():
    out = subprocess.run([sys.executable, "-c", BUS_OWNERS], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.strip() == "ok"
