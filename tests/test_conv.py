import json
import random
import sys

import pytest
import semver

from velto_agents._native import core


def payload_roundtrip(value):
    # The public path through py_to_json and json_to_py.
    return core.MemoryItem("i", core.MemoryKind.working(), core.MemoryNamespace.org("o"),
                           value, 0).payload


def test_keys_come_back_sorted():
    out = payload_roundtrip({"b": 1, "a": {"d": 1, "c": 2}})
    assert list(out) == ["a", "b"] and list(out["a"]) == ["c", "d"]


@pytest.mark.parametrize("value,expected,typ", [
    (2**64, float(2**64), float), (2**64 - 1, 2**64 - 1, int), (-2**63, -2**63, int),
    (-2**63 - 1, float(-2**63 - 1), float), (1.0, 1.0, float), (-0.0, -0.0, float),
    (1e300, 1e300, float), (5e-324, 5e-324, float), ({1: "x"}, {"1": "x"}, dict),
    ((1, 2), [1, 2], list), ("é\u2028\x00", "é\u2028\x00", str), (None, None, type(None)),
])
def test_numbers_and_values(value, expected, typ):
    out = payload_roundtrip(value)
    assert out == expected and type(out) is typ


def test_roundtrip_random_documents(testext):
    rng = random.Random(7)

    def gen(depth=0):
        r = rng.random()
        if depth > 4 or r < 0.4:
            return rng.choice([None, True, False, rng.randint(-2**70, 2**70),
                               rng.uniform(-1e6, 1e6), "".join(rng.choice("ab\"\\\n\té🙂")
                                                               for _ in range(rng.randrange(6)))])
        if r < 0.7:
            return [gen(depth + 1) for _ in range(rng.randrange(4))]
        return {str(rng.randrange(100)): gen(depth + 1) for _ in range(rng.randrange(4))}

    for _ in range(300):
        doc = gen()
        expected = json.loads(json.dumps(doc))
        got = testext.json_roundtrip(doc)
        # Integers beyond 64 bits come back as floats; compare through JSON.
        assert json.dumps(got, sort_keys=True) == json.dumps(
            _ints_to_floats(expected), sort_keys=True)


def _ints_to_floats(v):
    if isinstance(v, bool) or v is None:
        return v
    if isinstance(v, int):
        return v if -2**63 <= v < 2**64 else float(v)
    if isinstance(v, list):
        return [_ints_to_floats(x) for x in v]
    if isinstance(v, dict):
        return {k: _ints_to_floats(x) for k, x in v.items()}
    return v


@pytest.mark.parametrize("value", [float("nan"), [float("inf")], {"a": -float("inf")}])
def test_non_finite_is_runtime_error(value):
    with pytest.raises(RuntimeError):
        payload_roundtrip(value)


def test_set_raises_dumps_type_error_unchanged():
    with pytest.raises(TypeError, match="not JSON serializable"):
        payload_roundtrip({1, 2})


def test_nesting_limit():
    def nested(n):
        v = []
        for _ in range(n - 1):
            v = [v]
        return v
    assert payload_roundtrip(nested(127)) == nested(127)
    with pytest.raises(RuntimeError, match="^recursion limit exceeded"):
        payload_roundtrip(nested(128))


@pytest.mark.parametrize("text,message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("[1,]", "trailing comma at line 1 column 4"),
    ("[1 2]", "expected `,` or `]` at line 1 column 4"),
    ("{\"a\":1} x", "trailing characters at line 1 column 9"),
    ("1e400", "number out of range at line 1 column 5"),
    ('"\\udc00"', "lone leading surrogate in hex escape at line 1 column 7"),
    ('"\\ud800"', "unexpected end of hex escape at line 1 column 8"),
    ("NaN", "expected value at line 1 column 1"),
])
def test_reader_messages(testext, text, message):
    with pytest.raises(RuntimeError) as info:
        testext.json_loads(text)
    assert str(info.value) == message


def test_reader_big_integers(testext):
    assert testext.json_loads("18446744073709551615") == 2**64 - 1
    assert testext.json_loads('{"a":1,"a":2}') == {"a": 2}


@pytest.mark.parametrize("text,parts", [
    ("1.2.3-alpha.1+build.07", (1, 2, 3, ["alpha", "1"], ["build", "07"])),
    ("0.0.0", (0, 0, 0, [], [])),
    ("18446744073709551615.0.1-0a", (2**64 - 1, 0, 1, ["0a"], [])),
])
def test_parse_version(testext, text, parts):
    got = testext.parse_version(text)
    assert got[:5] == parts and got[5] == text


@pytest.mark.parametrize("text,message", [
    ("", "empty string, expected a semver version"),
    ("01.2.3", "invalid leading zero in major version number"),
    ("1.2.3.4", "unexpected character '.' after patch version number"),
    ("1.2", "unexpected end of input while parsing minor version number"),
    ("v1.2.3", "unexpected character 'v' while parsing major version number"),
    ("1.2.3-", "empty identifier segment in pre-release identifier"),
    ("1.2.3-01", "invalid leading zero in pre-release identifier"),
    ("1.2.3+a..b", "empty identifier segment in build metadata"),
    (" 1.2.3", "unexpected character ' ' while parsing major version number"),
])
def test_parse_version_errors(testext, text, message):
    with pytest.raises(ValueError) as info:
        testext.parse_version(text)
    assert str(info.value) == message


def test_parse_version_overflow(testext):
    with pytest.raises(ValueError, match="major version number"):
        testext.parse_version("18446744073709551616.0.0")


def _random_version(rng):
    def number():
        return rng.choice([0, 1, 2, 9, 10, 11, 100])

    def ident():
        if rng.random() < 0.5:
            return str(number())
        return "".join(rng.choice("ab-Z9") for _ in range(rng.randint(1, 3)))
    v = f"{number()}.{number()}.{number()}"
    if rng.random() < 0.6:
        v += "-" + ".".join(ident() for _ in range(rng.randint(1, 3)))
    return v


def test_ordering_agrees_with_semver_library(testext):
    rng = random.Random(99)
    versions = [_random_version(rng) for _ in range(150)]
    for a in versions:
        for b in versions:
            assert testext.compare_versions(a, b) == semver.Version.parse(a).compare(b), (a, b)


@pytest.mark.parametrize("a,b,expected", [
    ("1.0.0", "1.0.0+a", -1), ("1.0.0+a", "1.0.0+b", -1), ("1.0.0+1", "1.0.0+a", -1),
    ("1.0.0+01", "1.0.0+1", 1), ("1.0.0+1", "1.0.0+01", -1), ("1.0.0+a", "1.0.0+a.b", -1),
    ("1.0.0+2", "1.0.0+10", -1), ("1.0.0-rc.1+z", "1.0.0", -1), ("1.0.0+x", "1.0.0+x", 0),
])
def test_build_metadata_ordering(testext, a, b, expected):
    assert testext.compare_versions(a, b) == expected
    assert testext.compare_versions(b, a) == -expected


def test_lone_surrogate_text_is_refused():
    # json.dumps writes it as a \u escape, which the reader refuses.
    with pytest.raises(RuntimeError, match="hex escape"):
        payload_roundtrip("\ud800")
    with pytest.raises(RuntimeError, match="^lone leading surrogate in hex escape"):
        payload_roundtrip(["\udc00"])


def test_dumps_errors_are_raised_unchanged():
    looped = []
    looped.append(looped)
    with pytest.raises(ValueError, match="Circular reference detected"):
        payload_roundtrip(looped)
    with pytest.raises(TypeError, match="keys must be str"):
        payload_roundtrip({(1, 2): 0})


def test_json_module_is_looked_up_on_every_call(monkeypatch):
    item = core.MemoryItem("i", core.MemoryKind.working(), core.MemoryNamespace.org("o"),
                           {"a": 1}, 0)

    class FakeJson:
        @staticmethod
        def loads(text):
            return ("loaded", text)

        @staticmethod
        def dumps(obj):
            return json.dumps(obj)

    monkeypatch.setitem(sys.modules, "json", FakeJson)
    assert item.payload == ("loaded", '{"a":1}')

    def failing_loads(text):
        raise KeyError("from loads")
    monkeypatch.setattr(FakeJson, "loads", staticmethod(failing_loads))
    with pytest.raises(KeyError, match="from loads"):
        item.payload

    monkeypatch.setattr(FakeJson, "dumps", staticmethod(lambda obj: b"1"))
    with pytest.raises(TypeError):
        payload_roundtrip(1)
    monkeypatch.undo()
    assert item.payload == {"a": 1}
