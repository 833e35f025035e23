"""An event iterator whose step was left behind on a loop that ended.

The everyday "next event or a timeout" pattern: `asyncio.wait` on
`ensure_future(it.__anext__())` with a timeout, the timeout hits, and the loop
ends (`asyncio.run` or `uvloop.run`, which cancel tasks, not bare futures) or
is closed by hand. The
step's body is still waiting for an item; the item that reaches it cannot be
delivered to a future whose loop is gone. That item must go back to the front
and the line of steps must move on: on a new loop the same iterator delivers
every later event exactly once, in order, and then ends. The failed
scheduling is still printed to standard error.

Each case runs in a process of its own with a timeout, so a wedged iterator
fails its case instead of hanging the run."""

import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent('''
    import asyncio, sys, time
    sys.path.insert(0, sys.argv[1])
    import _velto_testext as testext
    from velto_agents._native import observability, stt, tts, voice

    kind, ending = sys.argv[2], sys.argv[3]
    N = 5

    # Each kind: open() -> (source, iterator), made on the first loop;
    # produce(source) makes N distinct events and then ends the stream, on
    # the second loop; key(event) names an event; expected lists the keys.

    async def open_stream_events():
        session = await stt.mock_speech_to_text(text="end").open_stream()
        return session, session.events()

    async def produce_stream_events(session):
        for _ in range(N):
            await session.push_audio(b"x")
        await session.finish()
        await session.close()

    async def open_audio_chunks():
        backend = testext.tts_scripted([], False)
        stream = await backend.synthesize_stream(tts.tts_request("hi", tts.voice_library("v")))
        return backend, stream.events()

    async def produce_audio_chunks(backend):
        for n in range(N):
            testext.tts_scripted_feed(backend, {"seq": n, "final": n == N - 1, "size": 2})
        testext.tts_scripted_feed(backend, None)

    async def open_realtime_events():
        session = await tts.mock_tts().open_realtime()
        return session, session.events()

    async def produce_realtime_events(session):
        for n in range(N):
            await session.push_text(f"t{n}")
        await session.close()

    async def open_voice_events():
        session = testext.voice_scripted([], voice.VoiceMode.live(), False)
        return session, session.events()

    async def produce_voice_events(session):
        testext.voice_feed([{"kind": "speaker_turn", "speaker": {"id": n}, "at_ms": n} for n in range(N)])
        testext.voice_feed(None)

    async def open_bus_events():
        bus = observability.EventBus()
        return bus, bus.stream()

    async def produce_bus_events(bus):
        for n in range(N):
            bus.emit_run("backpressure", run_id=f"r{n}")
        # The stream ends once its bus is gone (the holder drops it below).

    def realtime_key(event):
        d = event.to_dict()
        return (d["kind"], d.get("text"))

    KINDS = {
        "stream_events": (open_stream_events, produce_stream_events,
                          lambda e: e.to_dict().get("text") or e.to_dict()["segment"]["text"],
                          [f"(partial {n + 1})" for n in range(N)] + ["end"]),
        "audio_chunks": (open_audio_chunks, produce_audio_chunks, lambda c: c.seq, list(range(N))),
        "realtime_events": (open_realtime_events, produce_realtime_events, realtime_key, None),
        "voice_events": (open_voice_events, produce_voice_events, lambda e: e.to_dict()["id"],
                         list(range(N))),
        "bus_events": (open_bus_events, produce_bus_events, lambda e: e.run_id,
                       [f"r{n}" for n in range(N)]),
    }
    open_fn, produce, key, expected = KINDS[kind]
    if expected is None:  # the mock realtime session answers each text with three events
        expected = []
        for n in range(N):
            expected += [("outbound_text", f"t{n}"), ("audio_out", None), ("done", None)]

    holder = {}

    async def first():
        holder["source"], holder["it"] = await open_fn()
        step = asyncio.ensure_future(holder["it"].__anext__())
        done, _ = await asyncio.wait({step}, timeout=0.05, return_when=asyncio.FIRST_COMPLETED)
        assert not done, "the step had nothing to deliver yet"
        holder["dead"] = step

    if ending == "run":
        asyncio.run(first())
    elif ending == "uvloop":
        import uvloop
        uvloop.run(first())
    elif ending == "close":  # the loop is closed by hand
        loop = asyncio.new_event_loop()
        loop.run_until_complete(first())
        loop.close()
    else:  # "idle": the events come while the loop sits idle, then it is closed
        loop = asyncio.new_event_loop()
        loop.run_until_complete(first())
        asyncio.run(produce(holder["source"]))
        time.sleep(0.3)  # the dead step's outcome waits at the idle loop
        loop.close()

    async def second():
        it = holder["it"]
        if ending != "idle":
            await produce(holder["source"])
        if kind == "bus_events":
            del holder["source"]  # the bus goes: its stream ends after what it queued
        got = []
        while True:
            try:
                event = await asyncio.wait_for(it.__anext__(), 10)
            except StopAsyncIteration:
                break
            got.append(key(event))
        assert got == expected, (got, expected)
        for _ in range(2):  # the end repeats
            try:
                await asyncio.wait_for(it.__anext__(), 10)
            except StopAsyncIteration:
                pass
            else:
                raise AssertionError("an item after the end")
        assert not holder["dead"].done()  # the dead step got nothing

    asyncio.run(second())
    print("OK")
''')

KINDS = ["stream_events", "audio_chunks", "realtime_events", "voice_events", "bus_events"]


# How the first loop ends. In "idle" the outcome reached the loop before it
# closed, and goes nowhere with the callbacks the closing loop drops; in the
# others it comes once the loop has closed, which can no longer take it.
ENDINGS = ["run", "close", "uvloop", "idle"]


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("kind", KINDS)
def test_step_left_on_an_ended_loop_loses_nothing(testext, kind, ending):
    testext_dir = os.path.dirname(testext.__file__)
    out = subprocess.run([sys.executable, "-c", SCRIPT, testext_dir, kind, ending],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout.strip() == "OK", out.stderr[-3000:]
    # The dead step's outcome, for a loop that has closed, is dropped without
    # a word: its item went back to the queue, which is what counts.
    assert "Event loop is closed" not in out.stderr and "Traceback" not in out.stderr, out.stderr[-3000:]
