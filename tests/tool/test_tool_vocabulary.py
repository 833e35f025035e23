import inspect

import pytest

from velto_agents._native import tool

CLASSES = ["ToolSchema", "ToolDescriptor", "Provider", "ParsedToolCall", "ToolCallParser", "ToolSet"]
SIGNATURES = {"ToolSchema": "(value)", "ToolDescriptor": "(id, name, description, schema=None)",
              "Provider": "(name)", "ToolCallParser": "(provider)", "ToolSet": "(id, version)"}


def test_submodule_registers_classes_in_order():
    assert tool.__all__ == CLASSES


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_final_and_undocumented(name):
    cls = getattr(tool, name)
    assert cls.__module__ == "velto_agents._native.tool"
    assert cls.__doc__ in ("", None)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    if name in SIGNATURES:
        assert str(inspect.signature(cls)) == SIGNATURES[name]


def test_parsed_tool_call_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined for ParsedToolCall$"):
        tool.ParsedToolCall()


@pytest.mark.parametrize("name,value", [("openai", "openai"), ("open_ai", "openai"), ("anthropic", "anthropic")])
def test_provider_names(name, value):
    p = tool.Provider(name)
    assert p.name == value
    assert repr(p) == f'Provider("{value}")'
    assert p == getattr(tool.Provider, value)()


@pytest.mark.parametrize("name", ["OpenAI", "", "anthropic ", 'a"b\n'])
def test_provider_unknown_name(name):
    with pytest.raises(ValueError) as info:
        tool.Provider(name)
    quoted = '"' + name.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'
    assert str(info.value) == "unknown provider: " + quoted


def test_provider_comparisons_and_hash():
    a, b = tool.Provider.openai(), tool.Provider.anthropic()
    assert a != b and not (a == b) and a == tool.Provider("openai")
    assert (a == "openai") is False
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError, match="'name'"):
        tool.Provider(1)


@pytest.mark.parametrize("value,shown", [
    ({"type": "object", "a": [1, None]}, '{"a":[1,null],"type":"object"}'),
    ("text", '"text"'), ([], "[]"), (None, "null"), (2.5, "2.5"), (True, "true"),
])
def test_tool_schema_values(value, shown):
    s = tool.ToolSchema(value)
    assert s.to_dict() == value
    assert repr(s) == f"ToolSchema({shown})"


def test_tool_schema_is_converted_at_construction():
    d = {"b": 1, "a": 2}
    s = tool.ToolSchema(d)
    d["c"] = 3
    assert list(s.to_dict()) == ["a", "b"]
    assert tool.ToolSchema.empty_object().to_dict() == {"properties": {}, "type": "object"}
    assert repr(tool.ToolSchema.empty_object()) == 'ToolSchema({"properties":{},"type":"object"})'
    with pytest.raises(TypeError):
        tool.ToolSchema(object())
    with pytest.raises(RuntimeError):
        tool.ToolSchema(float("inf"))


def test_tool_descriptor():
    d = tool.ToolDescriptor("t", "n", "d")
    assert (d.id, d.name, d.description) == ("t", "n", "d")
    assert d.schema().to_dict() == {"properties": {}, "type": "object"}
    assert repr(tool.ToolDescriptor('i"d', "na\nme", "")) == 'ToolDescriptor(id="i\\"d", name="na\\nme")'
    with pytest.raises(TypeError, match="'schema'"):
        tool.ToolDescriptor("t", "n", "d", {"type": "object"})
    given = tool.ToolDescriptor("t", "n", "d", tool.ToolSchema({"type": "object"}))
    assert given.schema().to_dict() == {"type": "object"}
    assert tool.ToolDescriptor("t", "n", "d", None).schema().to_dict()["type"] == "object"
    for args, name in [((1, "n", "d"), "id"), (("t", 1, "d"), "name"), (("t", "n", None), "description")]:
        with pytest.raises(TypeError, match=f"'{name}'"):
            tool.ToolDescriptor(*args)


def test_tool_set():
    s = tool.ToolSet("s", "1.0.0-rc.1+b7")
    assert (s.id, s.version, s.description, s.author, len(s)) == ("s", "1.0.0-rc.1+b7", "", None, 0)
    assert repr(s) == 'ToolSet(id="s", version="1.0.0-rc.1+b7", tools=0)'
    with pytest.raises(ValueError):
        tool.ToolSet("s", "1.0")
    with pytest.raises(TypeError, match="'id'"):
        tool.ToolSet(1, "1.0.0")
    with pytest.raises(TypeError, match="'version'"):
        tool.ToolSet("s", 1)
