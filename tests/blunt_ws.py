"""WebSocket fakes on 127.0.0.1 that end connections the way real services
and load balancers do, on either server library (`websockets` or `aiohttp`),
plain ws or wss with a test CA.

A test hands the server a script, `async def script(peer)`, run once per
connection; a `Peer` offers the same few calls on both libraries. How a
connection ends is the server's `ending`, used both when the script ends it
(`peer.end()`) and when the client's close frame arrives first:

  polite       the library's own closing handshake (and TLS close_notify);
  close_abort  a close frame, then a TCP reset once the client has every byte;
  abort        a TCP reset, with no close frame;
  close_fin    a close frame, then a TCP FIN beneath TLS (no close_notify),
               and the socket kept until the client has gone.

Two more, outside the grid of ENDINGS, end right after the close frame has
been written, as a process that exits does:

  close_reset  a close frame, then a TCP reset at once;
  close_stop   for a service that has stopped reading (`peer.stop_reading()`):
               a close frame, then its socket closed at once with the
               client's data unread, which the kernel answers with a reset.

And one, also outside the grid, never ends the connection by itself in time:

  close_hold   for a service that has stopped reading: a close frame, then
               the connection held open as it is, the client's data unread,
               for HOLD seconds (or until the server stops), then a reset.

The blunt endings write the close frame and reset or half-close the socket
themselves, beneath the library and beneath TLS, so that both libraries put
exactly the same bytes on the wire.
"""

import asyncio
import fcntl
import socket
import ssl
import struct
import termios
from dataclasses import dataclass, field

import trustme
from aiohttp import WSMsgType, web
from websockets.asyncio.server import ServerConnection, serve
from websockets.exceptions import ConnectionClosed

LIBS = ("websockets", "aiohttp")
ENDINGS = ("polite", "close_abort", "abort", "close_fin")
ALL_ENDINGS = ENDINGS + ("close_reset", "close_stop", "close_hold")
# How long a "close_hold" service keeps the connection after its close frame.
HOLD = 20.0

# A server's close frame (unmasked), status 1000.
CLOSE_FRAME = b"\x88\x02\x03\xe8"

_ca = None
_trusted = False


def test_ca():
    """One CA for every blunt server of the process."""
    global _ca
    if _ca is None:
        _ca = trustme.CA()
    return _ca


def trust_test_ca(testext):
    """Makes the native connector trust the blunt servers' CA (once)."""
    global _trusted
    if not _trusted:
        testext.ws_add_test_ca(test_ca().cert_pem.bytes().decode())
        _trusted = True


def _raw_socket(transport):
    return transport.get_extra_info("socket")


def _lower_transport(transport):
    """The TCP transport beneath a TLS one (or the transport itself)."""
    inner = getattr(getattr(transport, "_ssl_protocol", None), "_transport", None)
    return inner or transport


def _gone(transport):
    return transport.is_closing() or _lower_transport(transport).is_closing()


async def _flushed(transport, timeout=5.0):
    """Waits until every byte written has left the process and been
    acknowledged by the client, so that a reset cannot discard it."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while loop.time() < deadline:
        if _gone(transport):
            return
        queued = transport.get_write_buffer_size() + _lower_transport(transport).get_write_buffer_size()
        try:
            outq = fcntl.ioctl(_raw_socket(transport).fileno(), termios.TIOCOUTQ, b"\0\0\0\0")
        except (OSError, ValueError):
            return
        unacked = struct.unpack("i", outq)[0]
        if queued == 0 and unacked == 0:
            return
        await asyncio.sleep(0.002)


def _reset(transport):
    """Ends the connection with a TCP reset."""
    if _gone(transport):
        return
    _raw_socket(transport).setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    transport.abort()


def _close_unread(transport):
    """Closes the socket beneath TLS as it is: with unread data in it, the
    kernel sends a reset."""
    if not _gone(transport):
        _lower_transport(transport).abort()


def _half_close(transport):
    """Sends a TCP FIN beneath TLS: no close_notify goes out."""
    if not _gone(transport):
        _raw_socket(transport).shutdown(socket.SHUT_WR)


async def _until_gone(transport, timeout=5.0):
    """Waits for the client to end its side (bounded), then resets."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not _gone(transport) and loop.time() < deadline:
        await asyncio.sleep(0.005)
    _reset(transport)


@dataclass
class Peer:
    """One connection as the script sees it."""

    server: "BluntServer"
    path: str
    headers: list  # (lower-case name, value) in order
    messages: list = field(default_factory=list)  # ("text", str) or ("binary", bytes)
    client_closed: bool = False  # the client's close frame arrived
    done: asyncio.Event = field(default_factory=asyncio.Event)  # the script has ended
    muted: bool = False  # the connection is being ended bluntly: the library sends nothing more
    _conn: object = None  # websockets ServerConnection, or aiohttp WebSocketResponse
    _transport: object = None

    @property
    def ending(self):
        return self.server.ending

    @property
    def texts(self):
        return [data for kind, data in self.messages if kind == "text"]

    @property
    def audio(self):
        return [data for kind, data in self.messages if kind == "binary"]

    async def send(self, text):
        if self.server.lib == "websockets":
            await self._conn.send(text)
        else:
            await self._conn.send_str(text)

    async def next(self):
        """The client's next message, or None once its close frame arrived
        (answered as the ending says) or the connection has gone."""
        if self.server.lib == "websockets":
            try:
                message = await self._conn.recv()
            except ConnectionClosed:
                self.client_closed = self._conn.protocol.close_rcvd is not None
                return None
            kind = "binary" if isinstance(message, bytes) else "text"
        else:
            msg = await self._conn.receive()
            if msg.type == WSMsgType.CLOSE:
                self.client_closed = True
                if not self.muted:
                    await self._answer_close()
                return None
            if msg.type not in (WSMsgType.TEXT, WSMsgType.BINARY):
                return None
            kind = "text" if msg.type == WSMsgType.TEXT else "binary"
            message = msg.data
        self.messages.append((kind, message))
        return kind, message

    def stop_reading(self):
        """Reads nothing more from the client, beneath the library and TLS."""
        _lower_transport(self._transport).pause_reading()

    async def end(self):
        """Ends the connection from the service's side, as the ending says."""
        if self.ending == "polite":
            await self._conn.close()
            return
        self.muted = True
        await self._finish(close_frame=self.ending != "abort")

    async def close_then_abort(self):
        """The library's own close (which waits for the client's answer),
        then an abort of the transport before the TLS close: how an aiohttp
        handler ends that calls `ws.close()` and then aborts."""
        await self._conn.close()
        self.muted = True
        self._transport.abort()

    async def _finish(self, close_frame):
        """The blunt part of an ending: the close frame when asked, then a
        reset, or a FIN and the wait for the client to go."""
        transport = self._transport
        if close_frame:
            transport.write(CLOSE_FRAME)
        if self.ending not in ("close_reset", "close_stop", "close_hold"):
            await _flushed(transport)
        if self.ending == "close_hold":
            try:
                await asyncio.wait_for(self.server.stopping.wait(), HOLD)
            except asyncio.TimeoutError:
                pass
            _reset(transport)
        elif self.ending == "close_fin":
            _half_close(transport)
            await _until_gone(transport)
        elif self.ending == "close_stop":
            _close_unread(transport)
        else:
            _reset(transport)

    async def _answer_close(self):
        """aiohttp: the client's close frame has arrived, unanswered."""
        if self.ending == "polite":
            await self._conn.close()
            return
        self.muted = True
        await self._finish(close_frame=self.ending != "abort")

    def _answer_close_now(self, pending):
        """websockets: the client's close frame has arrived and `pending`
        holds the library's answer (its close frame), not yet written."""
        self.muted = True
        if self.ending == "abort":
            _reset(self._transport)  # the answer never goes out
            return
        for data in pending:
            self._transport.write(data)
        self.server._spawn(self._finish(close_frame=False))


class _WsConnection(ServerConnection):
    """Lets a peer answer the client's close frame its own way."""

    blunt_peer = None

    def send_data(self):
        peer = self.blunt_peer
        if peer is None or peer.ending == "polite":
            return super().send_data()
        if peer.muted:
            for _ in self.protocol.data_to_send():
                pass
            return
        if self.protocol.close_rcvd is None:
            return super().send_data()
        peer.client_closed = True
        peer._answer_close_now([data for data in self.protocol.data_to_send() if data])


class BluntServer:
    """One fake service: `lib` ("websockets" or "aiohttp"), wss when `tls`,
    ending its connections as `ending` says, running `script(peer)` for
    each connection."""

    def __init__(self, lib, tls, ending, script):
        assert lib in LIBS and ending in ALL_ENDINGS
        self.lib = lib
        self.tls = tls
        self.ending = ending
        self.script = script
        self.peers: list[Peer] = []
        self.connected = asyncio.Event()
        self.stopping = asyncio.Event()  # set by `stop`: held connections go
        self.port = 0
        self._server = None
        self._runner = None
        self._tasks = set()

    @property
    def ca_pem(self):
        return test_ca().cert_pem.bytes().decode() if self.tls else None

    def url(self, path="/"):
        scheme = "wss" if self.tls else "ws"
        return f"{scheme}://127.0.0.1:{self.port}{path}"

    def _ssl_context(self):
        if not self.tls:
            return None
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        test_ca().issue_cert("127.0.0.1", "localhost").configure_cert(context)
        return context

    def _spawn(self, coro):
        task = asyncio.get_running_loop().create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    async def start(self):
        if self.lib == "websockets":
            self._server = await serve(
                self._ws_handler, "127.0.0.1", 0, ssl=self._ssl_context(), create_connection=_WsConnection,
                ping_interval=None, max_size=None, compression=None, close_timeout=5,
            )
            self.port = self._server.sockets[0].getsockname()[1]
        else:
            app = web.Application()
            app.router.add_get("/{tail:.*}", self._aiohttp_handler)
            self._runner = web.AppRunner(app, handle_signals=False, access_log=None, shutdown_timeout=1)
            await self._runner.setup()
            site = web.TCPSite(self._runner, "127.0.0.1", 0, ssl_context=self._ssl_context())
            await site.start()
            self.port = site._server.sockets[0].getsockname()[1]
        return self

    async def stop(self):
        self.stopping.set()
        for peer in self.peers:
            if peer._transport is not None:
                _reset(peer._transport)
        for task in list(self._tasks):
            task.cancel()
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()
        if self._runner is not None:
            await self._runner.cleanup()

    async def next_peer(self, timeout=20):
        await asyncio.wait_for(self.connected.wait(), timeout)
        self.connected.clear()
        return self.peers[-1]

    async def wait_done(self, index=-1, timeout=20):
        await asyncio.wait_for(self.peers[index].done.wait(), timeout)

    async def _run(self, peer):
        self.peers.append(peer)
        self.connected.set()
        try:
            await self.script(peer)
        except (ConnectionError, ConnectionClosed, OSError, RuntimeError):
            pass
        finally:
            peer.done.set()

    async def _ws_handler(self, conn):
        peer = Peer(self, conn.request.path, [(k.lower(), v) for k, v in conn.request.headers.raw_items()],
                    _conn=conn, _transport=conn.transport)
        conn.blunt_peer = peer
        await self._run(peer)

    async def _aiohttp_handler(self, request):
        ws = web.WebSocketResponse(autoclose=False, max_msg_size=0, heartbeat=None)
        await ws.prepare(request)
        headers = [(k.decode().lower(), v.decode()) for k, v in request.raw_headers]
        peer = Peer(self, request.raw_path, headers, _conn=ws, _transport=request.transport)
        await self._run(peer)
        if not peer.muted and not ws.closed:
            await ws.close()
        return ws
