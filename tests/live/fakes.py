"""Scriptable fakes of live transcription services on 127.0.0.1: a WebSocket
server (the `websockets` library), plain or TLS with a test CA, and a raw TCP
server for peers that never answer a handshake."""

import asyncio
import base64
import hashlib
import ssl
from dataclasses import dataclass, field
from http import HTTPStatus
from urllib.parse import parse_qsl, urlsplit

import trustme
from websockets.asyncio.server import serve
from websockets.exceptions import ConnectionClosed

# The end-of-audio messages of the two services.
END_OF_AUDIO = ('{"type":"Terminate"}', '{"type":"CloseStream"}')


@dataclass
class Seen:
    """One connection as the fake saw it."""

    path: str  # as sent, percent-encoding kept
    query: list  # (key, value) pairs in order, decoded
    headers: list  # (lower-case name, value) in order
    messages: list = field(default_factory=list)  # ("text", str) or ("binary", bytes), in order
    closed_by_client: bool = False  # a close frame arrived
    ended: asyncio.Event = field(default_factory=asyncio.Event)

    def header(self, name):
        values = [v for k, v in self.headers if k == name]
        assert len(values) <= 1, values
        return values[0] if values else None

    @property
    def audio(self):
        return [data for kind, data in self.messages if kind == "binary"]

    @property
    def texts(self):
        return [data for kind, data in self.messages if kind == "text"]


class FakeLive:
    """A WebSocket service. `initial` messages are sent right after the
    handshake; `on_audio(data)` gives the messages to answer each binary
    message with; at an end-of-audio message the `final` messages are sent and
    the connection is closed. `drop_after_audio` aborts the connection at the
    first binary message. `refuse` answers the opening request with that
    status."""

    def __init__(self, tls=False):
        self.tls = tls
        self.ca = trustme.CA() if tls else None
        self.seen: list[Seen] = []
        self.initial: list[str] = []
        self.final: list[str] = []
        self.on_audio = None
        self.drop_after_audio = False
        self.refuse: int | None = None
        self.close_after_initial = False
        self._server = None
        self.port = 0

    async def start(self):
        context = None
        if self.tls:
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            self.ca.issue_cert("localhost", "127.0.0.1").configure_cert(context)
        self._server = await serve(
            self._handle, "127.0.0.1", 0, ssl=context, process_request=self._process,
            ping_interval=None, max_size=None, compression=None,
        )
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self):
        self._server.close()
        await self._server.wait_closed()

    def url(self, path="/v1/listen", host="127.0.0.1"):
        scheme = "wss" if self.tls else "ws"
        return f"{scheme}://{host}:{self.port}{path}"

    @property
    def ca_pem(self):
        return self.ca.cert_pem.bytes().decode()

    def _process(self, connection, request):
        if self.refuse is not None:
            self.seen.append(self._record(request))
            return connection.respond(HTTPStatus(self.refuse), "refused\n")
        return None

    @staticmethod
    def _record(request):
        parts = urlsplit(request.path)
        return Seen(
            path=request.path,
            query=parse_qsl(parts.query, keep_blank_values=True),
            headers=[(k.lower(), v) for k, v in request.headers.raw_items()],
        )

    async def _handle(self, conn):
        seen = self._record(conn.request)
        self.seen.append(seen)
        try:
            for message in self.initial:
                await conn.send(message)
            if self.close_after_initial:
                await conn.close()
                return
            async for message in conn:
                if isinstance(message, bytes):
                    seen.messages.append(("binary", message))
                    if self.drop_after_audio:
                        conn.transport.abort()
                        return
                    if self.on_audio:
                        for reply in self.on_audio(message):
                            await conn.send(reply)
                else:
                    seen.messages.append(("text", message))
                    if message in END_OF_AUDIO:
                        for reply in self.final:
                            await conn.send(reply)
                        await conn.close()
        except ConnectionClosed:
            pass
        finally:
            seen.closed_by_client = conn.protocol.close_rcvd is not None
            seen.ended.set()

    async def wait_ended(self, index=-1, timeout=20):
        await asyncio.wait_for(self.seen[index].ended.wait(), timeout)


class SilentPeer:
    """A TCP server that never completes a handshake (`answer_upgrade=False`)
    or that answers the opening handshake and then never answers anything,
    the closing handshake included."""

    def __init__(self, answer_upgrade=False):
        self.answer_upgrade = answer_upgrade
        self.connections = 0
        self._writers = []
        self._server = None
        self.port = 0

    async def start(self):
        self._server = await asyncio.start_server(self._handle, "127.0.0.1", 0)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self):
        for w in self._writers:
            w.transport.abort()
        self._server.close()
        await self._server.wait_closed()

    def url(self, path="/v1/listen"):
        return f"ws://127.0.0.1:{self.port}{path}"

    async def _handle(self, reader, writer):
        self.connections += 1
        self._writers.append(writer)
        try:
            if self.answer_upgrade:
                head = await reader.readuntil(b"\r\n\r\n")
                key = ""
                for line in head.decode().split("\r\n"):
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "sec-websocket-key":
                        key = value.strip()
                accept = base64.b64encode(
                    hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()
                ).decode()
                writer.write(
                    b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept.encode() + b"\r\n\r\n"
                )
                await writer.drain()
            while await reader.read(65536):
                pass
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
