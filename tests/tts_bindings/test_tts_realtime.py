"""Realtime sessions of the `tts` submodule: the six methods of
`tts.RealtimeSession` and `tts.RealtimeEventIter` over the mock, a scripted
backend and an OpenAI Realtime backend whose base URL is a local fake."""

import asyncio
import gc
import json

import pytest

from velto_agents._native import tts

from realtime.fakes import FakeRealtime, b64, sorted_compact

KEY = "sk-tts-bindings-7f3a"


async def mock_session():
    return await tts.mock_tts().open_realtime()


async def scripted_session(testext, items=(), end=False):
    """A session whose operations each queue an outbound text naming them;
    its first event is a metadata event with the options received."""
    session = await testext.tts_scripted(list(items), end).open_realtime()
    it = session.events()
    assert (await next_event(it)).kind == "metadata"
    return session, it


async def next_event(it, timeout=10):
    return await asyncio.wait_for(it.__anext__(), timeout)


def text_of(event):
    return event.to_dict()["text"]


# ---- the mock's script through async for -----------------------------------------------


async def test_mock_script_through_async_for():
    session = await mock_session()
    assert await session.push_text("hi") is None
    assert await session.push_audio(b"\x01\x02") is None
    assert await session.commit_input() is None
    assert await session.interrupt() is None
    assert await session.close() is None
    events = [e async for e in session.events()]
    assert all(type(e) is tts.RealtimeEvent for e in events)
    assert [e.kind for e in events] == [
        "outbound_text", "audio_out", "done", "inbound_transcript", "user_speech_ended", "barge_in",
    ]
    assert events[0].to_dict() == {"kind": "outbound_text", "text": "hi", "is_final": True}
    audio = events[1].to_dict()["chunk"]
    assert (audio["seq"], audio["is_final"], len(audio["bytes"])) == (0, True, 4000 * 4)
    assert events[3].to_dict() == {"kind": "inbound_transcript", "text": "(mock transcript)", "is_final": False}


async def test_closed_mock_session_takes_calls_but_adds_no_event():
    session = await mock_session()
    await session.commit_input()
    await session.close()
    assert await session.close() is None
    assert await session.push_audio(b"x") is None
    assert await session.push_text("late") is None
    it = session.events()  # still a new iterator after close
    assert type(it) is tts.RealtimeEventIter
    assert [e.kind async for e in it] == ["user_speech_ended"]


async def test_ten_events_then_the_end(testext):
    session = await testext.tts_scripted([{"text": str(n)} for n in range(10)], True).open_realtime()
    events = [e async for e in session.events()]
    assert events[0].kind == "metadata"
    assert [text_of(e) for e in events[1:]] == [str(n) for n in range(10)]


async def test_end_repeats_stop_async_iteration(testext):
    session = await testext.tts_scripted([], True).open_realtime()
    it = session.events()
    assert it.__aiter__() is it
    assert (await it.__anext__()).kind == "metadata"
    for _ in range(3):
        with pytest.raises(StopAsyncIteration) as e:
            await it.__anext__()
        assert e.value.args == ("",)


async def test_error_item_ends_only_its_step(testext):
    session, it = await scripted_session(testext, [{"text": "a"}, {"error": "bad frame"}, {"text": "b"}])
    assert text_of(await next_event(it)) == "a"
    with pytest.raises(RuntimeError) as e:
        await next_event(it)
    assert str(e.value) == "transport error: bad frame"
    assert text_of(await next_event(it)) == "b"
    await session.close()


async def test_failed_operation_leaves_the_session_usable(testext):
    session, it = await scripted_session(testext)
    with pytest.raises(RuntimeError) as e:
        await session.interrupt()
    assert str(e.value) == "capability not supported by backend: interrupt"
    await session.push_text("after")
    assert text_of(await next_event(it)) == "text:after"
    await session.close()


# ---- events() taken twice ------------------------------------------------------------------


async def test_second_iterator_of_a_session_that_hands_its_stream_out_once(testext):
    session = await testext.tts_scripted([{"text": "only"}], True).open_realtime()
    first, second = session.events(), session.events()
    assert first is not second
    assert (await first.__anext__()).kind == "metadata"  # the first step takes the stream
    with pytest.raises(StopAsyncIteration):
        await second.__anext__()
    assert [text_of(e) async for e in first] == ["only"]


async def test_iterators_of_the_mock_read_its_one_queue():
    session = await mock_session()
    a, b = session.events(), session.events()
    for n in range(3):
        await session.push_text(str(n))
    await session.close()
    kinds = [(await it.__anext__()).kind for it in (a, b, a, b, a, b, a, b, a)]
    assert kinds == ["outbound_text", "audio_out", "done"] * 3
    for it in (a, b):
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()


# ---- call order and concurrency ------------------------------------------------------------


async def test_gather_keeps_call_order(testext):
    session, it = await scripted_session(testext)
    calls = []
    for n in range(60):
        if n % 3 == 0:
            calls.append((session.push_text(str(n)), f"text:{n}"))
        elif n % 3 == 1:
            calls.append((session.push_audio(b"x" * n), f"audio:{n}"))
        else:
            calls.append((session.commit_input(), "commit"))
    assert await asyncio.gather(*(c for c, _ in calls)) == [None] * 60
    got = [text_of(await next_event(it)) for _ in calls]
    assert got == [expected for _, expected in calls]
    await session.close()


async def test_pending_step_does_not_hold_up_the_session(testext):
    session, it = await scripted_session(testext)
    step = asyncio.ensure_future(it.__anext__())
    await asyncio.sleep(0.05)
    assert not step.done()
    await asyncio.wait_for(session.push_audio(b"abc"), 10)
    await asyncio.wait_for(session.push_text("wake"), 10)
    assert text_of(await asyncio.wait_for(step, 10)) == "audio:3"
    assert text_of(await next_event(it)) == "text:wake"
    await asyncio.wait_for(session.close(), 10)


async def test_waiting_tasks_get_consecutive_events_in_call_order(testext):
    session, it = await scripted_session(testext)
    steps = [asyncio.ensure_future(it.__anext__()) for _ in range(20)]
    await asyncio.sleep(0.02)
    for n in range(20):
        await session.push_text(str(n))
    events = await asyncio.wait_for(asyncio.gather(*steps), 10)
    assert [text_of(e) for e in events] == [f"text:{n}" for n in range(20)]
    await session.close()


async def test_close_ends_a_pending_step():
    session = await mock_session()
    it = session.events()
    step = asyncio.ensure_future(it.__anext__())
    await asyncio.sleep(0.05)
    await asyncio.wait_for(session.close(), 10)
    with pytest.raises(StopAsyncIteration):
        await asyncio.wait_for(step, 10)


async def test_buffered_events_come_in_completed_futures(testext):
    # Items already in the stream are handed out by the call itself, in
    # order: events, the error item, then the end, again and again.
    session = await testext.tts_scripted([{"text": "a"}, {"error": "bad frame"}, {"text": "b"}], True).open_realtime()
    it = session.events()
    steps = [it.__anext__() for _ in range(6)]
    assert all(step.done() for step in steps)
    assert steps[0].result().kind == "metadata"
    assert text_of(steps[1].result()) == "a"
    assert str(steps[2].exception()) == "transport error: bad frame"
    assert text_of(steps[3].result()) == "b"
    for step in steps[4:]:
        assert type(step.exception()) is StopAsyncIteration and step.exception().args == ("",)


async def test_buffered_event_never_overtakes_a_waiting_step(testext):
    # A step that waits keeps its place: a later call finds the events
    # buffered meanwhile but must leave the first one to the earlier step.
    session, it = await scripted_session(testext)
    for n in range(30):
        waiting = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0)
        await session.push_text(f"{n}a")
        await session.push_text(f"{n}b")
        later = it.__anext__()
        first, second = await asyncio.wait_for(asyncio.gather(waiting, later), 10)
        assert [text_of(first), text_of(second)] == [f"text:{n}a", f"text:{n}b"]
    await session.close()


async def test_event_given_back_by_a_cancelled_step_comes_first(testext):
    session, it = await scripted_session(testext)
    for n in range(30):
        step = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0.002)
        await session.push_text(f"{n}a")
        await session.push_text(f"{n}b")
        if step.cancel():
            await asyncio.sleep(0)  # the done-callback gives the event back
            got = [await next_event(it), await next_event(it)]
        else:
            got = [step.result(), await next_event(it)]
        assert [text_of(e) for e in got] == [f"text:{n}a", f"text:{n}b"]
    await session.close()


# ---- cancellation ---------------------------------------------------------------------------


async def test_cancelled_steps_take_no_event(testext):
    session, it = await scripted_session(testext)
    waiting = asyncio.ensure_future(it.__anext__())  # holds the iterator's line
    behind = asyncio.ensure_future(it.__anext__())  # waits for its turn
    await asyncio.sleep(0.05)
    behind.cancel()
    waiting.cancel()
    for step in (waiting, behind):
        with pytest.raises(asyncio.CancelledError):
            await step
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(it.__anext__(), 0.05)
    await session.push_text("a")
    await session.push_text("b")
    assert [text_of(await next_event(it)) for _ in range(2)] == ["text:a", "text:b"]
    await session.close()


async def test_step_cancelled_in_line_never_keeps_an_event(testext):
    # The cancellation reaches a waiting body through the runtime and may come
    # after the events; whichever way the race goes, no event is lost.
    for _ in range(40):
        session, it = await scripted_session(testext)
        steps = [asyncio.ensure_future(it.__anext__()) for _ in range(3)]
        await asyncio.sleep(0.002)
        steps[1].cancel()
        await session.push_text("1")
        await session.push_text("2")
        first, last = await asyncio.wait_for(asyncio.gather(steps[0], steps[2]), 10)
        assert [text_of(first), text_of(last)] == ["text:1", "text:2"]
        assert steps[1].cancelled()
        await session.close()


async def test_step_cancelled_as_its_event_arrives_gives_the_event_back(testext):
    # The step is cancelled while its event is on the way to the loop: the
    # event goes to the next step unless the step's future already held it.
    session, it = await scripted_session(testext)
    for n in range(30):
        step = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0.005)
        await session.push_text(str(n))
        if step.cancel():
            got = await next_event(it)
        else:
            got = step.result()
        assert text_of(got) == f"text:{n}"
    await session.close()


async def test_cancelled_push_leaves_the_session_usable(testext):
    session, it = await scripted_session(testext)
    pushes = [session.push_text(str(n)) for n in range(5)]
    pushes[2].cancel()
    results = await asyncio.gather(*pushes, return_exceptions=True)
    assert isinstance(results[2], asyncio.CancelledError)
    await session.push_text("last")
    await session.close()
    texts = [text_of(e) async for e in it]
    assert texts in (
        ["text:0", "text:1", "text:2", "text:3", "text:4", "text:last"],
        ["text:0", "text:1", "text:3", "text:4", "text:last"],
    )


# ---- arguments --------------------------------------------------------------------------------


@pytest.mark.parametrize("bad", [bytearray(b"x"), memoryview(b"x"), "x", None, 3])
async def test_push_audio_refuses_non_bytes_from_the_call(testext, bad):
    session, it = await scripted_session(testext)
    with pytest.raises(TypeError) as e:
        session.push_audio(bad)
    assert str(e.value) == f"argument 'data': '{type(bad).__name__}' object cannot be converted to 'PyBytes'"
    await session.push_audio(b"")  # an empty chunk goes through like any other
    assert text_of(await next_event(it)) == "audio:0"  # the refused call sent nothing
    await session.close()


async def test_bytes_subclass_and_text_arguments(testext):
    class Raw(bytes):
        pass

    session, it = await scripted_session(testext)
    await session.push_audio(Raw(b"abcd"))
    await session.push_text(text="é\u2028\"q\"")
    assert [text_of(await next_event(it)) for _ in range(2)] == ["audio:4", "text:é\u2028\"q\""]
    await session.close()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.push_text(b"x"), TypeError, "argument 'text': 'bytes' object cannot be converted to 'PyString'"),
        (lambda s: s.push_text(), TypeError, "RealtimeSession.push_text() missing 1 required positional argument: 'text'"),
        (lambda s: s.push_audio(b"", b""), TypeError,
         "RealtimeSession.push_audio() takes 1 positional arguments but 2 were given"),
        (lambda s: s.push_audio(b"", data=b""), TypeError,
         "RealtimeSession.push_audio() got multiple values for argument 'data'"),
        (lambda s: s.commit_input(1), TypeError, "RealtimeSession.commit_input() takes 0 positional arguments but 1 was given"),
        (lambda s: s.interrupt(now=True), TypeError, "RealtimeSession.interrupt() got an unexpected keyword argument 'now'"),
        (lambda s: s.close(1), TypeError, "RealtimeSession.close() takes 0 positional arguments but 1 was given"),
        (lambda s: s.events(1), TypeError, "RealtimeSession.events() takes 0 positional arguments but 1 was given"),
    ],
)
async def test_argument_errors_come_from_the_call(call, error, message):
    session = await mock_session()
    with pytest.raises(error) as e:
        call(session)
    assert str(e.value) == message
    await session.close()
    assert [e async for e in session.events()] == []  # nothing reached the session


def test_no_running_loop_raises_at_once():
    session = asyncio.run(mock_session())
    it = session.events()
    for call in (lambda: session.push_text("lost"), lambda: session.push_audio(b"lost"), session.commit_input,
                 session.interrupt, session.close, it.__anext__):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()

    async def rest():
        await session.push_text("kept")
        await session.close()
        return [e.kind async for e in it]

    assert asyncio.run(rest()) == ["outbound_text", "audio_out", "done"]


# ---- lifetimes ---------------------------------------------------------------------------------


async def test_deleted_session_object_keeps_the_session_for_its_iterator():
    session = await mock_session()
    it = session.events()
    pending = session.push_text("kept")
    del session
    gc.collect()
    assert await pending is None
    assert [(await next_event(it)).kind for _ in range(3)] == ["outbound_text", "audio_out", "done"]
    with pytest.raises(asyncio.TimeoutError):  # still open: nothing closed it
        await asyncio.wait_for(it.__anext__(), 0.05)


# ---- OpenAI Realtime against a local fake ------------------------------------------------------


@pytest.fixture
async def fake():
    service = await FakeRealtime(tls=True).start()
    yield service
    await service.stop()


async def openai_session(testext, fake, **options):
    backend = testext.tts_backend_at("openai_realtime", fake.url("/v1/realtime"), KEY, fake.ca_pem)
    assert type(backend) is tts.TextToSpeech and backend.backend_kind() == "openai_realtime"
    session = await asyncio.wait_for(backend.open_realtime(**options), 20)
    conn = await fake.next_conn()
    return session, conn


async def test_openai_realtime_session_through_the_public_classes(testext, fake):
    session, conn = await openai_session(testext, fake, voice_id="verse", instructions="be brief")
    assert type(session) is tts.RealtimeSession
    it = session.events()
    step = asyncio.ensure_future(it.__anext__())  # waits while the calls below go out
    await session.push_text("hello")
    await session.push_audio(b"\x00\x01\x02")
    await session.push_audio(b"")  # sends nothing
    await session.commit_input()
    await session.interrupt()
    received = await conn.wait_messages(7)
    assert [json.loads(m)["type"] for m in received] == [
        "session.update", "conversation.item.create", "response.create", "input_audio_buffer.append",
        "input_audio_buffer.commit", "response.create", "response.cancel",
    ]
    assert json.loads(received[0])["session"]["voice"] == "verse"
    assert received[3] == sorted_compact({"type": "input_audio_buffer.append", "audio": b64(b"\x00\x01\x02")})
    assert not step.done()
    for message in [
        {"type": "response.audio.delta", "delta": b64(b"\x05\x06")},
        {"type": "response.audio_transcript.delta", "delta": "Hel"},
        {"type": "error", "error": {"message": "bad", "code": "x"}},
        {"type": "input_audio_buffer.speech_started"},
        {"type": "response.cancelled"},
    ]:
        await conn.send(json.dumps(message))
    first = await asyncio.wait_for(step, 20)
    assert first.kind == "audio_out"
    assert first.to_dict()["chunk"]["bytes"] == [5, 6]
    assert (await next_event(it, 20)).to_dict() == {"kind": "outbound_text", "text": "Hel", "is_final": False}
    with pytest.raises(RuntimeError) as e:
        await next_event(it, 20)
    assert str(e.value) == "backend rejected request (0): openai realtime: bad"
    assert KEY not in str(e.value)
    # The iterator goes on after an error item.
    assert (await next_event(it, 20)).kind == "user_speech_started"
    # A second iterator asks the session again, which hands its stream out once.
    with pytest.raises(StopAsyncIteration):
        await next_event(session.events(), 20)
    assert (await next_event(it, 20)).kind == "barge_in"
    await session.close()
    assert await session.close() is None
    rest = [e.kind async for e in it]
    assert rest == ["done"]
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()
    await asyncio.wait_for(conn.ended.wait(), 20)
    with pytest.raises(RuntimeError) as e:
        await session.push_text("late")
    assert str(e.value) == "transport error: openai realtime: stream closed"


async def test_push_with_room_completes_at_once_and_keeps_call_order(testext, fake):
    session, conn = await openai_session(testext, fake)
    await conn.wait_messages(1)
    # Nobody else is using the session and its queue has room: the push is
    # queued by the call itself and its future is already done.
    first = session.push_audio(b"\x01")
    assert first.done() and first.result() is None
    # Calls made while another call is under way wait their turn.
    pushes = [session.push_text("t"), session.push_audio(b"\x02"), session.push_audio(b"\x03")]
    await asyncio.gather(*pushes)
    received = await conn.wait_messages(6)
    assert [json.loads(m)["type"] for m in received[1:]] == [
        "input_audio_buffer.append", "conversation.item.create", "response.create",
        "input_audio_buffer.append", "input_audio_buffer.append"]
    audio = [json.loads(m)["audio"] for m in received if "audio" in json.loads(m)]
    assert audio == [b64(b"\x01"), b64(b"\x02"), b64(b"\x03")]
    await session.close()


async def test_openai_realtime_ends_when_the_service_closes(testext, fake):
    session, conn = await openai_session(testext, fake)
    await conn.wait_messages(1)
    await conn.send(json.dumps({"type": "response.done", "response": {}}))
    await conn.ws.close()
    kinds = [e.kind async for e in session.events()]
    assert kinds[-1] == "done" and kinds.count("done") == 1
    await session.close()


async def test_refused_connection_raises_the_error_text(testext, fake):
    fake.reject_status = 401
    backend = testext.tts_backend_at("openai_realtime", fake.url("/v1/realtime"), KEY, fake.ca_pem)
    with pytest.raises(RuntimeError) as e:
        await asyncio.wait_for(backend.open_realtime(), 20)
    assert str(e.value).startswith("transport error: ws connect: ")
    assert KEY not in str(e.value)


GEMINI_PATH = "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent"


async def test_gemini_live_commit_sends_nothing_and_options_reach_the_setup(testext, fake):
    backend = testext.tts_backend_at("gemini_live", fake.url(GEMINI_PATH), KEY, fake.ca_pem)
    assert (backend.backend_kind(), backend.transport_kind()) == ("gemini_live", "websocket")
    session = await asyncio.wait_for(backend.open_realtime(voice_id="Kore", temperature=1.5), 20)
    conn = await fake.next_conn()
    assert await session.commit_input() is None
    await session.push_text("hi")
    received = await conn.wait_messages(2)
    assert json.loads(received[0])["setup"]["generation_config"]["speech_config"]["voice_config"][
        "prebuilt_voice_config"]["voice_name"] == "Kore"
    assert json.loads(received[1])["client_content"]["turns"][0]["parts"] == [{"text": "hi"}]
    await asyncio.sleep(0.1)
    assert len(conn.received) == 2
    await conn.send(sorted_compact(
        {"serverContent": {"modelTurn": {"parts": [{"inlineData": {"mimeType": "audio/pcm", "data": b64(b"\x09")}}]}}}))
    it = session.events()
    event = await next_event(it, 20)
    assert (event.kind, event.to_dict()["chunk"]["bytes"]) == ("audio_out", [9])
    await session.close()
    assert [e.kind async for e in it] == ["done"]
