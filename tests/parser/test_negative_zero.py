"""Minus zero in JSON text: written without fraction or exponent it is the
integer 0 (as Python's json reads it); with either it is the float -0.0. The
same in every JSON reading: the one-shot parsers, the schema test, the
partial parser and the arguments of streamed tool calls."""

import asyncio
import json
import math

import pytest

from velto_agents._native import errors, parser, tool


def parsed(p, text):
    async def main():
        return await p.parse(text)

    return asyncio.run(main())


def json_parser(text):
    return parsed(parser.JsonParser(), text)


def integer_schema(text):
    return parsed(parser.JsonSchemaParser({"type": "integer"}), text)


def any_schema(text):
    return parsed(parser.JsonSchemaParser({"type": "number"}), text)


def partial_feed(text):
    return parser.StreamingPartialJsonParser().feed(text)


def partial_finish(text):
    p = parser.StreamingPartialJsonParser()
    p.feed(text)
    return p.finish()


def tool_arguments(text):
    p = tool.ToolCallParser(tool.Provider.openai())
    half = len(text) // 2
    for part in (text[:half], text[half:]):
        p.feed({"tool_calls": [{"index": 0, "type": "function", "id": "c", "function": {"name": "f", "arguments": part}}]})
    [call] = p.finish()
    return call.arguments()


READINGS = [json_parser, any_schema, partial_feed, partial_finish, tool_arguments]


def same(a, b):
    """Equal, of the same types all the way down, and with the same signs of zero."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


TEXTS = ["-0", " -0 ", "[-0]", '{"a": -0, "b": [0, -0, -1]}', "-0.0", "-0e0", "-0E-3", "[-0, -0.0]"]


@pytest.mark.parametrize("read", READINGS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("text", TEXTS)
def test_minus_zero_reads_as_python_reads_it(read, text):
    expected = json.loads(text)
    got = read(text)
    assert same(got, expected), (got, expected)


def test_minus_zero_is_an_integer_to_the_schema():
    assert same(integer_schema("-0"), 0)
    assert same(integer_schema(" -0\n"), 0)
    for text in ("-0.0", "-0e0"):
        with pytest.raises(errors.AgentError, match="expected integer"):
            integer_schema(text)


def test_partial_minus_zero():
    p = parser.StreamingPartialJsonParser()
    assert same(p.feed("[-0, 1"), [0, 1])
    assert same(p.feed(", -0.0]"), [0, 1, -0.0])
    assert same(p.finish(), [0, 1, -0.0])
