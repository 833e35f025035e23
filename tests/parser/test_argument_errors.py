"""Exact texts of the argument errors of the parser submodule."""
import json

import pytest

from velto_agents._native import parser

PLAIN = ["JsonParser", "CommaListParser", "XmlParser", "YamlParser"]

CASES = [
    *[pytest.param(lambda name=name: getattr(parser, name)().parse(1), TypeError,
                   "argument 'raw': 'int' object cannot be converted to 'PyString'", id=f"{name}.parse")
      for name in PLAIN],
    pytest.param(lambda: parser.JsonSchemaParser({}).parse(None), TypeError,
                 "argument 'raw': 'NoneType' object cannot be converted to 'PyString'", id="schema parse"),
    pytest.param(lambda: parser.JsonParser().parse(), TypeError,
                 "JsonParser.parse() missing 1 required positional argument: 'raw'", id="missing"),
    pytest.param(lambda: parser.YamlParser().parse("a", "b"), TypeError,
                 "YamlParser.parse() takes 1 positional arguments but 2 were given", id="surplus"),
    pytest.param(lambda: parser.XmlParser().parse(text="a"), TypeError,
                 "XmlParser.parse() got an unexpected keyword argument 'text'", id="unexpected"),
    pytest.param(lambda: parser.CommaListParser().parse("a", raw="a"), TypeError,
                 "CommaListParser.parse() got multiple values for argument 'raw'", id="doubled"),
    pytest.param(lambda: parser.JsonParser(strict=True), TypeError,
                 "JsonParser.__new__() got an unexpected keyword argument 'strict'", id="constructor"),
    pytest.param(lambda: parser.JsonSchemaParser({}).format_instructions(1), TypeError,
                 "JsonSchemaParser.format_instructions() takes 0 positional arguments but 1 was given",
                 id="format_instructions"),
    pytest.param(lambda: parser.JsonSchemaParser(), TypeError,
                 "JsonSchemaParser.__new__() missing 1 required positional argument: 'schema'",
                 id="schema missing"),
    pytest.param(lambda: parser.StreamingPartialJsonParser().feed(b"{"), TypeError,
                 "argument 'chunk': 'bytes' object cannot be converted to 'PyString'", id="feed"),
    pytest.param(lambda: parser.StreamingPartialJsonParser().finish(True), TypeError,
                 "StreamingPartialJsonParser.finish() takes 0 positional arguments but 1 was given",
                 id="finish"),
]


@pytest.mark.parametrize("call,exc,message", CASES)
def test_argument_error_texts(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message


def test_schema_conversion_error_passes_unchanged():
    with pytest.raises(TypeError) as info:
        parser.JsonSchemaParser({"a": object()})
    with pytest.raises(TypeError) as expected:
        json.dumps({"a": object()})
    assert str(info.value).split(" at 0x")[0] == str(expected.value).split(" at 0x")[0]
    assert not str(info.value).startswith("argument")
