"""Output parsers next to the usual pure-Python ways of doing the same work,
measured in the same run (medians of alternating rounds).

- Partial JSON while a tool's arguments stream in: StreamingPartialJsonParser.feed
  per piece, next to pydantic_core.from_json(buffer, allow_partial=True) on each
  growing prefix. Their outputs differ in detail; the cost is what is compared.
- XmlParser on a megabyte of unclosed tags, next to a pure-Python parser that
  follows the same rules with the same closing-tag index.
- ToolCallParser.feed per OpenAI delta, next to a pure-Python accumulator; the
  share of it spent converting each delta to JSON (json.dumps, which the
  conversion of every Python argument calls) is printed beside it.

Prints one line per figure, last: <figure>: ours=<v> baseline=<v> ratio=<ours/baseline>
"""

import asyncio
import json
import statistics
import sys
import time

from velto_agents._native import parser, tool

try:
    import pydantic_core
except ImportError:  # listed in scripts/requirements-dev.txt
    sys.exit("bench_parsers needs pydantic-core (pip install -r scripts/requirements-dev.txt)")

KB = 1024
MB = 1024 * KB


def object_document(size):
    """Tool arguments as an object of many small members, cut to `size` bytes."""
    members, i, total = {}, 0, 0
    while total < size:
        key = f"field_{i:06d}"
        members[key] = f"value {i} caf\u00e9" if i % 3 else (i if i % 2 else i * 0.5)
        total += len(key) + 24
        i += 1
    return json.dumps(members)[:size]


def string_document(size):
    """Tool arguments as one long string value (file content), cut to `size` bytes."""
    body = 'line of text with "quotes", \\ backslashes, {braces} and [brackets]\n' * (size // 60 + 1)
    return json.dumps({"path": "notes.txt", "content": body})[:size]


def pieces(doc, n):
    return [doc[i:i + n] for i in range(0, len(doc), n)]


def run_ours(chunks, per_feed=None):
    p = parser.StreamingPartialJsonParser()
    feed = p.feed
    start = time.perf_counter()
    if per_feed is None:
        for c in chunks:
            feed(c)
    else:
        clock = time.perf_counter_ns
        for c in chunks:
            t = clock()
            feed(c)
            per_feed.append(clock() - t)
    return time.perf_counter() - start


def run_pydantic(chunks):
    from_json = pydantic_core.from_json
    start = time.perf_counter()
    buf = ""
    for c in chunks:
        buf += c
        try:
            from_json(buf, allow_partial=True)
        except ValueError:
            pass
    return time.perf_counter() - start


def alternate(rounds, ours, baseline):
    a, b = [], []
    for _ in range(rounds):
        a.append(ours())
        b.append(baseline())
    return statistics.median(a), statistics.median(b)


def figure(name, ours, baseline):
    print(f"{name}: ours={ours * 1e3:.4f}ms baseline={baseline * 1e3:.4f}ms ratio={ours / baseline:.4f}")


# ---- XML --------------------------------------------------------------------

def xml_python(text):
    """The same rules as XmlParser, in Python, with closing tags indexed first."""
    closings = {}
    i = text.find("</")
    while i != -1:
        gt = text.find(">", i + 2)
        if gt == -1:
            break
        closings.setdefault(text[i + 2:gt], []).append(i)
        i = text.find("</", i + 1)
    import bisect
    out, pos = {}, 0
    while True:
        lt = text.find("<", pos)
        if lt == -1:
            break
        gt = text.find(">", lt + 1)
        if gt == -1:
            break
        tag = text[lt + 1:gt]
        if tag.startswith("/"):
            pos = gt + 1
            continue
        at = closings.get(tag, [])
        k = bisect.bisect_left(at, gt + 1)
        if k == len(at):
            pos = gt + 1
            continue
        out[tag] = text[gt + 1:at[k]].strip()
        pos = at[k] + len(tag) + 3
    if not out:
        raise ValueError("xml parse: no tags found")
    return out


def xml_ours(text):
    async def main():
        try:
            await parser.XmlParser().parse(text)
        except Exception:
            pass
    start = time.perf_counter()
    asyncio.run(main())
    return time.perf_counter() - start


def xml_baseline(text):
    start = time.perf_counter()
    try:
        xml_python(text)
    except ValueError:
        pass
    return time.perf_counter() - start


# ---- tool calls -------------------------------------------------------------

def tool_call_deltas(calls=3, size=2048, piece=8):
    """OpenAI deltas of `calls` interleaved calls whose arguments arrive in pieces."""
    deltas = []
    args = [json.dumps({"query": "x" * size, "call": i}) for i in range(calls)]
    for i in range(calls):
        deltas.append({"tool_calls": [{"index": i, "id": f"call_{i}", "type": "function",
                                       "function": {"name": "search", "arguments": ""}}]})
    for at in range(0, max(len(a) for a in args), piece):
        for i, a in enumerate(args):
            if at < len(a):
                deltas.append({"tool_calls": [{"index": i, "function": {"arguments": a[at:at + piece]}}]})
    return deltas


def python_accumulator(deltas):
    start = time.perf_counter()
    entries = {}
    for delta in deltas:
        calls = delta.get("tool_calls") if isinstance(delta, dict) else None
        if not isinstance(calls, list):
            raise ValueError("openai: missing tool_calls")
        for e in calls:
            index = e.get("index") if isinstance(e, dict) else None
            if not isinstance(index, int) or isinstance(index, bool) or index < 0:
                raise ValueError("openai: tool_call missing index")
            entry = entries.setdefault(index & 0xFFFFFFFF, ["", [], []])
            if isinstance(e.get("id"), str):
                entry[0] = e["id"]
            function = e.get("function")
            if isinstance(function, dict):
                if isinstance(function.get("name"), str):
                    entry[1].append(function["name"])
                if isinstance(function.get("arguments"), str):
                    entry[2].append(function["arguments"])
    result = [(entries[k][0], "".join(entries[k][1]), "".join(entries[k][2])) for k in sorted(entries)]
    return time.perf_counter() - start, result


def tool_calls_ours(deltas):
    start = time.perf_counter()
    p = tool.ToolCallParser(tool.Provider.openai())
    feed = p.feed
    for d in deltas:
        feed(d)
    p.finish()
    return time.perf_counter() - start


def dumps_only(deltas):
    start = time.perf_counter()
    dumps = json.dumps
    for d in deltas:
        dumps(d)
    return time.perf_counter() - start


def main():
    results = []
    cases = [
        ("partial_json_1kb_object", object_document(KB), 8, 7),
        ("partial_json_1kb_long_string", string_document(KB), 8, 7),
        ("partial_json_100kb_object", object_document(100 * KB), 8, 1),
        ("partial_json_100kb_long_string", string_document(100 * KB), 8, 3),
        ("partial_json_1mb_object", object_document(MB), 256, 1),
        ("partial_json_1mb_long_string", string_document(MB), 256, 5),
    ]
    for name, doc, size, rounds in cases:
        chunks = pieces(doc, size)
        ours, base = alternate(rounds, lambda: run_ours(chunks), lambda: run_pydantic(chunks))
        results.append((name, ours, base))
        print(f"# {name}: {len(doc)} bytes in {len(chunks)} pieces of {size}, {rounds} round(s)",
              flush=True)
        if name == "partial_json_1mb_long_string":
            per_feed = []
            run_ours(chunks, per_feed)
            tenth = len(per_feed) // 10
            early = statistics.median(per_feed[:tenth])
            late = statistics.median(per_feed[-tenth:])
            print(f"# {name}: median feed {early / 1e3:.2f} us in the first tenth, "
                  f"{late / 1e3:.2f} us in the last tenth (flat when close)")

    same = "".join("<a>x" for _ in range(MB // 4))
    many = "".join(f"<t{i}>" for i in range(MB // 8))[:MB]
    for name, text in [("xml_1mb_unclosed_same_name", same), ("xml_1mb_unclosed_many_names", many)]:
        ours, base = alternate(5, lambda: xml_ours(text), lambda: xml_baseline(text))
        print(f"# {name}: {ours * 1e3:.1f} ms for {len(text)} bytes (target under 100 ms)")
        results.append((name, ours, base))

    deltas = tool_call_deltas()
    ours, base = alternate(7, lambda: tool_calls_ours(deltas), lambda: python_accumulator(deltas)[0])
    conversion = statistics.median(dumps_only(deltas) for _ in range(7))
    n = len(deltas)
    print(f"# tool_call_feed_per_delta: {n} deltas; per delta ours {ours / n * 1e6:.2f} us, "
          f"pure Python {base / n * 1e6:.2f} us; json.dumps of the delta alone {conversion / n * 1e6:.2f} us "
          f"({conversion / ours * 100:.0f}% of ours)")
    results.append(("tool_call_feed_per_delta", ours / n, base / n))
    for name, ours, base in results:
        figure(name, ours, base)


if __name__ == "__main__":
    main()
