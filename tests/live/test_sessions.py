"""Behaviour shared by the AssemblyAI and Deepgram live sessions: audio in
order, the end-of-audio message, refused pushes, the end of the event stream
on every path, and no leaks over many sessions."""

import asyncio
import json
import os

import pytest

from .conftest import KEY, assert_no_key, drain, open_session, wait_for

BACKENDS = {
    "assemblyai": {"end": '{"type":"Terminate"}', "path": "/v3/ws",
                   "event": '{"type":"Turn","turn_order":1,"turn_is_formatted":true,"end_of_turn":false,"transcript":"hi"}'},
    "deepgram": {"end": '{"type":"CloseStream"}', "path": "/v1/listen",
                 "event": '{"type":"Results","channel":{"alternatives":[{"transcript":"hi"}]},"start":0,"duration":1}'},
}

pytestmark = pytest.mark.parametrize("backend", list(BACKENDS))


async def started(testext, backend, fake, options=None, **settings):
    session = await open_session(testext, backend, fake.url(BACKENDS[backend]["path"]), options, **settings)
    return session, testext.live_events(session)


async def test_audio_arrives_in_order_and_the_end_message_once(testext, backend, live):
    session, events = await started(testext, backend, live)
    chunks = [bytes([i % 256]) * (1 + 997 * i) for i in range(40)] + [os.urandom(200_000)]
    for chunk in chunks:
        await testext.live_push(session, chunk)
        await testext.live_push(session, b"")  # sends nothing
    await testext.live_finish(session)
    await testext.live_finish(session)
    assert await drain(testext, events) == []
    await live.wait_ended()
    seen = live.seen[0]
    assert seen.audio == chunks
    assert seen.texts == [BACKENDS[backend]["end"]]
    assert seen.messages[-1] == ("text", BACKENDS[backend]["end"])
    assert seen.closed_by_client


@pytest.mark.parametrize("order, sends_end", [(("finish", "close"), True), (("close", "finish"), False)])
async def test_finish_and_close_orders(testext, backend, live, order, sends_end):
    session, events = await started(testext, backend, live)
    await testext.live_push(session, b"abc")
    for op in order:
        await getattr(testext, f"live_{op}")(session)
    await testext.live_close(session)  # repeated close succeeds
    assert await drain(testext, events) == []
    await live.wait_ended()
    assert live.seen[0].audio == [b"abc"]
    assert live.seen[0].texts == ([BACKENDS[backend]["end"]] if sends_end else [])


@pytest.mark.parametrize("op", ["finish", "close"])
async def test_push_after_finish_or_close_is_refused(testext, backend, live, op):
    session, events = await started(testext, backend, live)
    await getattr(testext, f"live_{op}")(session)
    with pytest.raises(RuntimeError) as err:
        await testext.live_push(session, b"late")
    assert str(err.value) == f"transport error: {backend}: stream closed"
    await drain(testext, events)
    await live.wait_ended()
    assert live.seen[0].audio == []


async def test_events_are_handed_out_once(testext, backend, live):
    live.initial = [BACKENDS[backend]["event"]]
    session, first = await started(testext, backend, live)
    second = testext.live_events(session)
    assert await drain(testext, second) == []
    await testext.live_finish(session)
    assert [item["kind"] for item in await drain(testext, first)] == ["partial"]


async def test_malformed_message_gives_an_error_and_reading_goes_on(testext, backend, live):
    live.initial = ["not json", '{"no_type":1}', BACKENDS[backend]["event"]]
    session, events = await started(testext, backend, live)
    await testext.live_finish(session)
    items = await drain(testext, events)
    assert [item["kind"] for item in items] == ["error", "error", "partial"]
    assert items[0]["error"].startswith("transport error: ws parse: ")
    assert "missing field `type`" in items[1]["error"]


async def test_dropped_connection_gives_an_error_then_the_end(testext, backend, live):
    live.drop_after_audio = True
    session, events = await started(testext, backend, live)
    await testext.live_push(session, b"first")
    items = await drain(testext, events)
    assert [item["kind"] for item in items] == ["error"]
    assert items[0]["error"].startswith("transport error: ws recv: ")
    # The writer has ended with the reader: pushes are refused now.
    with pytest.raises(RuntimeError, match=f"^transport error: {backend}: stream closed$"):
        await wait_push_refused(testext, session)
    await testext.live_finish(session)  # nobody takes the marker: still a success
    await testext.live_close(session)


async def wait_push_refused(testext, session):
    for _ in range(200):
        await testext.live_push(session, b"x")
        await asyncio.sleep(0.02)


async def test_service_close_ends_the_stream_while_the_caller_is_idle(testext, backend, live):
    live.initial = [BACKENDS[backend]["event"]]
    live.close_after_initial = True
    session, events = await started(testext, backend, live)
    assert [item["kind"] for item in await drain(testext, events)] == ["partial"]


async def test_unanswered_closing_handshake_is_given_up(testext, backend, mute_after_upgrade, short_handshakes):
    session, events = await started(testext, backend, mute_after_upgrade)
    await testext.live_push(session, b"abc")
    await testext.live_finish(session)
    items = await drain(testext, events, timeout=30)
    assert all(item["kind"] == "error" for item in items)
    await wait_for(lambda: testext.ws_counts() == (0, 0))


async def test_dropping_the_session_closes_without_the_end_message(testext, backend, live):
    session, events = await started(testext, backend, live)
    await testext.live_push(session, b"abc")
    testext.live_drop(session)
    assert await drain(testext, events) == []
    await live.wait_ended()
    assert live.seen[0].texts == [] and live.seen[0].audio == [b"abc"]
    assert live.seen[0].closed_by_client


async def test_unresolvable_key_connects_nothing(testext, backend, live):
    with pytest.raises(RuntimeError) as err:
        await testext.live_open(backend, {"ws_url": live.url(), "api_key": "env:VELTO_LIVE_UNSET_KEY"}, {})
    assert str(err.value) == "authentication failed"
    assert live.seen == []


async def test_key_with_line_feed_is_refused_before_connecting(testext, backend, live):
    with pytest.raises(RuntimeError) as err:
        await open_session(testext, backend, live.url(), api_key=f"{KEY}\nX-Injected: 1")
    assert str(err.value) == 'transport error: ws header value "Authorization": failed to parse header value'
    assert_no_key(err.value)
    assert live.seen == []


async def test_untrusted_service_is_refused(testext, backend):
    from .fakes import FakeLive

    other = await FakeLive(tls=True).start()
    try:
        with pytest.raises(RuntimeError) as err:
            await open_session(testext, backend, other.url(f"/x?token={KEY}"))
        assert "certificate verify failed" in str(err.value)
        assert "127.0.0.1" not in str(err.value)
    finally:
        await other.stop()


async def test_full_session_over_tls(testext, backend, live_tls):
    live_tls.initial = [BACKENDS[backend]["event"]]
    session, events = await started(testext, backend, live_tls)
    await testext.live_push(session, b"\x00\x01" * 1000)
    await testext.live_finish(session)
    assert [item["kind"] for item in await drain(testext, events)] == ["partial"]
    await live_tls.wait_ended()
    assert live_tls.seen[0].audio == [b"\x00\x01" * 1000]


def _resources():
    fds = len(os.listdir("/proc/self/fd"))
    threads = len(os.listdir("/proc/self/task"))
    with open("/proc/self/statm") as f:
        rss_pages = int(f.read().split()[1])
    return fds, threads, rss_pages * os.sysconf("SC_PAGE_SIZE")


async def test_many_sessions_leave_nothing_behind(testext, backend, live):
    live.on_audio = lambda data: [BACKENDS[backend]["event"]]

    async def cycle():
        session, events = await started(testext, backend, live)
        await testext.live_push(session, b"\x01" * 3200)
        await testext.live_finish(session)
        assert [item["kind"] for item in await drain(testext, events)] == ["partial"]

    for _ in range(30):  # warm-up: pools and caches reach their size
        await cycle()
    await wait_for(lambda: testext.ws_counts() == (0, 0))
    live.seen.clear()
    fds, threads, rss = _resources()
    for _ in range(200):
        await cycle()
    await wait_for(lambda: testext.ws_counts() == (0, 0))
    await wait_for(lambda: all(s.ended.is_set() for s in live.seen))
    fds_after, threads_after, rss_after = _resources()
    assert fds_after <= fds + 2
    assert threads_after <= threads
    assert rss_after - rss < 16 * 1024 * 1024, (rss, rss_after)


async def test_events_wait_for_a_slow_reader_and_lose_nothing(testext, backend, live):
    # Far more messages than the event queue holds, read only after a pause.
    template = BACKENDS[backend]["event"]
    live.initial = [template.replace('"hi"', f'"m{i}"') for i in range(300)]
    session, events = await started(testext, backend, live)
    await asyncio.sleep(0.3)
    await testext.live_finish(session)
    items = await drain(testext, events)
    assert [item["text"] for item in items] == [f"m{i}" for i in range(300)]


async def test_many_pushes_arrive_whole_and_in_order(testext, backend, live):
    session, events = await started(testext, backend, live)
    chunks = [i.to_bytes(2, "big") * 512 for i in range(400)]
    for chunk in chunks:
        await testext.live_push(session, chunk)
    await testext.live_finish(session)
    assert await drain(testext, events) == []
    await live.wait_ended()
    assert live.seen[0].audio == chunks


async def test_key_variable_is_read_at_every_connection(testext, backend, live, monkeypatch):
    name = "VELTO_LIVE_TEST_KEY"
    values = []
    for key in ("first-key", "second-key"):
        monkeypatch.setenv(name, key)
        session = await testext.live_open(backend, {"ws_url": live.url(), "api_key": f"env:{name}"}, {})
        testext.live_drop(session)
        await live.wait_ended()
        values.append(live.seen[-1].header("authorization"))
    prefix = "Token " if backend == "deepgram" else ""
    assert values == [prefix + "first-key", prefix + "second-key"]
