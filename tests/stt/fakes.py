"""A scriptable fake of a REST speech service on 127.0.0.1 (aiohttp), plain
HTTP or TLS with a test CA."""

import asyncio
import email.parser
import email.policy
import ssl
import time
from dataclasses import dataclass, field

import trustme
from aiohttp import web


@dataclass
class Reply:
    status: int = 200
    body: bytes | str | dict | list = b""
    headers: dict = field(default_factory=dict)
    hang: bool = False  # never answer; record when the client closes the connection
    # A body sent in pieces: (pause in seconds before it, bytes), after the head.
    chunks: list | None = None
    endless: bool = False  # a body that never ends (until the client goes away)


@dataclass
class Seen:
    method: str
    path: str  # as sent, percent-encoding kept
    query: list  # (key, value) pairs in order, decoded
    headers: dict  # lower-case name -> value (last wins)
    header_names: list  # lower-case names in order
    body: bytes
    peer: tuple
    at: float  # time.monotonic() when the request had arrived in full

    def form(self):
        """The multipart form as (name, filename, content_type, payload) tuples."""
        head = f"Content-Type: {self.headers['content-type']}\r\n\r\n".encode()
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + self.body)
        parts = []
        for part in message.iter_parts():
            name = part.get_param("name", header="content-disposition")
            filename = part.get_filename()
            ctype = part["content-type"]
            parts.append((name, filename, ctype, part.get_payload(decode=True)))
        return parts


class FakeService:
    def __init__(self, tls: bool):
        self.tls = tls
        self.seen: list[Seen] = []
        self.routes: dict[str, list] = {}  # "METHOD /path" -> replies, the last one repeats
        self.closed = asyncio.Event()  # a hung request saw its connection close
        self.peers: set = set()
        self.ca = trustme.CA() if tls else None
        self._runner = None
        self.port = 0

    def script(self, method_path: str, *replies: Reply):
        self.routes[method_path] = list(replies)

    @property
    def ca_pem(self):
        return self.ca.cert_pem.bytes().decode() if self.ca else None

    def requests(self, method_path: str) -> list:
        """The requests seen on one route ("POST /v1/listen"), in order."""
        method, path = method_path.split(" ", 1)
        return [r for r in self.seen if r.method == method and r.path == path]

    def url(self, path: str) -> str:
        scheme = "https" if self.tls else "http"
        return f"{scheme}://127.0.0.1:{self.port}{path}"

    def settings(self, path: str, **extra):
        out = {"base_url": self.url(path)}
        if self.ca:
            out["ca_pem"] = self.ca_pem
        out.update(extra)
        return out

    async def _handle(self, request: web.Request):
        body = await request.read()
        peer = request.transport.get_extra_info("peername")
        self.peers.add(peer)
        self.seen.append(
            Seen(
                method=request.method,
                path=request.raw_path.split("?")[0],
                query=list(request.rel_url.query.items()),
                headers={k.lower(): v for k, v in request.headers.items()},
                header_names=[k.lower() for k in request.headers.keys()],
                body=body,
                peer=peer,
                at=time.monotonic(),
            )
        )
        key = f"{request.method} {request.path}"
        replies = self.routes.get(key) or self.routes.get(f"{request.method} *")
        if not replies:
            return web.Response(status=404, text=f"no route {key}")
        reply = replies.pop(0) if len(replies) > 1 else replies[0]
        if reply.hang:
            transport = request.transport
            while transport is not None and not transport.is_closing():
                await asyncio.sleep(0.01)
            self.closed.set()
            return web.Response(status=599)
        if reply.chunks is not None or reply.endless:
            return await self._stream(request, reply)
        payload = reply.body
        if isinstance(payload, (dict, list)):
            import json

            payload = json.dumps(payload).encode()
        elif isinstance(payload, str):
            payload = payload.encode()
        return web.Response(status=reply.status, body=payload, headers=reply.headers)

    async def _stream(self, request, reply: Reply):
        response = web.StreamResponse(status=reply.status, headers=reply.headers)
        await response.prepare(request)
        try:
            if reply.endless:
                block = b"0" * 65536
                while True:
                    await response.write(block)
            for pause, piece in reply.chunks:
                await asyncio.sleep(pause)
                await response.write(piece)
            await response.write_eof()
        except (ConnectionError, asyncio.CancelledError):
            self.closed.set()
            raise
        return response

    async def start(self):
        app = web.Application(client_max_size=64 * 1024 * 1024)
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        context = None
        if self.tls:
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            self.ca.issue_cert("127.0.0.1").configure_cert(context)
        site = web.TCPSite(self._runner, "127.0.0.1", 0, ssl_context=context)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]
        return self

    async def stop(self):
        await self._runner.cleanup()
