"""Voice sessions over scripted live transcriptions (test-only extension), so
that every kind of stream event reaches the real voice task: interim words,
speaker turns, utterance ends and failures, which the mock backend never
produces. Every loop-dependent case runs on asyncio's loop and on uvloop."""

import asyncio
import gc
import time

import pytest

from velto_agents._native import voice

LIVE = voice.VoiceMode.live


def loop_factory(name):
    if name == "uvloop":
        import uvloop

        return uvloop.new_event_loop
    return asyncio.new_event_loop


@pytest.fixture(params=["asyncio", "uvloop"])
def run(request):
    def run(main, *args):
        with asyncio.Runner(loop_factory=loop_factory(request.param)) as runner:
            return runner.run(asyncio.wait_for(main(*args), 60))

    return run


@pytest.fixture
def scripted(testext):
    yield testext.voice_scripted
    try:
        testext.voice_feed(None)  # end any open-ended stream a case left behind
    except RuntimeError:
        pass


def word(text, start=0, end=0, confidence=None):
    return {"text": text, "start_ms": start, "end_ms": end, "confidence": confidence}


def partial(text, words=()):
    return {"kind": "partial", "text": text, "words": list(words)}


def final(text, **segment):
    return {"kind": "final", "segment": {"text": text, **segment}}


UTTERANCE_END = {"kind": "utterance_end", "at_ms": 900}


def error(message):
    return {"kind": "error", "message": message}


async def drain(session):
    """Every outcome of one iterator until StopAsyncIteration: (repr, dict) of
    each event, or ("error", text) for a RuntimeError."""
    out = []
    it = session.events()
    while True:
        try:
            ev = await it.__anext__()
        except StopAsyncIteration as stop:
            assert stop.args == ("",)
            return out
        except RuntimeError as e:
            out.append(("error", str(e)))
        else:
            out.append((repr(ev), ev.to_dict()))


SEGMENT_0 = {"confidence": None, "end_ms": 0, "speaker": None, "start_ms": 0, "words": []}

# (mode, script, expected outcomes in order)
SESSION_TABLE = [
    pytest.param(
        LIVE(), [partial("hel lo", [word("hel", 0, 5, 0.5), word("lo", 5, 9)])],
        [('VoiceEvent.InterimWord("hel")',
          {"confidence": 0.5, "end_ms": 5, "kind": "interim_word", "start_ms": 0, "text": "hel"}),
         ('VoiceEvent.InterimWord("lo")',
          {"confidence": None, "end_ms": 9, "kind": "interim_word", "start_ms": 5, "text": "lo"}),
         ('VoiceEvent.PartialTranscript("hel lo")', {"kind": "partial_transcript", "text": "hel lo"})],
        id="live-partial-words"),
    pytest.param(
        voice.VoiceMode.turn_based(700),
        [partial("hel", [word("hel")]), partial("hello"), UTTERANCE_END],
        [('VoiceEvent.InterimWord("hel")',
          {"confidence": None, "end_ms": 0, "kind": "interim_word", "start_ms": 0, "text": "hel"}),
         ('VoiceEvent.UserTurn("hello")',
          {"kind": "user_turn", "segment": dict(SEGMENT_0, text="hello"), "text": "hello"}),
         ("VoiceEvent.SilenceDetected(700ms)", {"duration_ms": 700, "kind": "silence_detected"})],
        id="turn-based-utterance-end"),
    pytest.param(
        LIVE(), [UTTERANCE_END], [("VoiceEvent.SilenceDetected(0ms)", {"duration_ms": 0, "kind": "silence_detected"})],
        id="live-utterance-end"),
    pytest.param(
        voice.VoiceMode.turn_based(300), [UTTERANCE_END],
        [("VoiceEvent.SilenceDetected(0ms)", {"duration_ms": 0, "kind": "silence_detected"})],
        id="turn-based-utterance-end-without-turn"),
    pytest.param(
        LIVE(),
        [final("done", start_ms=10, end_ms=20, confidence=0.9, speaker={"id": 1, "label": "A"},
               words=[word("done", 10, 20, "nan")])],
        [('VoiceEvent.UserTurn("done")',
          {"kind": "user_turn", "text": "done",
           "segment": {"confidence": 0.8999999761581421, "end_ms": 20, "speaker": {"id": 1, "label": "A"},
                       "start_ms": 10, "text": "done",
                       "words": [{"confidence": None, "end_ms": 20, "start_ms": 10, "text": "done"}]}})],
        id="live-final"),
    pytest.param(
        voice.VoiceMode.turn_based(5), [partial("gone"), final("kept")],
        [('VoiceEvent.UserTurn("kept")', {"kind": "user_turn", "segment": dict(SEGMENT_0, text="kept"), "text": "kept"})],
        id="turn-based-final-clears-pending"),
    pytest.param(
        LIVE(), [{"kind": "speaker_turn", "speaker": {"id": 2}, "at_ms": 4},
                 {"kind": "speaker_turn", "speaker": {"id": 255, "label": "Bob"}, "at_ms": 4}],
        [("VoiceEvent.SpeakerChange(id=2)", {"id": 2, "kind": "speaker_change", "label": None}),
         ("VoiceEvent.SpeakerChange(id=255)", {"id": 255, "kind": "speaker_change", "label": "Bob"})],
        id="speaker-change"),
    pytest.param(
        LIVE(), [{"kind": "metadata", "value": {"kind": "x"}}, {"kind": "metadata"}], [],
        id="metadata-yields-nothing"),
    pytest.param(
        LIVE(), [partial('say "hi"\\\n\t'), partial("e\u0301\x01")],
        [('VoiceEvent.PartialTranscript("say \\"hi\\"\\\\\\n\\t")',
          {"kind": "partial_transcript", "text": 'say "hi"\\\n\t'}),
         ('VoiceEvent.PartialTranscript("e\\u{301}\\u{1}")', {"kind": "partial_transcript", "text": "e\u0301\x01"})],
        id="quoted-text"),
    pytest.param(
        LIVE(), [partial("x", [word("w", confidence="inf")]), error("deepgram: stream closed"), partial("never")],
        [('VoiceEvent.InterimWord("w")',
          {"confidence": None, "end_ms": 0, "kind": "interim_word", "start_ms": 0, "text": "w"}),
         ('VoiceEvent.PartialTranscript("x")', {"kind": "partial_transcript", "text": "x"}),
         ("error", "transport error: deepgram: stream closed")],
        id="live-error-ends"),
    pytest.param(
        voice.VoiceMode.turn_based(50), [partial("pending"), error("boom")],
        [("error", "transport error: boom"),
         ('VoiceEvent.UserTurn("pending")',
          {"kind": "user_turn", "segment": dict(SEGMENT_0, text="pending"), "text": "pending"})],
        id="turn-based-error-then-pending-turn"),
    pytest.param(
        voice.VoiceMode.turn_based(50), [partial("last words")],
        [('VoiceEvent.UserTurn("last words")',
          {"kind": "user_turn", "segment": dict(SEGMENT_0, text="last words"), "text": "last words"})],
        id="turn-based-stream-end-releases-turn"),
]


@pytest.mark.parametrize("mode, script, expected", SESSION_TABLE)
def test_voice_session_table(run, scripted, mode, script, expected):
    async def main():
        session = scripted(script, mode)
        got = await drain(session)
        assert session.mode().kind == mode.kind and session.mode().silence_ms == mode.silence_ms
        return got

    got = run(main)
    assert got == expected
    for _, d in got:
        if isinstance(d, dict):
            assert list(d) == sorted(d)


def test_event_kinds_and_key_order(run, scripted):
    async def main():
        session = scripted([{"kind": "speaker_turn", "speaker": {"id": 2}, "at_ms": 1},
                            partial("p", [word("w")]), final("f"), UTTERANCE_END], LIVE())
        it = session.events()
        return [await it.__anext__() for _ in range(5)]

    events = run(main)
    assert [e.kind for e in events] == ["speaker_change", "interim_word", "partial_transcript",
                                        "user_turn", "silence_detected"]
    assert list(events[0].to_dict()) == ["id", "kind", "label"]
    # Every to_dict() is a new dict.
    assert events[3].to_dict() is not events[3].to_dict()
    assert {type(e) for e in events} == {voice.VoiceEvent}


def test_stop_repeats_on_every_iterator(run, scripted):
    async def main():
        session = scripted([final("one")], LIVE())
        first, second = session.events(), session.events()
        assert first.__aiter__() is first
        assert (await first.__anext__()).kind == "user_turn"
        for it in (first, second, first, session.events()):
            with pytest.raises(StopAsyncIteration) as stop:
                await it.__anext__()
            assert stop.value.args == ("",)

    run(main)


def test_session_whose_events_were_taken_ends_at_once(run, scripted, testext):
    """A session that hands its event stream out once (as the remote ones do)
    and was asked for it before: the voice session gets an empty stream and
    ends at once, and lets go of the streaming session."""

    async def main():
        before = testext.voice_scripted_alive()
        session = scripted([final("never seen")], voice.VoiceMode.turn_based(10), taken=True)
        assert await drain(session) == []
        assert repr(session.mode()) == "VoiceMode.TurnBased(silence_ms=10)"
        for _ in range(200):
            if testext.voice_scripted_alive() == before:
                break
            await asyncio.sleep(0.01)
        assert testext.voice_scripted_alive() == before

    run(main)


def test_close_while_a_step_waits(run, scripted, testext):
    async def main():
        before = testext.voice_scripted_alive()
        session = scripted([], voice.VoiceMode.turn_based(250), ends=False)
        it = session.events()
        step = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0.05)
        assert not step.done()
        assert await session.close() is None
        with pytest.raises(StopAsyncIteration):
            await step
        assert await session.close() is None
        assert repr(session.mode()) == "VoiceMode.TurnBased(silence_ms=250)"
        # The stopped task let go of the streaming session.
        for _ in range(200):
            if testext.voice_scripted_alive() == before:
                break
            await asyncio.sleep(0.01)
        assert testext.voice_scripted_alive() == before

    run(main)


def test_close_keeps_queued_events(run, scripted, testext):
    async def main():
        session = scripted([final("a"), final("b")], LIVE(), ends=False)
        it = session.events()
        await asyncio.sleep(0.1)  # let the task queue both turns
        await session.close()
        got = [repr(await it.__anext__()), repr(await it.__anext__())]
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
        return got

    assert run(main) == ['VoiceEvent.UserTurn("a")', 'VoiceEvent.UserTurn("b")']


async def settle():
    """Lets a cancellation reach the body on its worker: the future is
    cancelled at once, the body learns of it a moment later."""
    await asyncio.sleep(0.3)


def test_cancelled_steps_take_no_item(run, scripted, testext):
    async def main():
        session = scripted([], LIVE(), ends=False)
        it = session.events()
        # A step waiting for an item, and one waiting behind it for the lock.
        waiting_item = asyncio.ensure_future(it.__anext__())
        waiting_lock = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0.05)
        waiting_item.cancel()
        waiting_lock.cancel()
        for step in (waiting_item, waiting_lock):
            with pytest.raises(asyncio.CancelledError):
                await step
        await settle()
        testext.voice_feed([final("first"), final("second")])
        got = [repr(await it.__anext__()), repr(await it.__anext__())]
        # A step cancelled behind a pending one gives its place back too.
        pending = asyncio.ensure_future(it.__anext__())
        behind = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0.05)
        behind.cancel()
        await settle()
        testext.voice_feed([final("third"), final("fourth")])
        got.append(repr(await pending))
        with pytest.raises(asyncio.CancelledError):
            await behind
        got.append(repr(await it.__anext__()))
        await session.close()
        return got

    assert run(main) == ['VoiceEvent.UserTurn("first")', 'VoiceEvent.UserTurn("second")',
                         'VoiceEvent.UserTurn("third")', 'VoiceEvent.UserTurn("fourth")']


def test_steps_are_served_in_call_order(run, scripted, testext):
    async def main():
        session = scripted([], LIVE(), ends=False)
        its = [session.events() for _ in range(3)]
        steps = [its[i % 3].__anext__() for i in range(30)]
        testext.voice_feed([final(str(i)) for i in range(30)])
        got = await asyncio.gather(*steps)
        await session.close()
        return [e.to_dict()["text"] for e in got]

    assert run(main) == [str(i) for i in range(30)]


def test_two_iterators_share_the_events(run, scripted):
    async def main():
        session = scripted([final(str(i)) for i in range(40)], LIVE())
        a, b = session.events(), session.events()

        async def read(it, out):
            async for ev in it:
                out.append(ev.to_dict()["text"])
                await asyncio.sleep(0)

        got_a, got_b = [], []
        await asyncio.gather(read(a, got_a), read(b, got_b))
        return got_a, got_b

    got_a, got_b = run(main)
    assert sorted(got_a + got_b, key=int) == [str(i) for i in range(40)]
    assert got_a == sorted(got_a, key=int) and got_b == sorted(got_b, key=int)


def test_async_for_ends_with_the_error(run, scripted):
    async def main():
        seen = []
        with pytest.raises(RuntimeError, match=r"^transport error: service went away$"):
            async for ev in scripted([partial("a"), error("service went away")], LIVE()).events():
                seen.append(ev.kind)
        return seen

    assert run(main) == ["partial_transcript"]


def test_pending_step_keeps_the_session_alive(run, scripted, testext):
    async def main():
        session = scripted([], LIVE(), ends=False)
        step = asyncio.ensure_future(session.events().__anext__())
        del session
        gc.collect()
        await asyncio.sleep(0.02)
        testext.voice_feed([final("still here")])
        return repr(await step)

    assert run(main) == 'VoiceEvent.UserTurn("still here")'


def test_sessions_with_errors_and_ends_leave_nothing_behind(scripted, testext):
    """Thousands of sessions whose steps end in events, errors and
    StopAsyncIteration leave no Python objects and no streaming sessions
    behind (the public module's test counts references over 100,000 steps)."""
    rounds = 2000

    async def one_session():
        session = scripted([final("x"), error("e")], LIVE())
        it = session.events()
        got = await asyncio.gather(*[it.__anext__() for _ in range(4)], return_exceptions=True)
        return [type(r).__name__ for r in got]

    async def main():
        await one_session()
        gc.collect()
        base = (len(gc.get_objects()), testext.voice_scripted_alive())
        kinds = set()
        for _ in range(rounds):
            kinds.add(tuple(await one_session()))
        for _ in range(200):
            if testext.voice_scripted_alive() == base[1]:
                break
            await asyncio.sleep(0.01)
        gc.collect()
        return kinds, base, (len(gc.get_objects()), testext.voice_scripted_alive())

    with asyncio.Runner() as runner:
        kinds, base, after = runner.run(main())
    assert kinds == {("VoiceEvent", "RuntimeError", "StopAsyncIteration", "StopAsyncIteration")}
    assert after[1] == base[1]
    assert abs(after[0] - base[0]) < 200


async def step_cancelled_after_receiving(it, testext, text):
    """A step whose body has received its item (and built the event) when its
    future is cancelled, before the loop could hand the event over."""
    step = it.__anext__()
    await asyncio.sleep(0.02)  # the body waits for the item
    testext.voice_feed([final(text)])
    time.sleep(0.1)  # the loop is held while the body receives the item
    step.cancel()
    return step


def test_item_of_a_step_cancelled_before_delivery_goes_to_the_next_step(run, scripted, testext):
    async def main():
        session = scripted([], LIVE(), ends=False)
        it = session.events()
        got = []
        for i in range(5):
            step = await step_cancelled_after_receiving(it, testext, f"item {i}")
            with pytest.raises(asyncio.CancelledError):
                await step
            got.append(repr(await it.__anext__()))
        await session.close()
        return got

    assert run(main) == [f'VoiceEvent.UserTurn("item {i}")' for i in range(5)]


@pytest.mark.parametrize("then", ["nothing", "next item", "close"])
def test_item_given_back_while_the_next_step_waits_comes_first(run, scripted, testext, then):
    """The next step may already wait on the channel when the item comes
    back: it wakes and delivers that item first, whatever the channel does."""

    async def main():
        session = scripted([], LIVE(), ends=False)
        it = session.events()
        cancelled = await step_cancelled_after_receiving(it, testext, "first")
        waiting = asyncio.ensure_future(it.__anext__())
        time.sleep(0.05)  # its body reaches the channel before the item comes back
        with pytest.raises(asyncio.CancelledError):
            await cancelled
        await asyncio.sleep(0.05)
        if then == "next item":
            testext.voice_feed([final("second")])
        elif then == "close":
            await session.close()
        got = [repr(await waiting)]
        if then == "nothing":
            await session.close()
        try:
            got.append(repr(await it.__anext__()))
        except StopAsyncIteration:
            got.append("end")
        await session.close()
        return got

    second = 'VoiceEvent.UserTurn("second")' if then == "next item" else "end"
    assert run(main) == ['VoiceEvent.UserTurn("first")', second]
