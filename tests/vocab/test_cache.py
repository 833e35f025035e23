import asyncio
import inspect

import pytest

from velto_agents._native import cache, core, errors

from .conftest import check_final_class, check_read_only

TOKENS = "TokenUsage { input_tokens: %d, output_tokens: %d, reasoning_tokens: %d, cached_tokens: %d }"


def test_submodule_contents_and_classes():
    assert cache.__all__ == ["CacheKey", "CachedTurn", "InMemoryLlmCache"]
    check_final_class(cache.CacheKey, "cache", "(model, messages_hash, sampling_hash)")
    check_final_class(cache.CachedTurn, "cache", "(text, usage=None, finish_reason=None)")
    check_final_class(cache.InMemoryLlmCache, "cache", "()")
    c = cache.InMemoryLlmCache()
    assert str(inspect.signature(c.get)) == "(key)"
    assert str(inspect.signature(c.put)) == "(key, value)"
    assert c.get.__doc__ == "Async cache lookup. Returns `None` on miss, the cached turn on\nhit."
    assert c.put.__doc__ == "Async cache store. No return value."


def test_key_fields_repr_and_identity():
    k = cache.CacheKey(model='gpt "4"\t', messages_hash=2**64 - 1, sampling_hash=0)
    assert (k.model, k.messages_hash, k.sampling_hash) == ('gpt "4"\t', 2**64 - 1, 0)
    assert repr(k) == 'CacheKey(model="gpt \\"4\\"\\t", messages_hash=18446744073709551615, sampling_hash=0)'
    check_read_only(k, "model", "messages_hash", "sampling_hash")
    assert cache.CacheKey("m", 1, 2) != cache.CacheKey("m", 1, 2)
    assert len({cache.CacheKey("m", 1, 2), cache.CacheKey("m", 1, 2)}) == 2


@pytest.mark.parametrize("args,exc,name", [
    (("m", -1, 0), OverflowError, None),
    (("m", 0, 2**64), OverflowError, None),
    ((b"m", 0, 0), TypeError, "model"),
    (("m", None, 0), TypeError, "messages_hash"),
    (("m", 0, 1.5), TypeError, "sampling_hash"),
])
def test_key_argument_errors(args, exc, name):
    with pytest.raises(exc) as info:
        cache.CacheKey(*args)
    if name:
        assert f"'{name}'" in str(info.value)


def test_turn_defaults_repr_and_usage_copies():
    t = cache.CachedTurn("a\nb")
    assert t.text == "a\nb"
    assert repr(t) == 'CachedTurn(text="a\\nb", usage=' + TOKENS % (0, 0, 0, 0) + ")"
    assert cache.CachedTurn("x", None, None).usage.input_tokens == 0
    usage = core.TokenUsage(1, 2, 3, 4)
    t = cache.CachedTurn("x", usage=usage, finish_reason=core.FinishReason("length"))
    u1, u2 = t.usage, t.usage
    assert u1 is not u2 and u1 is not usage
    assert (u1.input_tokens, u1.output_tokens, u1.reasoning_tokens, u1.cached_tokens) == (1, 2, 3, 4)
    assert repr(t) == 'CachedTurn(text="x", usage=' + TOKENS % (1, 2, 3, 4) + ")"
    assert not hasattr(t, "finish_reason")
    check_read_only(t, "text", "usage")


@pytest.mark.parametrize("kwargs,name", [
    ({"text": 1}, "text"),
    ({"text": "x", "usage": "u"}, "usage"),
    ({"text": "x", "usage": (1, 2, 3, 4)}, "usage"),
    ({"text": "x", "finish_reason": "stop"}, "finish_reason"),
])
def test_turn_argument_errors(kwargs, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        cache.CachedTurn(**kwargs)


@pytest.mark.parametrize("reason", ["stop", "length", "tool_calls", "content_filter", "error", None])
def test_turn_stores_the_finish_reason_it_was_given(testext, reason):
    given = None if reason is None else core.FinishReason(reason)
    assert testext.cached_turn_finish_reason(cache.CachedTurn("x", finish_reason=given)) == reason


async def test_miss_hit_on_equal_key_and_fresh_copies():
    c = cache.InMemoryLlmCache()
    assert await c.get(cache.CacheKey("gpt", 1, 2)) is None
    usage = core.TokenUsage(5, 6, 7, 8)
    assert await c.put(cache.CacheKey("gpt", 1, 2), cache.CachedTurn("hello", usage)) is None
    hit1 = await c.get(cache.CacheKey("gpt", 1, 2))
    hit2 = await c.get(cache.CacheKey("gpt", 1, 2))
    assert hit1 is not hit2
    for hit in (hit1, hit2):
        assert type(hit) is cache.CachedTurn and hit.text == "hello"
        assert hit.usage.cached_tokens == 8 and hit.usage.input_tokens == 5
    assert repr(c) == "InMemoryLlmCache(...)"


@pytest.mark.parametrize("other", [("GPT", 1, 2), ("gpt ", 1, 2), ("gpt", 0, 2), ("gpt", 1, 3)])
async def test_every_key_field_counts(other):
    c = cache.InMemoryLlmCache()
    await c.put(cache.CacheKey("gpt", 1, 2), cache.CachedTurn("x"))
    assert await c.get(cache.CacheKey(*other)) is None


async def test_put_on_present_key_replaces_the_turn(testext):
    c = cache.InMemoryLlmCache()
    await c.put(cache.CacheKey("m", 1, 1), cache.CachedTurn("first", finish_reason=core.FinishReason("stop")))
    await c.put(cache.CacheKey("m", 1, 1), cache.CachedTurn("second", core.TokenUsage(9)))
    hit = await c.get(cache.CacheKey("m", 1, 1))
    assert hit.text == "second" and hit.usage.input_tokens == 9
    assert testext.cached_turn_finish_reason(hit) is None


async def test_cache_is_shared_by_concurrent_awaitables():
    c = cache.InMemoryLlmCache()
    keys = [cache.CacheKey("m", i, 0) for i in range(50)]
    await asyncio.gather(*(c.put(k, cache.CachedTurn(str(k.messages_hash))) for k in keys))
    hits = await asyncio.gather(*(c.get(cache.CacheKey("m", i, 0)) for i in range(50)))
    assert [h.text for h in hits] == [str(i) for i in range(50)]


async def test_argument_errors_are_raised_before_any_awaitable():
    c = cache.InMemoryLlmCache()
    key = cache.CacheKey("m", 1, 1)
    with pytest.raises(TypeError, match="'key'"):
        c.get(("m", 1, 1))
    with pytest.raises(TypeError, match="'value'"):
        c.put(key, {"text": "x"})
    with pytest.raises(TypeError, match="'key'"):
        c.put("m", {"text": "x"})
    assert await c.get(key) is None
    with pytest.raises(TypeError):
        cache.InMemoryLlmCache(1)


def test_get_and_put_need_a_running_loop():
    c = cache.InMemoryLlmCache()
    with pytest.raises(RuntimeError):
        c.get(cache.CacheKey("m", 1, 1))
    with pytest.raises(RuntimeError):
        c.put(cache.CacheKey("m", 1, 1), cache.CachedTurn("x"))
    assert not issubclass(errors.CacheError, RuntimeError)
