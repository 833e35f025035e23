import inspect

import pytest

from velto_agents._native import errors, tool

FINISHED = "^ToolCallParser: parser already finished$"


def openai_delta(*elements):
    return {"tool_calls": list(elements)}


def element(index, id=None, name=None, arguments=None):
    e = {"index": index, "type": "function"}
    if id is not None:
        e["id"] = id
    function = {}
    if name is not None:
        function["name"] = name
    if arguments is not None:
        function["arguments"] = arguments
    if function:
        e["function"] = function
    return e


def calls_of(parser):
    return [(c.id, c.name, c.arguments_raw) for c in parser.finish()]


def feed_error(parser, delta):
    with pytest.raises(errors.AgentError) as info:
        parser.feed(delta)
    assert type(info.value) is errors.AgentError
    return str(info.value).removeprefix("tool invocation failed: ")


def test_openai_interleaved_calls():
    p = tool.ToolCallParser(tool.Provider.openai())
    p.feed(openai_delta(element(0, "call_1", "get_", '{"te')))
    p.feed(openai_delta(element(0, None, "weather", 'xt": 42}')))
    p.feed(openai_delta(element(1, "call_2", "now", "{}")))
    assert calls_of(p) == [("call_1", "get_weather", '{"text": 42}'), ("call_2", "now", "{}")]


def test_openai_id_replacement_and_repeated_name():
    p = tool.ToolCallParser(tool.Provider("open_ai"))
    p.feed(openai_delta(element(0, "a", "f")))
    p.feed(openai_delta(element(0, "b", "f")))
    p.feed(openai_delta(element(1, "x")))
    p.feed(openai_delta(element(1, "")))
    assert calls_of(p) == [("b", "ff", ""), ("", "", "")]


@pytest.mark.parametrize("delta,message", [
    ({"tool_calls": None}, "openai: missing tool_calls"),
    ({"content": "hi"}, "openai: missing tool_calls"),
    ({}, "openai: missing tool_calls"),
    ([], "openai: missing tool_calls"),
    ({"tool_calls": {"index": 0}}, "openai: missing tool_calls"),
    (openai_delta({"index": -1}), "openai: tool_call missing index"),
    (openai_delta({"index": 1.0}), "openai: tool_call missing index"),
    (openai_delta({"index": "1"}), "openai: tool_call missing index"),
    (openai_delta({}), "openai: tool_call missing index"),
    (openai_delta(None), "openai: tool_call missing index"),
    (openai_delta({"index": 2**64}), "openai: tool_call missing index"),
])
def test_openai_failures(delta, message):
    p = tool.ToolCallParser(tool.Provider.openai())
    assert feed_error(p, delta) == message
    p.feed({"tool_calls": []})
    assert p.finish() == []


def test_openai_failure_keeps_earlier_elements_and_index_wraps():
    p = tool.ToolCallParser(tool.Provider.openai())
    assert feed_error(p, openai_delta(element(0, "c0", "f"), {"id": "c1"})) == "openai: tool_call missing index"
    p.feed(openai_delta(element(1, "c1", "g")))
    p.feed(openai_delta(element(2**32 + 1, None, "h")))
    assert calls_of(p) == [("c0", "f", ""), ("c1", "gh", "")]


def anthropic_parser():
    return tool.ToolCallParser(tool.Provider.anthropic())


def test_anthropic_stream_with_text_block():
    p = anthropic_parser()
    for event in [
        {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hi"}},
        {"type": "content_block_stop", "index": 0},
        {"type": "content_block_start", "index": 1,
         "content_block": {"type": "tool_use", "id": "toolu_1", "name": "lookup", "input": {}}},
        {"type": "content_block_delta", "index": 1, "delta": {"type": "input_json_delta", "partial_json": '{"q": '}},
        {"type": "content_block_delta", "index": 1, "delta": {"type": "input_json_delta", "partial_json": '"x"}'}},
        {"type": "content_block_stop", "index": 1},
    ]:
        p.feed(event)
    calls = p.finish()
    assert [(c.id, c.name, c.arguments_raw) for c in calls] == [("", "", ""), ("toolu_1", "lookup", '{"q": "x"}')]
    assert calls[1].arguments() == {"q": "x"}


def test_anthropic_input_then_partial_json():
    p = anthropic_parser()
    p.feed({"index": 0, "content_block": {"type": "tool_use", "id": "t", "name": "n", "input": {"q": 1, "a": None}}})
    p.feed({"index": 0, "delta": {"type": "input_json_delta", "partial_json": "!"}})
    p.feed({"index": 0, "content_block": {"type": "tool_use", "input": None}})
    assert calls_of(p) == [("t", "n", '{"a":null,"q":1}!')]


@pytest.mark.parametrize("event", [
    {"type": "message_start", "message": {}}, {"type": "message_stop"}, {"type": "message_delta"},
    {"index": -2}, {"index": 0.0}, [], None,
])
def test_anthropic_missing_index(event):
    assert feed_error(anthropic_parser(), event) == "anthropic: delta missing index"


def test_finished_parser_refuses_everything():
    p = anthropic_parser()
    assert p.finish() == []
    with pytest.raises(ValueError, match=FINISHED):
        p.finish()
    with pytest.raises(ValueError, match=FINISHED):
        p.feed(object())  # refused before the delta is converted


def test_unconvertible_delta_propagates():
    p = tool.ToolCallParser(tool.Provider.openai())
    with pytest.raises(TypeError):
        p.feed({"tool_calls": [object()]})
    with pytest.raises(TypeError, match="'provider'"):
        tool.ToolCallParser("openai")


@pytest.mark.parametrize("raw,value", [("", None), (" \n\t\u00a0 ", None), (' {"b": 1, "a": [2]} ', {"a": [2], "b": 1}),
                                       ("3", 3)])
def test_arguments(raw, value):
    p = tool.ToolCallParser(tool.Provider.openai())
    p.feed(openai_delta(element(0, "call_1", "get_weather", raw)))
    [call] = p.finish()
    assert call.arguments() == value
    assert repr(call) == 'ParsedToolCall(id="call_1", name="get_weather")'


@pytest.mark.parametrize("raw,message", [
    ('{"a": 1} x', "trailing characters at line 1 column 10"),
    ('{"a": ', "EOF while parsing a value at line 1 column 6"),
])
def test_arguments_failures(raw, message):
    p = tool.ToolCallParser(tool.Provider.openai())
    p.feed(openai_delta(element(0, arguments=raw)))
    [call] = p.finish()
    with pytest.raises(errors.AgentError) as info:
        call.arguments()
    assert str(info.value) == "tool invocation failed: tool args parse: " + message


def test_method_docs():
    p = tool.ToolCallParser(tool.Provider.openai())
    assert str(inspect.signature(p.feed)) == "(delta)"
    assert p.feed.__doc__ == "Feed a streaming tool-call delta. `delta` is a JSON-serialisable\nPython value."
    assert p.finish.__doc__ == ("Drain accumulated tool calls. After `finish()` the parser is\n"
                                "consumed; create a new one for the next stream.")
