"""Exact texts of the argument errors of the tool submodule."""
import pytest

from velto_agents._native import tool


def pstr(name, type_name):
    return f"argument '{name}': '{type_name}' object cannot be converted to 'PyString'"


CASES = [
    ("descriptor id", lambda: tool.ToolDescriptor(1, "n", "d"), TypeError, pstr("id", "int")),
    ("descriptor name", lambda: tool.ToolDescriptor("i", None, "d"), TypeError, pstr("name", "NoneType")),
    ("descriptor description", lambda: tool.ToolDescriptor("i", "n", b"d"), TypeError,
     pstr("description", "bytes")),
    ("descriptor schema dict", lambda: tool.ToolDescriptor("i", "n", "d", {"type": "object"}), TypeError,
     "argument 'schema': 'dict' object cannot be converted to 'ToolSchema'"),
    ("descriptor missing", lambda: tool.ToolDescriptor("i"), TypeError,
     "ToolDescriptor.__new__() missing 2 required positional arguments: 'name' and 'description'"),
    ("descriptor surplus", lambda: tool.ToolDescriptor("i", "n", "d", None, 5), TypeError,
     "ToolDescriptor.__new__() takes from 3 to 4 positional arguments but 5 were given"),
    ("provider name", lambda: tool.Provider(0), TypeError, pstr("name", "int")),
    ("provider keyword", lambda: tool.Provider(kind="openai"), TypeError,
     "Provider.__new__() got an unexpected keyword argument 'kind'"),
    ("provider static", lambda: tool.Provider.anthropic("x"), TypeError,
     "Provider.anthropic() takes 0 positional arguments but 1 was given"),
    ("call parser provider", lambda: tool.ToolCallParser("openai"), TypeError,
     "argument 'provider': 'str' object cannot be converted to 'Provider'"),
    ("call parser feed missing", lambda: tool.ToolCallParser(tool.Provider.openai()).feed(), TypeError,
     "ToolCallParser.feed() missing 1 required positional argument: 'delta'"),
    ("schema doubled", lambda: tool.ToolSchema({}, value={}), TypeError,
     "ToolSchema.__new__() got multiple values for argument 'value'"),
    ("empty_object surplus", lambda: tool.ToolSchema.empty_object(1), TypeError,
     "ToolSchema.empty_object() takes 0 positional arguments but 1 was given"),
    ("toolset id", lambda: tool.ToolSet(1.0, "1.0.0"), TypeError, pstr("id", "float")),
    ("toolset version", lambda: tool.ToolSet("s", 1), TypeError, pstr("version", "int")),
    ("toolset id before version parse", lambda: tool.ToolSet(None, "1.2"), TypeError, pstr("id", "NoneType")),
]


@pytest.mark.parametrize("call,exc,message", [pytest.param(*c[1:], id=c[0]) for c in CASES])
def test_argument_error_texts(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message


def test_feed_conversion_error_passes_unchanged():
    parser = tool.ToolCallParser(tool.Provider.openai())
    with pytest.raises(TypeError) as info:
        parser.feed({"tool_calls": [object()]})
    assert "not JSON serializable" in str(info.value)
    assert not str(info.value).startswith("argument")
    assert parser.finish() == []
