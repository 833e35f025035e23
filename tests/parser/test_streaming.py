import json

import pytest

from velto_agents._native import errors, parser

NO_CONTENT = "tool invocation failed: streaming json: no parseable content"

ROWS = [
    (["", "   "], [None, None]),
    (['{"a": 1', ', "b":', "2}"], [{"a": 1}, None, {"a": 1, "b": 2}]),
    (['{"a": "hel', 'lo"'], [None, {"a": "hello"}]),
    (['{"a": "x}'], [None]),
    (["[1, 2", ","], [[1, 2], None]),
    (['[{"a": 1'], [[{"a": 1}]]),
    (["{"], [{}]),
    (["["], [[]]),
    (["{", "["], [{}, None]),
    (["[12", "3]"], [[12], [123]]),
    (['{"a": [1, 2'], [None]),
    (['{"a": {"b": 1'], [{"a": {"b": 1}}]),
    (["[[1, 2], [3"], [[[1, 2], [3]]]),
    (['{"a": 1} word'], [{"a": 1}]),
    (['{"a": 1} {"b":'], [{"a": 1}]),
    (['{"a": 1} {"b": 2}'], [None]),
    (["4", "2"], [4, 42]),
    (["tru", "e"], [None, True]),
    (['] {"a": 1}'], [None]),
    (['{"a": "x\\\\"} word'], [{"a": "x\\"}]),
    (['{"z": 1, "a": 2'], [{"a": 2, "z": 1}]),
    # Trailing Unicode white space is trimmed until more text makes it inner.
    (["\u00a0[1", "\u3000", ", 2", "\u2028"], [[1], [1], None, None]),
    (["\u00a0[1", " \n", ", 2", "\u2028"], [[1], [1], [1, 2], [1, 2]]),
    (['{"n": -', "1", ".", "5", "e", "-", "2"], [None, {"n": -1}, None, {"n": -1.5}, None, None,
                                                {"n": -0.015}]),
]


@pytest.mark.parametrize("chunks,results", ROWS)
def test_feed_rows(chunks, results):
    p = parser.StreamingPartialJsonParser()
    got = [p.feed(c) for c in chunks]
    assert got == results
    for value in got:
        if isinstance(value, dict):
            assert list(value) == sorted(value)


@pytest.mark.parametrize("chunks,result", [
    ([], None), (["[1, 2"], [1, 2]), (["[1,"], None), (["   "], None), (['{"a": 1} x'], {"a": 1}),
])
def test_finish(chunks, result):
    p = parser.StreamingPartialJsonParser()
    for c in chunks:
        p.feed(c)
    if result is None:
        with pytest.raises(errors.AgentError) as info:
            p.finish()
        assert type(info.value) is errors.AgentError and str(info.value) == NO_CONTENT
    else:
        assert p.finish() == result
    for call in (lambda: p.feed("x"), p.finish):
        with pytest.raises(ValueError, match="^parser already finished$"):
            call()


def test_feed_needs_a_str():
    p = parser.StreamingPartialJsonParser()
    with pytest.raises(TypeError, match="'chunk'"):
        p.feed(b"[1]")
    with pytest.raises(TypeError):
        p.feed()
    assert p.feed("[1]") == [1]


def test_unreadable_buffer_gives_none_after_a_value():
    p = parser.StreamingPartialJsonParser()
    assert p.feed("[1]") == [1]
    assert p.feed(" x") == [1]
    assert p.feed(" [2]") is None
    assert p.feed("]") is None


def test_conversion_failure_keeps_the_chunk_and_reentry_is_refused(monkeypatch):
    p = parser.StreamingPartialJsonParser()
    seen = []

    def loads(text):
        # A call back into the parser while it is busy is refused.
        with pytest.raises(RuntimeError, match="Already borrowed"):
            p.feed("x")
        seen.append(text)
        raise KeyError("boom")

    monkeypatch.setattr(json, "loads", loads)
    with pytest.raises(KeyError):
        p.feed("[1")
    monkeypatch.undo()
    assert seen == ["[1]"]
    assert p.feed(", 2]") == [1, 2]


def test_long_document_in_small_pieces_matches_json():
    doc = json.dumps({"items": [{"id": i, "name": f"n{i}\u00e9", "ok": i % 2 == 0} for i in range(50)],
                      "text": "a \\\"quoted\\\" {tricky} [text]"})
    p = parser.StreamingPartialJsonParser()
    for i in range(0, len(doc), 3):
        p.feed(doc[i:i + 3])
    assert p.finish() == json.loads(doc)
