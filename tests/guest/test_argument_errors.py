"""Exact texts of the argument errors of the guest submodule."""
import pytest

from velto_agents._native import guest


@pytest.fixture(autouse=True)
def empty_registries():
    guest.clear_factories()
    yield
    guest.clear_factories()


def pstr(name, type_name):
    return f"argument '{name}': '{type_name}' object cannot be converted to 'PyString'"


CASES = [
    ("simple key", lambda: guest.register_skill_factory(1, object()), TypeError, pstr("key", "int")),
    ("simple missing", lambda: guest.register_memory_factory("k"), TypeError,
     "register_memory_factory() missing 1 required positional argument: 'target'"),
    ("simple surplus", lambda: guest.register_embedder_factory("k", 1, 2), TypeError,
     "register_embedder_factory() takes 2 positional arguments but 3 were given"),
    ("strategy kind", lambda: guest.register_strategy_factory(None, "k", 1), TypeError,
     pstr("kind", "NoneType")),
    ("strategy unexpected", lambda: guest.register_strategy_factory("a", "k", 1, name="x"), TypeError,
     "register_strategy_factory() got an unexpected keyword argument 'name'"),
    ("tool key", lambda: guest.register_tool_factory(b"k", 1), TypeError, pstr("key", "bytes")),
    ("tool descriptor", lambda: guest.register_tool_factory("k", 1, {"id": "t"}), TypeError,
     "argument 'descriptor': 'dict' object cannot be converted to 'ToolDescriptor'"),
    ("tool doubled", lambda: guest.register_tool_factory("k", 1, key="k"), TypeError,
     "register_tool_factory() got multiple values for argument 'key'"),
    ("list kind", lambda: guest.list_factories(3), TypeError, pstr("kind", "int")),
    ("clear surplus", lambda: guest.clear_factories("all"), TypeError,
     "clear_factories() takes 0 positional arguments but 1 was given"),
    ("toolset version", lambda: guest.build_guest_toolset("s", 1), TypeError, pstr("version", "int")),
    ("toolset keys str", lambda: guest.build_guest_toolset("s", "1.0.0", "k"), TypeError,
     "argument 'keys': Can't extract `str` to `Vec`"),
    ("toolset keys not a sequence", lambda: guest.build_guest_toolset("s", "1.0.0", 5), TypeError,
     "argument 'keys': 'int' object cannot be converted to 'Sequence'"),
    ("toolset keys item", lambda: guest.build_guest_toolset("s", "1.0.0", ["a", 2]), TypeError,
     pstr("keys", "int")),
    ("toolset keys before version", lambda: guest.build_guest_toolset("s", "bad", "k"), TypeError,
     "argument 'keys': Can't extract `str` to `Vec`"),
]


@pytest.mark.parametrize("call,exc,message", [pytest.param(*c[1:], id=c[0]) for c in CASES])
def test_argument_error_texts(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message
    assert guest.list_factories("tool") == [] and guest.list_factories("skill") == []
