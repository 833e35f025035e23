"""Steps of the live-session iterators whose item is already there: they are
handed out at once, each in a completed future of the running loop (the
loop's own kind of future when it makes its own), in call order, and never
with a loop that is no longer running."""

import asyncio
import threading

import pytest

from velto_agents._native import stt, voice


def loop_factory(name):
    if name == "uvloop":
        import uvloop

        return uvloop.new_event_loop
    return asyncio.new_event_loop


class OwnFuture(asyncio.Future):
    pass


class OwnFutureLoop(asyncio.SelectorEventLoop):
    def create_future(self):
        return OwnFuture(loop=self)


LOOPS = {"asyncio": asyncio.new_event_loop, "own-future": OwnFutureLoop}


def run_on(factory, main, *args):
    with asyncio.Runner(loop_factory=factory) as runner:
        return runner.run(asyncio.wait_for(main(*args), 60))


async def queued_stream(sizes):
    s = await stt.mock_speech_to_text().open_stream()
    for n in sizes:
        await s.push_audio(b"x" * n)
    return s


def check_completed(step):
    loop = asyncio.get_running_loop()
    assert isinstance(step, asyncio.Future) and step.get_loop() is loop
    assert step.done()
    if isinstance(loop, OwnFutureLoop):
        assert type(step) is OwnFuture


@pytest.fixture(params=["asyncio", "uvloop", "own-future"])
def factory(request):
    return LOOPS.get(request.param) or loop_factory(request.param)


def test_queued_stream_events_come_in_completed_futures_in_order(factory):
    async def main():
        s = await queued_stream([1, 2, 3])
        a, b = s.events(), s.events()
        steps = [a.__anext__(), b.__anext__(), a.__anext__()]
        for step in steps:
            check_completed(step)
        texts = [(await step).to_dict()["text"] for step in steps]
        await s.close()
        end = b.__anext__()
        check_completed(end)
        with pytest.raises(StopAsyncIteration) as e:
            await end
        assert e.value.args == ("",)
        return texts

    assert run_on(factory, main) == ["(partial 1)", "(partial 3)", "(partial 6)"]


def test_voice_step_after_the_end_is_completed(factory):
    async def main():
        s = await queued_stream([3])
        await s.finish()
        await s.close()
        it = voice.VoiceSession.open(s, voice.VoiceMode.live()).events()
        kinds = []
        while True:
            try:
                kinds.append((await it.__anext__()).kind)
            except StopAsyncIteration:
                break
        for _ in range(2):
            end = it.__anext__()
            check_completed(end)
            with pytest.raises(StopAsyncIteration) as e:
                await end
            assert e.value.args == ("",)
        return kinds

    assert run_on(factory, main) == ["partial_transcript", "user_turn"]


def test_steps_follow_the_running_loop_across_runs_and_threads():
    # One iterator stepped from loop after loop, with a thread running a loop
    # of its own in between and calls made while no loop runs: each step
    # belongs to the loop running at its call.
    state = {}

    async def open_it():
        state["s"] = await queued_stream(range(1, 7))
        state["it"] = state["s"].events()

    async def step():
        future = state["it"].__anext__()
        check_completed(future)
        return (await future).to_dict()["text"]

    def no_loop_step():
        with pytest.raises(RuntimeError):
            state["it"].__anext__()

    run_on(asyncio.new_event_loop, open_it)
    texts = [run_on(asyncio.new_event_loop, step)]
    no_loop_step()
    texts.append(run_on(loop_factory("uvloop"), step))
    other = threading.Thread(target=lambda: texts.append(run_on(asyncio.new_event_loop, step)))
    other.start()
    other.join(60)
    no_loop_step()
    texts.append(run_on(OwnFutureLoop, step))
    texts.append(run_on(asyncio.new_event_loop, step))
    assert texts == [f"(partial {sum(range(1, n + 1))})" for n in range(1, 6)]


@pytest.mark.parametrize("make_it", [
    lambda s: s.events(),
    lambda s: voice.VoiceSession.open(s, voice.VoiceMode.live()).events(),
], ids=["stream", "voice"])
@pytest.mark.parametrize("call, message", [
    (lambda it: it.__anext__(1), "expected 0 arguments, got 1"),
    (lambda it: it.__anext__(None, None), "expected 0 arguments, got 2"),
    (lambda it: it.__anext__(x=1), "wrapper __anext__() takes no keyword arguments"),
])
def test_anext_called_by_name_refuses_arguments_and_takes_nothing(make_it, call, message):
    async def main():
        s = await queued_stream([2])
        it = make_it(s)
        with pytest.raises(TypeError) as e:
            call(it)
        assert str(e.value) == message
        assert type(it).__anext__.__doc__ == "Return a value or raise StopAsyncIteration."
        first = await it.__anext__()  # nothing was taken by the refused calls
        return first.to_dict()["text"]

    assert run_on(asyncio.new_event_loop, main) == "(partial 2)"


def test_completed_steps_follow_the_loops_debug_mode(factory):
    # A loop in debug mode records where each future was made; the steps whose
    # item is already there keep to that as the loop's mode changes, and their
    # futures answer like any other finished one.
    async def main():
        loop = asyncio.get_running_loop()
        s = await queued_stream([1, 2, 3, 4])
        it = s.events()
        seen = []
        for debug in (False, True, False, True):
            loop.set_debug(debug)
            step = it.__anext__()
            check_completed(step)
            assert not step.cancelled() and step.exception() is None
            assert step.cancel() is False
            seen.append((bool(step._source_traceback), step.result().to_dict()["text"]))
            assert (await step).to_dict()["text"] == seen[-1][1]
        loop.set_debug(False)
        await s.close()
        both = await asyncio.gather(it.__anext__(), it.__anext__(), return_exceptions=True)
        return seen, [type(x) for x in both]

    seen, tail = run_on(factory, main)
    assert seen == [(False, "(partial 1)"), (True, "(partial 3)"), (False, "(partial 6)"),
                    (True, "(partial 10)")]
    assert tail == [StopAsyncIteration, StopAsyncIteration]
