import asyncio
import gc
import inspect
import json

import pytest

from velto_agents._native import errors, parser

CLASSES = ["JsonParser", "JsonSchemaParser", "CommaListParser", "XmlParser", "YamlParser",
           "StreamingPartialJsonParser"]
FENCE = "```"


def test_submodule_registers_six_classes_in_order():
    assert parser.__all__ == CLASSES
    assert not hasattr(parser, "strip_code_fence")


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_final_and_undocumented(name):
    cls = getattr(parser, name)
    assert cls.__module__ == "velto_agents._native.parser"
    assert cls.__doc__ in ("", None)
    assert str(inspect.signature(cls)) == ("(schema)" if name == "JsonSchemaParser" else "()")
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__dictoffset__ == 0


@pytest.mark.parametrize("make,meth,sig", [
    (parser.JsonParser, "parse", "(raw)"),
    (parser.JsonParser, "format_instructions", "()"),
    (lambda: parser.JsonSchemaParser({}), "parse", "(raw)"),
    (parser.StreamingPartialJsonParser, "feed", "(chunk)"),
    (parser.StreamingPartialJsonParser, "finish", "()"),
])
def test_method_signatures(make, meth, sig):
    assert str(inspect.signature(getattr(make(), meth))) == sig


@pytest.mark.parametrize("cls,text", [
    (parser.JsonParser, "Respond with a single valid JSON value."),
    (parser.CommaListParser, "Reply with a comma-separated list of values."),
    (parser.XmlParser, "Wrap each field in matching XML tags, e.g. <name>Alice</name>."),
    (parser.YamlParser, "Reply with one key: value pair per line."),
])
def test_format_instructions(cls, text):
    assert cls().format_instructions() == text


JSON_OK = [
    (f"{FENCE}json\n{{\"a\": 1}}\n{FENCE}", {"a": 1}),
    (f"\r\n  {FENCE}json\r\n{{\"a\": 1}}\r\n{FENCE}\r\n ", {"a": 1}),
    (f"\n\n  {FENCE}json\n{{\"a\": 1}}\n  {FENCE}  \n\n", {"a": 1}),
    (f"{FENCE}\n[1, 2]", [1, 2]),
    ("  42  ", 42),
    ("\u00a0\u3000[true]\u2029", [True]),
    ('{"b": 1, "a": {"d": 2, "c": 3}}', {"a": {"c": 3, "d": 2}, "b": 1}),
    ("[" * 127 + "]" * 127, json.loads("[" * 127 + "]" * 127)),
    ("18446744073709551615", 18446744073709551615),
    ("18446744073709551616", 1.8446744073709552e19),
    ("-9223372036854775809", -9.223372036854776e18),
]


@pytest.mark.parametrize("text,value", JSON_OK)
def test_json_parser_reads(parse, text, value):
    result = parse(parser.JsonParser(), text)
    assert result == value and type(result) is type(value)
    if isinstance(result, dict):
        assert list(result) == sorted(result)


JSON_BAD = [
    (f"{FENCE}{{\"a\": 1}}{FENCE}", "EOF while parsing a value at line 1 column 0"),
    (f"{FENCE}\n{{\"a\": 1}}{FENCE}", "trailing characters at line 1 column 9"),
    (f"Here it is:\n{FENCE}json\n{{\"a\": 1}}\n{FENCE}", "expected value at line 1 column 1"),
    ('{"a": 1} word', "trailing characters at line 1 column 10"),
    ("", "EOF while parsing a value at line 1 column 0"),
    ("x", "expected value at line 1 column 1"),
    ("[" * 128 + "]" * 128, "recursion limit exceeded at line 1 column 128"),
]


@pytest.mark.parametrize("text,message", JSON_BAD)
def test_json_parser_refuses(parse_error, text, message):
    assert parse_error(parser.JsonParser(), text) == "tool invocation failed: json parse: " + message


# JSONTestSuite-style corpus: y_ must read, n_ must be refused, by both this
# parser and Python's json module.
Y_CASES = {
    "y_empty_array": "[]", "y_empty_object": "{}", "y_nested": '[{"a": [1, {"b": null}]}]',
    "y_string_escapes": r'"\"\\\/\b\f\n\r\t"', "y_unicode_escape": r'"\u00e9\ud83d\ude00"',
    "y_utf8": '"h\u00e9llo \u2603"', "y_number_exp": "[1e3, 1E-2, -0.5, 2.5e+10]",
    "y_zero": "0", "y_neg_int": "-12", "y_false": "false", "y_null": "null",
    "y_duplicate_key_last_wins": '{"a": 1, "a": 2}', "y_ws_around": " \t\n\r[1]\r\n\t ",
    "y_max_u64": "18446744073709551615", "y_min_i64": "-9223372036854775808",
    "y_del_in_string": '"\x7f"', "y_slash": '"/"',
}
N_CASES = {
    "n_trailing_comma_array": "[1,]", "n_trailing_comma_object": '{"a": 1,}',
    "n_single_quote": "['a']", "n_leading_zero": "01", "n_plus": "+1", "n_dot_start": ".5",
    "n_dot_end": "1.", "n_exp_empty": "1e", "n_hex": "0x10", "n_unquoted_key": "{a: 1}",
    "n_missing_colon": '{"a" 1}', "n_comment": "[1] // c", "n_control_in_string": '"a\x01b"',
    "n_bad_escape": r'"\x"', "n_short_unicode": r'"\u12"', "n_unclosed_array": "[1",
    "n_unclosed_string": '"abc', "n_two_values": "1 2", "n_true_caps": "True",
    "n_tru": "tru", "n_empty": "", "n_comma_only": ",", "n_colon_array": "[1:2]",
    "n_object_missing_value": '{"a":}', "n_minus_only": "-", "n_array_extra_close": "[1]]",
}


@pytest.mark.parametrize("name", sorted(Y_CASES))
def test_json_agrees_with_python_on_valid(parse, name):
    text = Y_CASES[name]
    assert parse(parser.JsonParser(), text) == json.loads(text)


@pytest.mark.parametrize("name", sorted(N_CASES))
def test_json_agrees_with_python_on_invalid(parse_error, name):
    text = N_CASES[name]
    with pytest.raises(ValueError):
        json.loads(text)
    assert parse_error(parser.JsonParser(), text).startswith("tool invocation failed: json parse: ")


# Where this parser differs from Python's json on purpose, with its answer.
DIFFERENCES = [
    ("NaN", None, "expected value at line 1 column 1"),
    ("[Infinity]", None, "expected value at line 1 column 2"),
    ("-Infinity", None, "invalid number at line 1 column 2"),
    ("1e400", None, "number out of range at line 1 column 5"),
    ("[" * 128 + "]" * 128, None, "recursion limit exceeded at line 1 column 128"),
    ("18446744073709551616", 1.8446744073709552e19, None),   # beyond 64 bits: a float
    (r'"\ud800"', None, "unexpected end of hex escape at line 1 column 8"),
    ("\u00a0[1]\u3000", [1], None),                          # Unicode white space trimmed
    (f"{FENCE}\n[1]\n{FENCE}", [1], None),                   # code fence removed
]


@pytest.mark.parametrize("text,value,message", DIFFERENCES)
def test_json_differences_from_python(parse, parse_error, text, value, message):
    if message is None:
        result = parse(parser.JsonParser(), text)
        assert result == value and type(result) is type(value)
    else:
        assert parse_error(parser.JsonParser(), text) == "tool invocation failed: json parse: " + message


def test_parse_needs_a_str_and_a_running_loop():
    p = parser.JsonParser()
    with pytest.raises(TypeError, match="'raw'"):
        p.parse(b"1")
    with pytest.raises(RuntimeError):
        p.parse("1")


async def test_concurrent_parses_and_dropped_parser():
    p = parser.XmlParser()
    first, second = p.parse("<a>1</a>"), p.parse("<b>2</b>")
    del p
    gc.collect()
    assert await asyncio.gather(first, second) == [{"a": "1"}, {"b": "2"}]


async def test_failed_parse_leaves_parser_usable():
    p = parser.JsonParser()
    with pytest.raises(errors.AgentError):
        await p.parse("[")
    assert await p.parse("[1]") == [1]


SCHEMA_CASES = [
    ({"type": "object", "required": ["a", "b"]}, '{"a": 1, "b": 2}', None),
    ({"type": "object", "required": ["a", "b"]}, '{"a": 1}', "missing required field 'b'"),
    ({"type": "object", "required": ["a", "b"]}, "[1]", "expected object"),
    ({"type": "object", "required": [1]}, '{"": 0}', None),
    ({"type": "object", "required": [1]}, '{"a": 1}', "missing required field ''"),
    ({"type": "integer"}, "-5", None),
    ({"type": "integer"}, str(2**63 - 1), None),
    ({"type": "integer"}, str(2**63), "expected integer"),
    ({"type": "integer"}, "2.0", "expected integer"),
    ({"type": "integer"}, "1e3", "expected integer"),
    ({"type": "integer"}, '"2"', "expected integer"),
    ({"type": "string"}, "1", "expected string"),
    ({"type": "array"}, "{}", "expected array"),
    ({"type": "number"}, '"x"', None),
    ({"required": ["a"]}, "{}", None),
    ("just text", "[1]", None),
    ({"type": "object", "properties": {"a": {"type": "string"}}}, '{"a": 1}', None),
]


@pytest.mark.parametrize("schema,text,message", SCHEMA_CASES)
def test_schema_parser(parse, parse_error, schema, text, message):
    p = parser.JsonSchemaParser(schema)
    if message is None:
        assert parse(p, text) == json.loads(text)
    else:
        assert parse_error(p, text) == "tool invocation failed: " + message


@pytest.mark.parametrize("schema", [{"type": "string"}, {"type": "object", "required": ["a"]}, 5])
def test_schema_parser_reports_json_errors_first(parse_error, schema):
    message = parse_error(parser.JsonSchemaParser(schema), "nope")
    assert message.startswith("tool invocation failed: json parse: ")


def test_schema_parser_constructor_conversion():
    with pytest.raises(TypeError):
        parser.JsonSchemaParser(object())
    with pytest.raises(ValueError):
        loop = []
        loop.append(loop)
        parser.JsonSchemaParser(loop)
    with pytest.raises(RuntimeError, match="at line 1 column"):
        parser.JsonSchemaParser(float("nan"))
    with pytest.raises(TypeError):
        parser.JsonSchemaParser()


SCHEMAS = [
    {"type": "object"},
    {"type": "object", "required": ["a", "b"], "properties": {"b": {"type": "integer"}, "a": {}}},
    {"items": [], "enum": [1, "x", None, True, {"z": [[]]}], "title": "caf\u00e9 \u2603 \"q\" \\ \n\t\x01"},
    [], {}, "just text", 12, None,
]


@pytest.mark.parametrize("schema", SCHEMAS)
def test_schema_format_instructions_match_python_dumps(schema):
    text = parser.JsonSchemaParser(schema).format_instructions()
    pretty = json.dumps(schema, indent=2, sort_keys=True, ensure_ascii=False)
    assert text == f"Respond with JSON matching this schema:\n{FENCE}\n{pretty}\n{FENCE}"


def test_schema_format_instructions_for_type_object_has_six_lines():
    lines = parser.JsonSchemaParser({"type": "object"}).format_instructions().split("\n")
    assert lines == ["Respond with JSON matching this schema:", FENCE, "{", '  "type": "object"', "}",
                     FENCE]


# Agreement with the jsonschema package on the keywords tested here: "type"
# (string, integer, array, object) and "required" under "type": "object".
AGREEMENT_VALUES = ['"s"', "1", "-7", "[1]", "{}", '{"a": 1}', '{"a": 1, "b": null}', "null", "true"]
AGREEMENT_SCHEMAS = [{"type": "string"}, {"type": "integer"}, {"type": "array"}, {"type": "object"},
                     {"type": "object", "required": ["a"]}, {"type": "object", "required": ["a", "b"]}]


@pytest.mark.parametrize("schema", AGREEMENT_SCHEMAS, ids=json.dumps)
@pytest.mark.parametrize("text", AGREEMENT_VALUES)
def test_schema_agrees_with_jsonschema(parse, schema, text):
    jsonschema = pytest.importorskip("jsonschema")
    expected = jsonschema.Draft202012Validator(schema).is_valid(json.loads(text))
    try:
        parse(parser.JsonSchemaParser(schema), text)
        passed = True
    except errors.AgentError:
        passed = False
    assert passed == expected


# Where the rules differ from jsonschema on purpose, with this parser's answer.
SCHEMA_DIFFERENCES = [
    ({"type": "integer"}, "2.0", False),          # a fraction is never an integer here
    ({"type": "integer"}, str(2**63), False),     # beyond signed 64 bits
    ({"type": "integer"}, str(2**70), False),     # read as a float
    ({"required": ["a"]}, "{}", True),            # "required" only with "type": "object"
    ({"type": "number"}, '"x"', True),            # other types are not tested
    ({"type": "object", "properties": {"a": {"type": "string"}}}, '{"a": 1}', True),  # top level only
]


@pytest.mark.parametrize("schema,text,ours", SCHEMA_DIFFERENCES)
def test_schema_differences_from_jsonschema(parse, schema, text, ours):
    jsonschema = pytest.importorskip("jsonschema")
    assert jsonschema.Draft202012Validator(schema).is_valid(json.loads(text)) != ours
    try:
        parse(parser.JsonSchemaParser(schema), text)
        passed = True
    except errors.AgentError:
        passed = False
    assert passed == ours


XML_CASES = [
    ("<name>Alice</name><age> 30 </age>", {"age": "30", "name": "Alice"}),
    ("<a>1</a><a>2</a>", {"a": "2"}),
    ("<a><b>x</b></a>", {"a": "<b>x</b>"}),
    ("<a><a>x</a></a>", {"a": "<a>x"}),
    ("<>x</>", {"": "x"}),
    ("<a>\n   first\n  second  \n</a>", {"a": "first\n  second"}),
    ("<a>1</a> and 2 < 3", {"a": "1"}),
    ("<n>&lt;1&gt;</n>", {"n": "&lt;1&gt;"}),
    ("<a>x</b><b>y</b>", {"b": "y"}),
]


@pytest.mark.parametrize("text,value", XML_CASES)
def test_xml_parser(parse, text, value):
    assert parse(parser.XmlParser(), text) == value


@pytest.mark.parametrize("text", ['<a href="x">1</a>', "<br/>", "x < y <a>1</a>", "no tags", ""])
def test_xml_parser_no_tags(parse_error, text):
    assert parse_error(parser.XmlParser(), text) == "tool invocation failed: xml parse: no tags found"


YAML_CASES = [
    ("name: Bob\ntime: 10:30\n# note\n: lost\nbare line\nempty:",
     {"empty": "", "name": "Bob", "time": "10:30"}),
    ("a: 1\na: 2", {"a": "2"}),
    ("parent:\n  child: x", {"child": "x", "parent": ""}),
    ("q: 'quoted'\r\nn: 3\r\n", {"n": "3", "q": "'quoted'"}),
]


@pytest.mark.parametrize("text,value", YAML_CASES)
def test_yaml_parser(parse, text, value):
    assert parse(parser.YamlParser(), text) == value


@pytest.mark.parametrize("text", ["- a\n- b", ""])
def test_yaml_parser_no_pairs(parse_error, text):
    assert parse_error(parser.YamlParser(), text) == "tool invocation failed: yaml parse: no key/value pairs"


COMMA_CASES = [
    (" a, b ,,c, ", ["a", "b", "c"]),
    ("", []),
    (" , ,", []),
    ("a\nb, c", ["a\nb", "c"]),
    ('"x, y", z', ['"x', 'y"', "z"]),
    (f"{FENCE}\na, b\n{FENCE}", [f"{FENCE}\na", f"b\n{FENCE}"]),
]


@pytest.mark.parametrize("text,value", COMMA_CASES)
def test_comma_list_parser(parse, text, value):
    assert parse(parser.CommaListParser(), text) == value
