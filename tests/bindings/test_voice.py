"""The `voice` submodule through the public module: its classes, modes and
signatures, and voice sessions over the mock backend's live transcription
sessions on asyncio's loop and on uvloop."""

import asyncio
import gc
import inspect
import sys
import threading
import time

import pytest

from velto_agents._native import stt, voice

CONSUMED = "StreamingSession was consumed (e.g. by VoiceSession.open)"
ALREADY_CONSUMED = "StreamingSession already consumed (e.g. by VoiceSession.open)"
CLASSES = ["VoiceMode", "VoiceEvent", "VoiceSession", "VoiceEventIter"]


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


async def open_stream(text="hello world"):
    return await stt.mock_speech_to_text(text=text).open_stream()


async def outcomes(it):
    """(repr, dict) of every event until StopAsyncIteration, which must carry
    the empty text."""
    out = []
    while True:
        try:
            ev = await it.__anext__()
        except StopAsyncIteration as stop:
            assert stop.args == ("",)
            return out
        out.append((repr(ev), ev.to_dict()))


def segment(text, confidence=None):
    return {"confidence": confidence, "end_ms": 0, "speaker": None, "start_ms": 0, "text": text,
            "words": []}


# ---- the classes ------------------------------------------------------------------------------


def test_submodule_registers_its_classes_in_order():
    assert voice.__all__ == CLASSES
    for name in CLASSES:
        cls = getattr(voice, name)
        assert cls.__name__ == name
        assert cls.__module__ == "velto_agents._native.voice"
        assert cls.__doc__ is None
        assert cls.__text_signature__ is None
        with pytest.raises(TypeError, match=rf"^No constructor defined for {name}$"):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


SIGNATURES = [
    (voice.VoiceMode.live, "()", "()", None),
    (voice.VoiceMode.turn_based, "(silence_ms)", "(silence_ms)", None),
    (voice.VoiceEvent.to_dict, "($self)", "(self, /)", None),
    (voice.VoiceSession.open, "(stream, mode)", "(stream, mode)",
     "`VoiceSession.open(streaming_session, mode)` \u2014 wrap an active\n"
     "`StreamingSession` returned by `SpeechToText.open_stream`.\n"
     "The streaming session is **consumed** by this call; further\n"
     "method calls on it return a runtime error."),
    (voice.VoiceSession.mode, "($self)", "(self, /)", None),
    (voice.VoiceSession.events, "($self)", "(self, /)", "Open an async iterator over `VoiceEvent`s."),
    (voice.VoiceSession.close, "($self)", "(self, /)", None),
]


@pytest.mark.parametrize("fn, text, shown, doc", SIGNATURES, ids=lambda v: getattr(v, "__qualname__", None))
def test_text_signatures_and_docstrings(fn, text, shown, doc):
    assert fn.__text_signature__ == text
    assert str(inspect.signature(fn)) == shown
    assert fn.__doc__ == doc


def test_iterator_protocol_slots():
    assert hasattr(voice.VoiceEventIter, "__aiter__") and hasattr(voice.VoiceEventIter, "__anext__")


MODES = [
    (voice.VoiceMode.live(), "live", None, "VoiceMode.Live"),
    (voice.VoiceMode.turn_based(0), "turn_based", 0, "VoiceMode.TurnBased(silence_ms=0)"),
    (voice.VoiceMode.turn_based(700), "turn_based", 700, "VoiceMode.TurnBased(silence_ms=700)"),
    (voice.VoiceMode.turn_based(silence_ms=2**32 - 1), "turn_based", 2**32 - 1,
     "VoiceMode.TurnBased(silence_ms=4294967295)"),
    (voice.VoiceMode.turn_based(True), "turn_based", 1, "VoiceMode.TurnBased(silence_ms=1)"),
]


@pytest.mark.parametrize("mode, kind, silence, shown", MODES, ids=lambda v: repr(v))
def test_mode_table(mode, kind, silence, shown):
    assert type(mode) is voice.VoiceMode
    assert (mode.kind, mode.silence_ms, repr(mode)) == (kind, silence, shown)
    with pytest.raises(AttributeError):
        mode.kind = "live"
    with pytest.raises(AttributeError):
        mode.other = 1
    assert mode != voice.VoiceMode.live() and hash(mode) == hash(mode)  # identity only


MODE_ERRORS = [
    ((-1,), {}, OverflowError, r"^out of range integral type conversion attempted$"),
    ((2**32,), {}, OverflowError, r"^out of range integral type conversion attempted$"),
    ((2**63,), {}, OverflowError, r"^Python int too large to convert to C long$"),
    ((-(2**70),), {}, OverflowError, r"^Python int too large to convert to C long$"),
    (("5",), {}, TypeError, r"^argument 'silence_ms': 'str' object cannot be interpreted as an integer$"),
    ((1.5,), {}, TypeError, r"^argument 'silence_ms': 'float' object cannot be interpreted as an integer$"),
    ((None,), {}, TypeError, r"^argument 'silence_ms': "),
    ((), {}, TypeError, r"^VoiceMode\.turn_based\(\) missing 1 required positional argument: 'silence_ms'$"),
    ((1, 2), {}, TypeError, r"^VoiceMode\.turn_based\(\) takes 1 positional arguments but 2 were given$"),
    ((), {"ms": 1}, TypeError, r"^VoiceMode\.turn_based\(\) got an unexpected keyword argument 'ms'$"),
]


@pytest.mark.parametrize("args, kwargs, exc, message", MODE_ERRORS)
def test_turn_based_refuses_bad_lengths(args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        voice.VoiceMode.turn_based(*args, **kwargs)


def test_live_takes_no_arguments():
    with pytest.raises(TypeError):
        voice.VoiceMode.live(1)


# ---- opening ----------------------------------------------------------------------------------


OPEN_ERRORS = [
    (lambda s, m: voice.VoiceSession.open(None, m), r"^argument 'stream': 'NoneType' object cannot be converted to 'StreamingSession'$"),
    (lambda s, m: voice.VoiceSession.open(m, m), r"^argument 'stream': '(velto_agents\._native\.voice\.)?VoiceMode' object cannot be converted to 'StreamingSession'$"),
    (lambda s, m: voice.VoiceSession.open(s, "live"), r"^argument 'mode': 'str' object cannot be converted to 'VoiceMode'$"),
    (lambda s, m: voice.VoiceSession.open(s, None), r"^argument 'mode': 'NoneType' object cannot be converted to 'VoiceMode'$"),
    (lambda s, m: voice.VoiceSession.open(s),
     r"^VoiceSession\.open\(\) missing 1 required positional argument: 'mode'$"),
    (lambda s, m: voice.VoiceSession.open(),
     r"^VoiceSession\.open\(\) missing 2 required positional arguments: 'stream' and 'mode'$"),
    (lambda s, m: voice.VoiceSession.open(s, m, m),
     r"^VoiceSession\.open\(\) takes 2 positional arguments but 3 were given$"),
    (lambda s, m: voice.VoiceSession.open(stream=s, mode=m, extra=1),
     r"^VoiceSession\.open\(\) got an unexpected keyword argument 'extra'$"),
    (lambda s, m: voice.VoiceSession.open(s, m, stream=s),
     r"^VoiceSession\.open\(\) got multiple values for argument 'stream'$"),
]


@pytest.mark.parametrize("call, message", OPEN_ERRORS)
async def test_open_refuses_bad_arguments_and_leaves_the_stream(call, message):
    s = await open_stream()
    with pytest.raises(TypeError, match=message):
        call(s, voice.VoiceMode.live())
    await s.push_audio(b"abc")  # still the caller's
    await s.close()
    assert [ev.kind async for ev in s.events()] == ["partial"]


async def test_open_by_keyword_and_a_second_open():
    s = await open_stream()
    await s.push_audio(b"abc")
    first = voice.VoiceSession.open(stream=s, mode=voice.VoiceMode.turn_based(5))
    assert type(first) is voice.VoiceSession
    for _ in range(2):
        with pytest.raises(RuntimeError) as e:
            voice.VoiceSession.open(s, voice.VoiceMode.live())
        assert str(e.value) == ALREADY_CONSUMED
    with pytest.raises(RuntimeError) as e:
        await s.push_audio(b"x")
    assert str(e.value) == CONSUMED
    # The first voice session runs on unaffected: its turn is still pending,
    # and closing ends it without releasing the turn.
    it = first.events()
    step = asyncio.ensure_future(it.__anext__())
    await asyncio.sleep(0.05)
    assert not step.done()
    assert await first.close() is None
    with pytest.raises(StopAsyncIteration):
        await step
    assert repr(first.mode()) == "VoiceMode.TurnBased(silence_ms=5)"


# ---- voice sessions over the mock -------------------------------------------------------------

PT = "VoiceEvent.PartialTranscript"
UT = "VoiceEvent.UserTurn"

# (mode, what the caller does to the stream before opening, whether the
# stream ends by itself, the voice events)
SESSIONS = [
    pytest.param(
        voice.VoiceMode.live(), [b"abc", b"de", "finish", "close"], True,
        [(f'{PT}("(partial 3)")', {"kind": "partial_transcript", "text": "(partial 3)"}),
         (f'{PT}("(partial 5)")', {"kind": "partial_transcript", "text": "(partial 5)"}),
         (f'{UT}("hello world")',
          {"kind": "user_turn", "segment": segment("hello world", 1.0), "text": "hello world"})],
        id="live-partials-and-final"),
    pytest.param(
        voice.VoiceMode.turn_based(400), [b"abc", b"de", "finish", "close"], True,
        [(f'{UT}("hello world")',
          {"kind": "user_turn", "segment": segment("hello world", 1.0), "text": "hello world"})],
        id="turn-based-final-replaces-pending"),
    pytest.param(
        voice.VoiceMode.turn_based(400), [b"abc", b"de", "close"], True,
        [(f'{UT}("(partial 5)")',
          {"kind": "user_turn", "segment": segment("(partial 5)"), "text": "(partial 5)"})],
        id="turn-based-end-releases-last-partial"),
    pytest.param(voice.VoiceMode.live(), ["close"], True, [], id="live-empty"),
    pytest.param(voice.VoiceMode.turn_based(1), ["close"], True, [], id="turn-based-empty"),
    pytest.param(
        voice.VoiceMode.live(), [b"", "finish"], False,
        [(f'{PT}("(partial 0)")', {"kind": "partial_transcript", "text": "(partial 0)"}),
         (f'{UT}("hello world")',
          {"kind": "user_turn", "segment": segment("hello world", 1.0), "text": "hello world"})],
        id="live-open-stream-ended-by-close"),
    pytest.param(voice.VoiceMode.turn_based(9), [b"abc"], False, [], id="turn-based-pending-dropped-by-close"),
]


@pytest.mark.parametrize("mode, before, ends, expected", SESSIONS)
def test_voice_session_table(run, mode, before, ends, expected):
    async def main():
        s = await open_stream()
        for action in before:
            if action == "finish":
                await s.finish()
            elif action == "close":
                await s.close()
            else:
                await s.push_audio(action)
        session = voice.VoiceSession.open(s, mode)
        it = session.events()
        assert it.__aiter__() is it
        if ends:
            got = await outcomes(it)
        else:
            got = [(repr(ev), ev.to_dict()) for ev in
                   [await it.__anext__() for _ in range(len(expected))]]
            pending = asyncio.ensure_future(it.__anext__())
            await asyncio.sleep(0.05)
            assert not pending.done()  # the mock's stream stays open
            await session.close()
            with pytest.raises(StopAsyncIteration):
                await pending
        for _ in range(3):  # the end repeats, on every iterator
            for i in (it, session.events()):
                with pytest.raises(StopAsyncIteration) as stop:
                    await i.__anext__()
                assert stop.value.args == ("",)
        m = session.mode()
        assert m is not session.mode()
        assert (m.kind, m.silence_ms) == (mode.kind, mode.silence_ms)
        return got

    got = run(main)
    assert got == expected
    for _, d in got:
        assert list(d) == sorted(d)


def test_events_taken_before_open_are_not_seen_again(run):
    """The mock hands every request a stream over its one queue: what an stt
    iterator took stays taken, and the voice session reads the rest."""

    async def main():
        s = await open_stream()
        it = s.events()
        for chunk in (b"a", b"bb", b"ccc"):
            await s.push_audio(chunk)
        assert (await it.__anext__()).to_dict()["text"] == "(partial 1)"
        await s.close()
        session = voice.VoiceSession.open(s, voice.VoiceMode.live())
        with pytest.raises(RuntimeError) as e:
            await it.__anext__()
        assert str(e.value) == CONSUMED
        return [r for r, _ in await outcomes(session.events())]

    assert run(main) == [f'{PT}("(partial 3)")', f'{PT}("(partial 6)")']


def test_async_for_over_two_iterators(run):
    async def main():
        s = await open_stream()
        await asyncio.gather(*(s.push_audio(b"x") for _ in range(30)))
        await s.close()
        session = voice.VoiceSession.open(s, voice.VoiceMode.live())
        a, b = session.events(), session.events()
        got_a, got_b = [], []

        async def read(it, out):
            async for ev in it:
                out.append(int(ev.to_dict()["text"][len("(partial "):-1]))
                await asyncio.sleep(0)

        await asyncio.gather(read(a, got_a), read(b, got_b))
        return got_a, got_b

    got_a, got_b = run(main)
    assert sorted(got_a + got_b) == list(range(1, 31))
    assert got_a == sorted(got_a) and got_b == sorted(got_b)


def test_cancelled_waiting_step_and_close(run):
    async def main():
        s = await open_stream()
        session = voice.VoiceSession.open(s, voice.VoiceMode.live())
        it = session.events()
        waiting = asyncio.ensure_future(it.__anext__())
        behind = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0.05)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(it.__anext__(), 0.05)
        assert not behind.done()
        closing = [session.close(), session.close()]
        assert await asyncio.gather(*closing) == [None, None]
        with pytest.raises(StopAsyncIteration):
            await behind
        assert await session.close() is None

    run(main)


def test_steps_without_a_running_loop_raise_and_give_their_place_back(run):
    async def main():
        s = await open_stream()
        await s.push_audio(b"abc")
        await s.close()
        return voice.VoiceSession.open(s, voice.VoiceMode.live())

    session = run(main)
    it = session.events()
    for call in (it.__anext__, session.close):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()

    async def read():
        return [r for r, _ in await outcomes(it)]

    assert run(read) == [f'{PT}("(partial 3)")']


def test_deleted_session_object_keeps_its_iterator_going(run):
    async def main():
        s = await open_stream()
        await s.push_audio(b"ab")
        await s.finish()
        await s.close()
        it = voice.VoiceSession.open(s, voice.VoiceMode.live()).events()
        del s
        gc.collect()
        return [r for r, _ in await outcomes(it)]

    assert run(main) == [f'{PT}("(partial 2)")', f'{UT}("hello world")']


def test_threads_with_their_own_loops_never_stall():
    """A step pending on one thread's loop never holds up another thread's
    mode(), events() and close() of the same session, nor its own opens."""
    s = asyncio.run(open_stream())
    session = voice.VoiceSession.open(s, voice.VoiceMode.turn_based(3))
    stop_at = time.monotonic() + 2.0
    results, errors = {}, []

    def waiter():
        async def main():
            with pytest.raises(StopAsyncIteration):
                await session.events().__anext__()
            results["waiter"] = True

        try:
            asyncio.run(main())
        except BaseException as e:
            errors.append(e)

    def busy():
        async def main():
            count = 0
            while time.monotonic() < stop_at:
                stream = await open_stream()
                await stream.push_audio(b"x")
                await stream.close()
                other = voice.VoiceSession.open(stream, session.mode())
                assert session.mode().silence_ms == 3
                session.events()
                assert [r for r, _ in await outcomes(other.events())] == [f'{UT}("(partial 1)")']
                count += 1
            await session.close()
            results["busy"] = count

        try:
            asyncio.run(main())
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=f, daemon=True) for f in (waiter, busy)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads), "a thread stalled"
    assert errors == []
    assert results["waiter"] and results["busy"] > 0


def test_reference_counts_stay_flat():
    """100,000 iterator steps and as many method calls leave the reference
    counts of the objects involved, and the number of live objects, flat."""
    n, batch = 100_000, 1000

    async def main():
        s = await open_stream()
        for _ in range(n // batch):
            await asyncio.gather(*(s.push_audio(b"") for _ in range(batch)))
        await s.close()
        session = voice.VoiceSession.open(s, voice.VoiceMode.live())
        it = session.events()
        mode = session.mode()
        gc.collect()
        base = (sys.getrefcount(session), sys.getrefcount(it), sys.getrefcount(s),
                sys.getrefcount(mode), len(gc.get_objects()))
        seen = 0
        for _ in range(n // batch):
            events = await asyncio.gather(*(it.__anext__() for _ in range(batch)))
            seen += sum(ev.kind == "partial_transcript" for ev in events)
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
        for _ in range(n // batch):
            for _ in range(batch):
                session.mode()
                session.events()
                mode.kind
                mode.silence_ms
            await asyncio.gather(*(session.close() for _ in range(10)))
        gc.collect()
        after = (sys.getrefcount(session), sys.getrefcount(it), sys.getrefcount(s),
                 sys.getrefcount(mode), len(gc.get_objects()))
        return seen, base, after

    with asyncio.Runner() as runner:
        seen, base, after = runner.run(main())
    assert seen == n
    assert after[:4] == base[:4]
    assert abs(after[4] - base[4]) < 200
