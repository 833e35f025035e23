import pytest

from velto_agents._native import guest, tool

REGISTER_SIMPLE = [
    ("register_skill_factory", "skill"),
    ("register_memory_factory", "memory"),
    ("register_parser_factory", "parser"),
    ("register_scorer_factory", "scorer"),
    ("register_persona_factory", "persona"),
    ("register_embedder_factory", "embedder"),
]


@pytest.fixture(autouse=True)
def empty_registries():
    guest.clear_factories()
    yield
    guest.clear_factories()


def descriptor(name="t"):
    return tool.ToolDescriptor(name, f"name-{name}", f"about {name}")


class Echo:
    def invoke(self, args, ctx):
        return args


def test_module_surface():
    assert guest.__all__ == [
        "GuestHandle", "register_tool_factory", "register_strategy_factory", "register_persona_factory",
        "register_skill_factory", "register_parser_factory", "register_scorer_factory",
        "register_memory_factory", "register_embedder_factory", "list_factories", "clear_factories",
        "build_guest_toolset",
    ]
    assert guest.register_tool_factory.__text_signature__ == "(key, target, descriptor=None)"
    assert guest.build_guest_toolset.__text_signature__ == "(id, version, keys=None)"
    assert guest.register_tool_factory.__module__ == "velto_agents._native.guest"
    assert guest.GuestHandle.__module__ == "velto_agents._native.guest"
    assert guest.GuestHandle.__doc__ == ("Shared handle returned to Python after registration. Holds the\n"
                                         "user's class/instance + a stable string key.")
    with pytest.raises(TypeError, match="^No constructor defined for GuestHandle$"):
        guest.GuestHandle()


@pytest.mark.parametrize("fn,kind", REGISTER_SIMPLE)
def test_simple_kinds_replace_by_key(fn, kind):
    first, second = object(), object()
    h1 = getattr(guest, fn)("a", first)
    h2 = getattr(guest, fn)("a", second)
    assert h1 is not h2
    assert (h2.kind, h2.key) == (kind, "a")
    assert repr(h2) == f'GuestHandle(kind="{kind}", key="a")'
    assert guest.list_factories(kind) == ["a"]
    assert guest.clear_factories() == 1


def test_kinds_are_separate_and_not_prefix_matched():
    guest.register_skill_factory("k", object())
    guest.register_persona_factory("k", object())
    h = guest.register_strategy_factory("parser", "s", object())
    empty = guest.register_strategy_factory("", "e", object())
    assert (h.kind, empty.kind) == ("strategy:parser", "strategy:")
    assert guest.list_factories("persona") == ["k"]
    assert guest.list_factories("skill") == ["k"]
    assert guest.list_factories("strategy:parser") == ["s"]
    assert guest.list_factories("strategy:") == ["e"]
    assert guest.list_factories("strategy") == []
    assert guest.list_factories("parser") == []
    assert guest.list_factories("never") == []


def test_clear_counts_both_maps():
    guest.register_tool_factory("t", Echo(), descriptor())
    guest.register_skill_factory("s", object())
    assert guest.clear_factories() == 3
    assert guest.clear_factories() == 0
    assert guest.list_factories("tool") == []


def test_list_tool_merges_both_maps():
    guest.register_tool_factory("plain", Echo())
    guest.register_tool_factory("described", Echo(), descriptor("d"))
    guest.register_tool_factory("described", Echo())  # the tool map keeps its entry
    # A key in both maps is listed once.
    assert sorted(guest.list_factories("tool")) == ["described", "plain"]
    assert guest.list_factories("skill") == []


def test_tool_without_descriptor_is_listed_but_not_built():
    guest.register_tool_factory("t", Echo())
    assert guest.list_factories("tool") == ["t"]
    with pytest.raises(KeyError) as info:
        guest.build_guest_toolset("s", "1.0.0", ["t"])
    assert info.value.args == ('no guest tool registered with key "t"',)
    assert len(guest.build_guest_toolset("s", "1.0.0")) == 0


def test_build_sets():
    guest.register_tool_factory("t", Echo(), descriptor("t"))
    guest.register_tool_factory("u", Echo(), descriptor("u"))
    everything = guest.build_guest_toolset("all", "1.0.0-rc.1+b7")
    assert isinstance(everything, tool.ToolSet)
    assert (everything.id, everything.version, len(everything)) == ("all", "1.0.0-rc.1+b7", 2)
    assert everything.description == "" and everything.author is None
    assert len(guest.build_guest_toolset("s", "1.0.0", ["t", "t"])) == 2
    assert len(guest.build_guest_toolset("s", "1.0.0", [])) == 0
    assert len(guest.build_guest_toolset("s", "1.0.0", ("u",))) == 1
    assert len(guest.build_guest_toolset(id="s", version="1.0.0", keys=None)) == 2


def test_value_error_before_key_error():
    with pytest.raises(ValueError):
        guest.build_guest_toolset("s", "one", ["missing"])
    with pytest.raises(KeyError):
        guest.build_guest_toolset("s", "1.0.0", ["missing"])


@pytest.mark.parametrize("call,name", [
    (lambda: guest.register_tool_factory(1, Echo()), "key"),
    (lambda: guest.register_tool_factory("k", Echo(), {"id": "x"}), "descriptor"),
    (lambda: guest.register_tool_factory("k", Echo(), tool.ToolSchema({})), "descriptor"),
    (lambda: guest.register_strategy_factory(None, "k", 1), "kind"),
    (lambda: guest.register_skill_factory(b"k", 1), "key"),
    (lambda: guest.list_factories(1), "kind"),
    (lambda: guest.build_guest_toolset(1, "1.0.0"), "id"),
    (lambda: guest.build_guest_toolset("s", 1), "version"),
    (lambda: guest.build_guest_toolset("s", "1.0.0", "t"), "keys"),
    (lambda: guest.build_guest_toolset("s", "1.0.0", ["t", 2]), "keys"),
])
def test_argument_errors_register_nothing(call, name):
    with pytest.raises(TypeError, match=name):
        call()
    assert guest.clear_factories() == 0


def test_target_is_not_examined():
    for target in (None, 1, "text", Echo):
        guest.register_tool_factory(f"k{target!r}", target, descriptor())
    assert len(guest.build_guest_toolset("s", "1.0.0")) == 4


def test_replaced_object_may_reenter_the_registry():
    # The registry releases a replaced object outside its locks, so the
    # object's finaliser can register again without a deadlock.
    class Reentrant:
        def __del__(self):
            guest.register_skill_factory("from-del", object())
            guest.list_factories("skill")

    guest.register_skill_factory("k", Reentrant())
    guest.register_skill_factory("k", object())
    assert sorted(guest.list_factories("skill")) == ["from-del", "k"]
    guest.register_tool_factory("t", Reentrant(), descriptor())
    guest.register_tool_factory("t", Echo(), descriptor())
    assert "from-del" in guest.list_factories("skill")
    guest.register_memory_factory("m", Reentrant())
    assert guest.clear_factories() >= 4
