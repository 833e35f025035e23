"""Round trip of one 20 ms audio chunk (24 kHz, 16-bit mono: 960 bytes) through
a realtime session: from push_audio to the matching "audio_out" event, through
a loopback OpenAI Realtime echo service that answers each audio message at
once. In both clients the event reader is already waiting when the audio is
pushed, as in an application that reads events in a task of its own. Our session (driven through the test-only extension) runs next to a
Python `websockets` client doing the same base64 and JSON work, with 1 and 50
sessions at once. The same exchange also runs through the public API
(`tts.RealtimeSession.push_audio` and `tts.RealtimeEventIter.__anext__` on a
backend whose base URL is the echo service), next to the same baseline; its
timed rounds check the event's kind, and the warm-up checks its audio. The
echo service runs in a process of its own. Needs the test-only extension
(VELTO_TESTEXT_DIR)."""

import asyncio
import base64
import json
import multiprocessing
import os
import statistics
import sys
import time

sys.path.insert(0, os.environ.get("VELTO_TESTEXT_DIR", "build/test/native/py-bindings"))
import _velto_testext as probes  # noqa: E402
from websockets.asyncio.client import connect  # noqa: E402
from websockets.asyncio.server import serve  # noqa: E402

CHUNK = os.urandom(960)


def echo_service(port_out):
    async def handler(ws):
        async for message in ws:
            body = json.loads(message)
            if body.get("type") == "input_audio_buffer.append":
                await ws.send(json.dumps({"type": "response.audio.delta", "delta": body["audio"]}))

    async def main():
        async with serve(handler, "127.0.0.1", 0, compression=None, ping_interval=None, max_size=None) as server:
            port_out.put(server.sockets[0].getsockname()[1])
            await asyncio.Future()

    asyncio.run(main())


class Ours:
    def __init__(self, url):
        self.url = url

    async def open(self):
        settings = {"base_url": self.url, "api_key": "bench-key"}
        self.handle = await probes.rt_open("openai_realtime", settings, {})
        self.stream = probes.rt_events(self.handle)

    async def round_trip(self):
        # As in an application, the event reader is already waiting when the
        # audio is pushed.
        pending = probes.rt_next(self.stream)
        await probes.rt_op(self.handle, "push_audio", CHUNK)
        event = await pending
        assert event["kind"] == "audio_out" and event["bytes"] == CHUNK

    async def close(self):
        await probes.rt_op(self.handle, "close")
        while await probes.rt_next(self.stream) is not None:
            pass


class Public:
    """The same exchange through `tts.RealtimeSession` and its event iterator."""

    checked = False

    def __init__(self, url):
        self.url = url

    async def open(self):
        backend = probes.tts_backend_at("openai_realtime", self.url, "bench-key")
        self.session = await backend.open_realtime()
        self.events = self.session.events()

    async def round_trip(self):
        pending = self.events.__anext__()
        await self.session.push_audio(CHUNK)
        event = await pending
        assert event.kind == "audio_out"
        if not self.checked:  # once, in the warm-up: the audio made the trip whole
            assert bytes(event.to_dict()["chunk"]["bytes"]) == CHUNK
            self.checked = True

    async def close(self):
        await self.session.close()
        async for _ in self.events:
            pass


class Baseline:
    def __init__(self, url):
        self.url = url

    async def open(self):
        self.ws = await connect(self.url + "?model=gpt-4o-realtime-preview", compression=None, ping_interval=None,
                                max_size=None, additional_headers={"Authorization": "Bearer bench-key"})
        await self.ws.send(json.dumps({"session": {"instructions": "", "modalities": ["audio", "text"],
                                                   "voice": "alloy"}, "type": "session.update"},
                                      sort_keys=True, separators=(",", ":")))

    async def round_trip(self):
        pending = asyncio.ensure_future(self.ws.recv())
        message = {"audio": base64.b64encode(CHUNK).decode(), "type": "input_audio_buffer.append"}
        await self.ws.send(json.dumps(message, sort_keys=True, separators=(",", ":")))
        event = json.loads(await pending)
        assert event["type"] == "response.audio.delta" and base64.b64decode(event["delta"]) == CHUNK

    async def close(self):
        await self.ws.close()


async def measure(sessions, rounds):
    """Median microseconds of one round trip, every session in step."""
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        await asyncio.gather(*(s.round_trip() for s in sessions))
        times.append((time.perf_counter() - start) * 1e6)
    return statistics.median(times)


async def main(port):
    url = f"ws://127.0.0.1:{port}/v1/realtime"
    figures = []
    for count in (1, 50):
        kinds = {"ours": Ours, "public": Public, "baseline": Baseline}
        sessions = {}
        for name, make in kinds.items():
            sessions[name] = [make(url) for _ in range(count)]
            for s in sessions[name]:
                await s.open()
            await measure(sessions[name], 50)  # warm up
        samples = {name: [] for name in kinds}
        # Short rounds alternate so that a shared machine's drifts hit both alike.
        for _ in range(15):
            for name in kinds:
                samples[name].append(await measure(sessions[name], 40 if count == 1 else 10))
        for name in kinds:
            for s in sessions[name]:
                await s.close()
        ours = statistics.median(samples["ours"])
        public = statistics.median(samples["public"])
        base = statistics.median(samples["baseline"])
        label = f"audio round trip, {count} session{'s' if count > 1 else ''} (us)"
        figures.append((label, ours, base))
        figures.append(("public API: " + label, public, base))
    for figure, ours, base in figures:
        print(f"{figure}: ours={ours:.1f} baseline={base:.1f} ratio={ours / base:.2f}")


if __name__ == "__main__":
    ports = multiprocessing.Queue()
    server = multiprocessing.Process(target=echo_service, args=(ports,), daemon=True)
    server.start()
    try:
        asyncio.run(main(ports.get(timeout=30)))
    finally:
        server.terminate()
        server.join()
