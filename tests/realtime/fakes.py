"""A scriptable fake of a realtime voice service on 127.0.0.1 (websockets),
plain ws or wss with a test CA. Every connection is recorded: its request
path, query pairs and headers, and every message the client sent."""

import asyncio
import base64
import json
import ssl
import urllib.parse
from dataclasses import dataclass, field

import trustme
from websockets.asyncio.server import serve


def sorted_compact(value) -> str:
    """The JSON text a client message must match byte for byte."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


@dataclass
class Conn:
    ws: object
    path: str  # as sent, percent-encoding kept
    raw_query: str
    query: list  # decoded (key, value) pairs in order
    headers: list  # (lower-case name, value) in order
    received: list = field(default_factory=list)  # str for text, bytes for binary
    arrived: asyncio.Event = field(default_factory=asyncio.Event)  # set on each message
    ended: asyncio.Event = field(default_factory=asyncio.Event)  # the client's side is gone
    close_code: int | None = None
    reading: asyncio.Event = field(default_factory=asyncio.Event)  # cleared: stop reading

    def header(self, name):
        values = [v for (n, v) in self.headers if n == name.lower()]
        return values[-1] if values else None

    async def wait_messages(self, count, timeout=20):
        async def enough():
            while len(self.received) < count:
                self.arrived.clear()
                if len(self.received) >= count:
                    break
                await self.arrived.wait()

        await asyncio.wait_for(enough(), timeout)
        return self.received[:count]

    async def send(self, message):
        await self.ws.send(message if isinstance(message, (str, bytes)) else json.dumps(message))


class FakeRealtime:
    def __init__(self, tls: bool, echo: str | None = None, max_queue: int = 16):
        self.tls = tls
        self.echo = echo  # "openai", "gemini" or "convai": answer audio at once
        self.max_queue = max_queue
        self.ca = trustme.CA() if tls else None
        self.conns: list[Conn] = []
        self.connected = asyncio.Event()
        self.reject_status: int | None = None  # refuse the opening handshake
        self.port = 0
        self._server = None

    @property
    def ca_pem(self) -> str | None:
        return self.ca.cert_pem.bytes().decode() if self.ca else None

    def url(self, path: str) -> str:
        scheme = "wss" if self.tls else "ws"
        return f"{scheme}://127.0.0.1:{self.port}{path}"

    async def start(self):
        context = None
        if self.tls:
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            self.ca.issue_cert("127.0.0.1").configure_cert(context)
        self._server = await serve(
            self._handle,
            "127.0.0.1",
            0,
            ssl=context,
            process_request=self._process_request,
            max_queue=self.max_queue,
            max_size=None,
            compression=None,
            ping_interval=None,
        )
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self):
        for conn in self.conns:
            conn.reading.set()  # a paused handler must see its connection end
        self._server.close()
        await self._server.wait_closed()

    async def _process_request(self, connection, request):
        if self.reject_status is not None:
            return connection.respond(self.reject_status, "refused\n")
        return None

    async def next_conn(self, timeout=20):
        await asyncio.wait_for(self.connected.wait(), timeout)
        self.connected.clear()
        return self.conns[-1]

    async def _handle(self, ws):
        request = ws.request
        path, _, raw_query = request.path.partition("?")
        conn = Conn(
            ws=ws,
            path=path,
            raw_query=raw_query,
            query=urllib.parse.parse_qsl(raw_query, keep_blank_values=True),
            headers=[(k.lower(), v) for (k, v) in request.headers.raw_items()],
        )
        conn.reading.set()
        self.conns.append(conn)
        self.connected.set()
        try:
            while True:
                await conn.reading.wait()
                message = await ws.recv()
                conn.received.append(message)
                conn.arrived.set()
                if self.echo:
                    reply = echo_reply(self.echo, message)
                    if reply is not None:
                        await ws.send(reply)
        except Exception:
            pass
        finally:
            conn.close_code = ws.close_code
            conn.ended.set()
            conn.arrived.set()


def echo_reply(kind, message):
    """The service's audio answer to one audio message of the client, at once."""
    if not isinstance(message, str):
        return None
    body = json.loads(message)
    if kind == "openai" and body.get("type") == "input_audio_buffer.append":
        return json.dumps({"type": "response.audio.delta", "delta": body["audio"]})
    if kind == "gemini" and "realtime_input" in body:
        data = body["realtime_input"]["media_chunks"][0]["data"]
        return json.dumps(
            {"serverContent": {"modelTurn": {"parts": [{"inlineData": {"mimeType": "audio/pcm;rate=24000", "data": data}}]}}}
        )
    if kind == "convai" and "user_audio_chunk" in body:
        return json.dumps({"type": "audio", "audio_event": {"audio_base_64": body["user_audio_chunk"]}})
    return None


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()
