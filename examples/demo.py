"""A short tour of velto_agents' compiled core. Needs no service and no key."""

import asyncio
import json
import os
import sys

import velto_agents
from velto_agents._native import context, core, errors, parser, stt, voice

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from observability_demo import print_run_tree_demo  # noqa: E402


def section(title):
    print(f"\n== {title}")


def main():
    print(f"velto_agents {velto_agents.__version__}")

    section("identifiers")
    run = core.RunId.generate()
    agent = core.AgentId("agent-planner")
    print(run, repr(agent), hash(agent))
    print("same text, same hash across classes:", hash(core.ToolId("x")) == hash(core.AgentId("x")))

    section("budgets")
    tokens = core.TokenBudget(1000)
    tokens.reserve(200)
    tokens.consume(500)
    print(tokens, "split for 3 workers:", tokens.split(3))
    iterations = core.IterationBudget(2)
    for step in range(3):
        try:
            iterations.consume_one()
            print(f"iteration {step + 1}: {iterations}")
        except errors.BudgetExhausted as exc:
            print(f"iteration {step + 1}: stopped ({exc})")
    print(core.MoneyBudget(2.5), core.TimeBudget(30_000))

    section("memory")
    item = core.MemoryItem(
        "note-1", core.MemoryKind.episodic(), core.MemoryNamespace.agent(agent.value),
        {"text": "user prefers metric units", "confidence": 0.9}, tags=["prefs"])
    print(item)
    print("payload as JSON:", json.dumps(item.payload))
    print(core.MemoryChunk("note-1", "user prefers metric units", 0.87, 6))

    section("token usage")
    usage = core.TokenUsage(input_tokens=1200, output_tokens=300, cached_tokens=800)
    print(usage, "total:", usage.total_tokens, core.FinishReason("stop"))

    section("context assembly under a token budget")
    budget = core.TokenBudget(100)
    fragments = [
        context.ContextFragment("system", 255, 10, "Answer briefly."),
        context.ContextFragment("history", 1, 500, "an old, long conversation ..."),
        context.ContextFragment("question", 200, 5, "Where should we eat?"),
    ]
    rendered = context.assemble(fragments, budget)
    print(rendered, "->", budget)
    print(repr(rendered.join("\n")))

    section("output parsers")
    asyncio.run(parsers())

    section("speech to text (mock backend)")
    asyncio.run(speech_to_text())

    section("voice sessions over a live transcription")
    asyncio.run(voice_sessions())

    section("observability: the run tree of a small agent")
    print_run_tree_demo()


async def parsers():
    print(await parser.JsonParser().parse('```json\n{"city": "Paris", "days": 2}\n```'))
    streaming = parser.StreamingPartialJsonParser()
    for piece in ['{"city": "Paris", "days": [1', ', 2', ']}']:
        print(f"  fed {piece!r:18} -> {streaming.feed(piece)}")


async def speech_to_text():
    backend = stt.mock_speech_to_text(text="turn left at the lights")
    print(backend.backend_kind(), backend.transport_kind(), backend.capabilities())
    transcript = await backend.transcribe(stt.audio_pcm([0.0] * 24000, 16000, 1))
    print(transcript, "segments:", transcript.segments)
    session = await backend.open_stream(format="wav")
    # Chunks started together still reach the session in call order.
    await asyncio.gather(*(session.push_audio(b"\0" * 640) for _ in range(3)))
    await session.finish()
    await session.close()
    async for event in session.events():
        print(" ", event, event.to_dict())


async def voice_sessions():
    backend = stt.mock_speech_to_text(text="book a table for two")
    for mode in (voice.VoiceMode.live(), voice.VoiceMode.turn_based(700)):
        session = await backend.open_stream(format="wav")
        for _ in range(2):
            await session.push_audio(b"\0" * 640)
        await session.finish()
        await session.close()
        # The voice session takes the streaming session for good.
        turns = voice.VoiceSession.open(session, mode)
        print(turns.mode())
        async for event in turns.events():
            print(" ", event)


if __name__ == "__main__":
    main()
