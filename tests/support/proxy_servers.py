"""Servers for proxy tests, on asyncio: a CONNECT proxy and a SOCKS5 proxy
that count their tunnels and may map names to addresses of their own (so a
vendor name resolves only through them), a SOCKS5 proxy that greets and then
waits, and a fake
vendor HTTPS service (a test CA's certificate for the names it is given)
that answers every request with a few bytes of audio."""

import asyncio
import contextlib
import socket
import ssl

import trustme

AUDIO = b"ID3-fake-audio"


class _Relay:
    """What both proxies share: listening on one port at `addresses`, the
    names they map themselves (`hosts`: name -> (address, port)), the count of
    tunnels made, and their connections' tasks, ended by stop()."""

    def __init__(self, hosts=None):
        self.hosts = {k.lower(): v for k, v in (hosts or {}).items()}
        self.tunnels = 0
        self._servers = []
        self._tasks = set()

    async def start(self, addresses=("127.0.0.1",), port=0):
        for address in addresses:
            server = await asyncio.start_server(self._handle, address, port)
            port = server.sockets[0].getsockname()[1]
            self._servers.append(server)
        self.port = port
        return self

    async def stop(self):
        for server in self._servers:
            server.close()
        for task in list(self._tasks):
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)


class ConnectProxy(_Relay):
    """An HTTP proxy that serves CONNECT only. `hosts`: name -> (address,
    port) for targets it reaches by its own mapping (any port asked);
    other targets are dialled as asked. `tunnels`: CONNECTs answered 200."""

    def __init__(self, hosts=None):
        super().__init__(hosts)
        self.requests = 0

    async def _handle(self, reader, writer):
        task = asyncio.current_task()
        self._tasks.add(task)
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            self.requests += 1
            method, target, _ = head.split(b"\r\n", 1)[0].split(b" ", 2)
            if method != b"CONNECT":
                writer.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            host, port = target.decode().rsplit(":", 1)
            host = host.strip("[]")
            address, port = self.hosts.get(host.lower(), (host, int(port)))
            try:
                up_reader, up_writer = await asyncio.open_connection(address, port)
            except OSError:
                writer.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            self.tunnels += 1
            writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            await writer.drain()
            await _pipe_both(reader, writer, up_reader, up_writer)
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, ValueError):
            pass
        finally:
            with contextlib.suppress(Exception):
                writer.close()
            self._tasks.discard(task)


async def _pipe_both(reader, writer, up_reader, up_writer):
    async def pipe(src, dst):
        try:
            while data := await src.read(65536):
                dst.write(data)
                await dst.drain()
        finally:
            with contextlib.suppress(Exception):
                dst.close()

    await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer), return_exceptions=True)


class Socks5Proxy(_Relay):
    """A SOCKS5 proxy (no authentication, CONNECT only) to names, IPv4 and
    IPv6 addresses; `hosts` as for ConnectProxy. `tunnels`: connects made."""

    async def _handle(self, reader, writer):
        task = asyncio.current_task()
        self._tasks.add(task)
        try:
            _, count = await reader.readexactly(2)
            await reader.readexactly(count)
            writer.write(b"\x05\x00")
            _, command, _, kind = await reader.readexactly(4)
            if kind == 1:
                host = socket.inet_ntop(socket.AF_INET, await reader.readexactly(4))
            elif kind == 4:
                host = socket.inet_ntop(socket.AF_INET6, await reader.readexactly(16))
            else:
                host = (await reader.readexactly((await reader.readexactly(1))[0])).decode()
            port = int.from_bytes(await reader.readexactly(2), "big")
            address, port = self.hosts.get(host.lower(), (host, port))
            try:
                if command != 1:
                    raise OSError("not a connect")
                up_reader, up_writer = await asyncio.open_connection(address, port)
            except OSError:
                writer.write(b"\x05\x04\x00\x01" + bytes(6))  # host unreachable
                return
            self.tunnels += 1
            writer.write(b"\x05\x00\x00\x01" + bytes(6))
            await writer.drain()
            await _pipe_both(reader, writer, up_reader, up_writer)
        except (asyncio.IncompleteReadError, ConnectionError, UnicodeDecodeError):
            pass
        finally:
            with contextlib.suppress(Exception):
                writer.close()
            self._tasks.discard(task)


class GreetingSocks5:
    """A SOCKS5 proxy that accepts a client's greeting (no authentication)
    and then waits for ever: a client that looks its target up itself does
    so after this greeting. `greeted`: greetings answered."""

    def __init__(self):
        self.greeted = 0
        self._server = None

    async def start(self, address="127.0.0.1", port=0):
        self._server = await asyncio.start_server(self._handle, address, port)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def _handle(self, reader, writer):
        try:
            version, count = await reader.readexactly(2)
            await reader.readexactly(count)
            if version == 5:
                writer.write(b"\x05\x00")
                await writer.drain()
                self.greeted += 1
            await reader.read()  # until the client leaves
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()


class VendorService:
    """A fake vendor over HTTPS: answers every request 200 with AUDIO (as
    audio/mpeg), whatever its path. Its certificate names `names` (host names
    and addresses), issued by its own test CA (`ca_pem`). Started with
    tls=False, it serves plain HTTP instead."""

    def __init__(self, names):
        self.ca = trustme.CA()
        self.names = list(names)
        self.requests = 0
        self._servers = []

    @property
    def ca_pem(self):
        return self.ca.cert_pem.bytes().decode()

    async def start(self, addresses=("127.0.0.1",), port=0, tls=True):
        context = None
        if tls:
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            self.ca.issue_cert(*self.names).configure_cert(context)
        for address in addresses:
            server = await asyncio.start_server(self._handle, address, port, ssl=context)
            port = server.sockets[0].getsockname()[1]
            self._servers.append(server)
        self.port = port
        return self

    async def stop(self):
        for server in self._servers:
            server.close()

    async def _handle(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip())
                    elif name.strip().lower() == b"transfer-encoding":
                        raise ConnectionError("chunked request bodies are not served here")
                if length:
                    await reader.readexactly(length)
                self.requests += 1
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: %d\r\n\r\n%s"
                             % (len(AUDIO), AUDIO))
                await writer.drain()
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, ssl.SSLError,
                ValueError):
            pass
        finally:
            with contextlib.suppress(Exception):
                writer.close()
