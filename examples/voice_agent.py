"""A small voice agent: audio in, user turns out, a spoken reply streamed back.

Each user utterance goes into a live speech-to-text stream as 20 ms chunks of
16 kHz PCM; a voice session turns the stream's results into user turns; a tiny
rule-based agent answers; the answer is synthesised as a stream of numbered
audio chunks. One line is printed per event.

    python examples/voice_agent.py                  # mock backends: no key, no network
    python examples/voice_agent.py --real           # real services, keys from the environment
    python examples/voice_agent.py --real --audio question.wav
    python examples/voice_agent.py --real --dry-run # only show which services would be used

With --real, speech-to-text is Deepgram when DEEPGRAM_API_KEY is set, else
AssemblyAI with ASSEMBLYAI_API_KEY; text-to-speech is ElevenLabs when
ELEVENLABS_API_KEY is set, else OpenAI with OPENAI_API_KEY. The keys are handed
to the backends as "env:NAME" references: this script never keeps or prints one.
"""

import argparse
import array
import asyncio
import io
import math
import os
import sys
import time
import wave
from typing import Callable, NamedTuple

from velto_agents._native import stt, tts, voice

RATE = 16000  # Hz, mono, 16-bit samples
CHUNK_MS = 20

# What the user says in the mock run: the mock recogniser "hears" each line.
SCRIPT = ["book a table for two", "seven tonight, please", "thanks, that's all"]

# The agent: the first rule whose keyword is in the user's turn gives the reply.
RULES = [
    ("table", "Sure, a table for two. What time would you like?"),
    ("seven", "Done: a table for two at seven tonight."),
    ("thank", "You're welcome. Enjoy your dinner!"),
]
FALLBACK = "Sorry, I did not catch that. Could you say it again?"

# Real services, in order of preference: (key variable, service, factory,
# voice for text-to-speech or chunk length for speech-to-text).
REAL_STT = [("DEEPGRAM_API_KEY", "Deepgram", stt.stt_deepgram, CHUNK_MS),
            # AssemblyAI's live API refuses chunks shorter than 50 ms.
            ("ASSEMBLYAI_API_KEY", "AssemblyAI", stt.stt_assemblyai, 100)]
REAL_TTS = [("ELEVENLABS_API_KEY", "ElevenLabs", tts.tts_elevenlabs, "21m00Tcm4TlvDq8ikWAM"),
            ("OPENAI_API_KEY", "OpenAI", tts.tts_openai, "alloy")]


class Usage(Exception):
    """A problem with how the demo was started: printed without a traceback."""


def reply_to(text):
    lowered = text.lower()
    return next((answer for keyword, answer in RULES if keyword in lowered), FALLBACK)


def made_up_speech(text):
    """Voice-like PCM for one utterance: a vowel-ish tone per word, then a pause."""
    samples = array.array("h")
    for i, _ in enumerate(text.split()):
        pitch = 140 + 25 * (i % 3)
        n = RATE * 22 // 100  # 220 ms a word
        for k in range(n):
            envelope = math.sin(math.pi * k / n)
            t = k / RATE
            value = 0.5 * math.sin(2 * math.pi * pitch * t) + 0.3 * math.sin(2 * math.pi * 3 * pitch * t)
            samples.append(int(9000 * envelope * value))
    samples.extend([0] * (RATE * 3 // 10))  # 300 ms of silence ends the turn
    return samples.tobytes()


def read_wav(path):
    try:
        with wave.open(path, "rb") as f:
            if (f.getnchannels(), f.getsampwidth(), f.getframerate()) == (1, 2, RATE):
                return f.readframes(f.getnframes())
    except (OSError, EOFError, wave.Error) as failure:
        raise Usage(f"{path}: {failure}") from None
    raise Usage(f"{path}: needs 16-bit mono {RATE} Hz WAV audio")


def wav_stream(pcm, chunk_ms):
    """The WAV header, then the samples in chunks of `chunk_ms` milliseconds."""
    out = io.BytesIO()
    with wave.open(out, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(RATE)
        f.writeframes(pcm)
    data = out.getvalue()
    header, step = data[:len(data) - len(pcm)], RATE * 2 * chunk_ms // 1000
    return [header] + [pcm[i:i + step] for i in range(0, len(pcm), step)]


def choose(choices, what):
    """The first service whose key variable is set, or a Usage error naming them all."""
    for choice in choices:
        if os.environ.get(choice[0]):
            return choice
    names = " or ".join(f"{variable} ({service})" for variable, service, *_ in choices)
    raise Usage(f"--real needs a {what} key: set {names}")


class Backends(NamedTuple):
    recogniser: Callable  # the speech-to-text backend for one utterance (given its mock text)
    synthesiser: object
    voice: str
    chunk_ms: int
    keys: str


def backends(real):
    if not real:
        return Backends(lambda line: stt.mock_speech_to_text(text=line), tts.mock_tts(), "demo",
                        CHUNK_MS, "no keys")
    picked, missing = [], []
    for choices, what in ((REAL_STT, "speech-to-text"), (REAL_TTS, "text-to-speech")):
        try:
            picked.append(choose(choices, what))
        except Usage as problem:
            missing.append(str(problem))
    if missing:
        raise Usage("\n".join(missing))
    (stt_var, _, stt_factory, chunk_ms), (tts_var, _, tts_factory, voice_id) = picked
    # Keys go in as references: each backend reads its variable per request.
    recogniser = stt_factory(f"env:{stt_var}")
    return Backends(lambda line: recogniser, tts_factory(f"env:{tts_var}"), voice_id, chunk_ms,
                    f"keys from {stt_var} and {tts_var}")


async def hear(recogniser, pcm, chunk_ms, live):
    """Pushes one utterance and returns the text of the user turns heard in it."""
    session = await recogniser.open_stream(format="wav")
    chunks = wav_stream(pcm, chunk_ms)
    for chunk in chunks:
        await session.push_audio(chunk)
        if live:  # a real service expects audio at the pace it is spoken
            await asyncio.sleep(chunk_ms / 1000)
    await session.finish()
    await session.close()
    print(f"  audio in   {len(chunks) - 1} chunks of {chunk_ms} ms "
          f"({len(pcm) / 2 / RATE:.2f} s of {RATE // 1000} kHz PCM)")
    # The voice session takes the stream over for good and reads its results
    # until the stream ends: one stream per utterance, push-to-talk style.
    turns = voice.VoiceSession.open(session, voice.VoiceMode.turn_based(700))
    heard = []
    async for event in turns.events():
        print(f"  voice      {event!r}")
        if event.kind == "user_turn":
            heard.append(event.to_dict()["text"])
    return " ".join(heard)


async def speak(synthesiser, voice_id, text):
    """Streams the reply's audio; returns (chunks, bytes)."""
    started = time.perf_counter()
    request = tts.tts_request(text, tts.voice_library(voice_id))
    stream = await synthesiser.synthesize_stream(request)
    count = size = 0
    async for chunk in stream.events():
        if count == 0:
            first_ms = (time.perf_counter() - started) * 1000
        count, size = count + 1, size + len(chunk.bytes())
        print(f"  tts chunk  seq={chunk.seq} bytes={len(chunk.bytes())} final={chunk.is_final}")
    await stream.close()
    first = f", first after {first_ms:.0f} ms" if count else ""
    print(f"  reply      {count} chunks, {size} bytes of audio{first}")
    return count, size


async def run(args):
    setup = backends(args.real)
    listener, speaker = setup.recogniser(SCRIPT[0]), setup.synthesiser
    print(f"voice agent: speech-to-text {listener.backend_kind()} ({listener.transport_kind()}), "
          f"text-to-speech {speaker.backend_kind()} ({speaker.transport_kind()}), {setup.keys}")
    if args.dry_run:
        return
    if args.audio:
        utterances = [(None, read_wav(path)) for path in args.audio]
    elif args.real:
        print("(the made-up audio carries no words: pass --audio FILE.wav to speak to the agent)")
        utterances = [(None, made_up_speech(SCRIPT[0]))]
    else:
        utterances = [(line, made_up_speech(line)) for line in SCRIPT]

    started = time.perf_counter()
    heard = chunks = size = 0
    for number, (line, pcm) in enumerate(utterances, 1):
        print(f"\nturn {number}")
        text = await hear(setup.recogniser(line), pcm, setup.chunk_ms, live=args.real)
        heard += bool(text)
        answer = reply_to(text)
        print(f"  agent      {answer}")
        count, total = await speak(speaker, setup.voice, answer)
        chunks, size = chunks + count, size + total
    print(f"\nsummary: {len(utterances)} turns, {heard} heard, {chunks} audio chunks, "
          f"{size} bytes of speech out, {time.perf_counter() - started:.2f} s")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--real", action="store_true",
                        help="use real services, chosen by the API keys set in the environment")
    parser.add_argument("--audio", action="append", metavar="FILE.wav",
                        help="a 16-bit mono 16 kHz WAV file to say to the agent (repeatable)")
    parser.add_argument("--dry-run", action="store_true",
                        help="show which services would be used, then stop")
    args = parser.parse_args(argv)
    try:
        asyncio.run(run(args))
    except Usage as problem:
        for line in str(problem).splitlines():
            print(f"voice agent: {line}", file=sys.stderr)
        return 2
    except RuntimeError as failure:
        if not args.real:
            raise
        # A service's refusal or a lost connection: its text says which.
        print(f"voice agent: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
