"""A scriptable fake of the REST synthesis services on 127.0.0.1 (aiohttp),
plain HTTP or TLS with a test CA. Replies can be whole bodies, bodies sent in
pieces, bodies cut off part-way, or large bodies whose progress is counted."""

import asyncio
import pathlib
import ssl
import time
from dataclasses import dataclass, field

import trustme
from aiohttp import web

AUDIO = (pathlib.Path(__file__).parent / "data" / "hello.mp3").read_bytes()


@dataclass
class Reply:
    status: int = 200
    body: bytes | str = b""
    headers: dict = field(default_factory=dict)
    # A body sent in pieces after the head: (pause in seconds before it, or an
    # asyncio.Event to wait for, bytes).
    pieces: list | None = None
    abort: bool = False  # after the pieces, drop the connection instead of ending the body
    # A body of this many bytes sent in blocks of `block` bytes; `sent` counts
    # what the server has handed to the socket so far.
    size: int = 0
    block: int = 65536


@dataclass
class Seen:
    method: str
    path: str  # as sent, percent-encoding kept
    raw_query: str  # as sent
    query: list  # (key, value) pairs, decoded
    headers: dict  # lower-case name -> value
    body: bytes
    at: float


class FakeService:
    def __init__(self, tls: bool):
        self.tls = tls
        self.seen: list[Seen] = []
        self.routes: dict[str, list] = {}  # "METHOD /path" -> replies; the last one repeats
        self.sent = 0  # bytes of sized bodies handed to the socket
        self.finished = asyncio.Event()  # a piece-wise or sized body ended (or was cut)
        self.ca = trustme.CA() if tls else None
        self._runner = None
        self.port = 0

    def script(self, method_path: str, *replies: Reply):
        self.routes[method_path] = list(replies)

    def url(self, path: str) -> str:
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}{path}"

    def settings(self, path: str = "/v1/", **extra):
        out = {"base_url": self.url(path)}
        if self.ca:
            out["ca_pem"] = self.ca.cert_pem.bytes().decode()
        out.update(extra)
        return out

    async def _handle(self, request: web.Request):
        body = await request.read()
        raw_path, _, raw_query = request.raw_path.partition("?")
        self.seen.append(
            Seen(
                method=request.method,
                path=raw_path,
                raw_query=raw_query,
                query=list(request.rel_url.query.items()),
                headers={k.lower(): v for k, v in request.headers.items()},
                body=body,
                at=time.monotonic(),
            )
        )
        replies = self.routes.get(f"{request.method} {request.path}") or self.routes.get(f"{request.method} *")
        if not replies:
            return web.Response(status=404, text=f"no route {request.method} {request.path}")
        reply = replies.pop(0) if len(replies) > 1 else replies[0]
        if reply.pieces is not None or reply.size:
            return await self._stream(request, reply)
        payload = reply.body.encode() if isinstance(reply.body, str) else reply.body
        return web.Response(status=reply.status, body=payload, headers=reply.headers)

    async def _stream(self, request, reply: Reply):
        response = web.StreamResponse(status=reply.status, headers=reply.headers)
        response.enable_chunked_encoding()
        await response.prepare(request)
        try:
            if reply.size:
                block = bytes(range(256)) * (reply.block // 256)
                left = reply.size
                while left > 0:
                    piece = block[: min(left, len(block))]
                    await response.write(piece)
                    left -= len(piece)
                    self.sent += len(piece)
            for pause, piece in reply.pieces or []:
                if isinstance(pause, asyncio.Event):  # held until the test sets it
                    await pause.wait()
                elif pause:
                    await asyncio.sleep(pause)
                await response.write(piece)
            if reply.abort:
                request.transport.close()
                return response
            await response.write_eof()
        except (ConnectionError, asyncio.CancelledError):
            raise
        finally:
            self.finished.set()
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
