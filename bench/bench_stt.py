"""200 concurrent one-request transcriptions against a local fake Deepgram
service: through the native backend (one backend, its shared HTTP client)
next to the same requests made with aiohttp from Python, in the same run,
over plain HTTP and over TLS with a test CA. Prints the first round (which
opens the connections) and the best later round, and the connections each
side opened for all its rounds.

Needs the test-only extension: VELTO_TESTEXT_DIR=<build>/native/py-bindings."""

import asyncio
import importlib
import os
import ssl
import sys
import time

import aiohttp

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from tests.stt.fakes import FakeService, Reply  # noqa: E402

CONCURRENCY = 200
ROUNDS = 3
AUDIO = os.urandom(32 * 1024)
REPLY = {
    "metadata": {"duration": 1.0},
    "results": {"channels": [{"alternatives": [{"transcript": "hello world"}]}],
                "utterances": [{"transcript": "hello world", "start": 0.0, "end": 1.0, "speaker": 0}]},
}


def testext():
    path = os.environ.get("VELTO_TESTEXT_DIR")
    if not path:
        sys.exit("set VELTO_TESTEXT_DIR to the directory of _velto_testext")
    sys.path.insert(0, path)
    return importlib.import_module("_velto_testext")


async def native_round(ext, backend):
    results = await asyncio.gather(
        *(ext.stt_transcribe(backend, None, AUDIO, {"format": "mp3"}) for _ in range(CONCURRENCY)))
    assert all(r["text"] == "hello world" for r in results)


async def python_round(session, url):
    async def one():
        async with session.post(url, params=[("model", "nova-3"), ("detect_language", "true"),
                                             ("punctuate", "true"), ("smart_format", "true"),
                                             ("utterances", "true")],
                                data=AUDIO, headers={"Authorization": "Token k",
                                                     "Content-Type": "audio/mpeg"}) as reply:
            body = await reply.json(content_type=None)
            return body["results"]["channels"][0]["alternatives"][0]["transcript"]

    results = await asyncio.gather(*(one() for _ in range(CONCURRENCY)))
    assert all(r == "hello world" for r in results)


async def measure(run_round):
    """The first round (connections opened) and the best of the later ones."""
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        await run_round()
        times.append(time.perf_counter() - start)
    return times[0], min(times[1:])


async def main():
    ext = testext()
    rows = []
    for tls in (False, True):
        scheme = "https" if tls else "http"

        fake = await FakeService(tls=tls).start()
        fake.script("POST /v1/listen", Reply(body=REPLY))
        backend = ext.stt_backend("deepgram", fake.settings("/v1/", api_key="k"))
        native = await measure(lambda: native_round(ext, backend))
        rows.append((scheme, "native backend", native, len(fake.peers), len(fake.seen)))
        await fake.stop()

        fake = await FakeService(tls=tls).start()
        fake.script("POST /v1/listen", Reply(body=REPLY))
        context = ssl.create_default_context(cadata=fake.ca_pem) if tls else None
        connector = aiohttp.TCPConnector(limit=0, ssl=context if tls else True)
        async with aiohttp.ClientSession(connector=connector) as session:
            python = await measure(lambda: python_round(session, fake.url("/v1/listen")))
        rows.append((scheme, "aiohttp", python, len(fake.peers), len(fake.seen)))
        await fake.stop()

    print(f"{CONCURRENCY} concurrent transcriptions, {len(AUDIO) // 1024} KiB each, {ROUNDS} rounds")
    print(f"{'':<7}{'client':<16}{'first round (ms)':>17}{'best later (ms)':>16}{'connections':>13}{'requests':>10}")
    for scheme, name, (first, best), connections, requests in rows:
        print(f"{scheme:<7}{name:<16}{first * 1000:>17.1f}{best * 1000:>16.1f}{connections:>13}{requests:>10}")
    for scheme in ("http", "https"):
        native, python = (r[2] for r in rows if r[0] == scheme)
        print(f"ratio native / aiohttp, {scheme}: first round {native[0] / python[0]:.2f}, "
              f"later {native[1] / python[1]:.2f}")


if __name__ == "__main__":
    asyncio.run(main())
