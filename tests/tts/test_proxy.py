"""Behind an HTTPS proxy (HTTPS_PROXY), only the service's own reply counts:
the proxy's "200 Connection established" is not the service's answer, a
refusal from the service behind the tunnel fails every kind of call as it
does without the proxy, a silent service is waited for, and a proxy that
refuses the tunnel is a transport error."""

import asyncio
import contextlib
import re

import pytest
from stt.fakes import FakeService, Reply

KEY = "proxy-test-key"


class ConnectProxy:
    """A CONNECT proxy on 127.0.0.1: tunnels to the requested address, or
    refuses every tunnel with `refuse` (a status) when that is set."""

    def __init__(self, refuse: int | None = None):
        self.refuse = refuse
        self.tunnels = 0  # CONNECT requests answered with 200
        self.requests = 0
        self._server = None
        self._tasks = set()
        self.port = 0

    async def start(self):
        self._server = await asyncio.start_server(self._handle, "127.0.0.1", 0)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self):
        self._server.close()
        for task in list(self._tasks):
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        await self._server.wait_closed()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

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
            if self.refuse:
                extra = b"Proxy-Authenticate: Basic realm=\"proxy\"\r\n" if self.refuse == 407 else b""
                writer.write(b"HTTP/1.1 %d Refused\r\n%sContent-Length: 7\r\n\r\nrefused" % (self.refuse, extra))
                await writer.drain()
                return
            host, port = target.rsplit(b":", 1)
            up_reader, up_writer = await asyncio.open_connection(host.decode(), int(port))
            self.tunnels += 1
            writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            await writer.drain()

            async def pipe(src, dst):
                try:
                    while data := await src.read(65536):
                        dst.write(data)
                        await dst.drain()
                finally:
                    with contextlib.suppress(Exception):
                        dst.close()

            await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer), return_exceptions=True)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            with contextlib.suppress(Exception):
                writer.close()
            self._tasks.discard(task)


@pytest.fixture
async def service():
    fake = await FakeService(tls=True).start()
    yield fake
    await fake.stop()


@pytest.fixture
def no_proxy_env(monkeypatch):
    for name in ("HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@contextlib.asynccontextmanager
async def proxied(monkeypatch, refuse=None):
    proxy = await ConnectProxy(refuse).start()
    monkeypatch.setenv("HTTPS_PROXY", proxy.url)
    try:
        yield proxy
    finally:
        monkeypatch.delenv("HTTPS_PROXY")
        await proxy.stop()


def request():
    from velto_agents._native import tts

    return tts.tts_request("Hello", tts.voice_library("alloy"))


async def synthesize(testext, service, kind):
    backend = testext.tts_backend_at(kind, service.url("/v1/"), KEY, service.ca_pem)
    return await backend.synthesize(request())


async def synthesize_stream(testext, service, kind):
    backend = testext.tts_backend_at(kind, service.url("/v1/"), KEY, service.ca_pem)
    stream = await backend.synthesize_stream(request())
    return b"".join([chunk.bytes() async for chunk in stream.events()])


async def transcribe(testext, service, kind):
    settings = service.settings("/v1/", api_key=KEY, max_attempts=1)
    return await testext.stt_transcribe(kind, settings, b"audio", {"format": "mp3"})


CALLS = [
    ("synthesize", "openai"),
    ("synthesize", "elevenlabs"),
    ("synthesize_stream", "openai"),
    ("synthesize_stream", "elevenlabs"),
    ("transcribe", "deepgram"),
    ("transcribe", "openai"),
]
RUN = {"synthesize": synthesize, "synthesize_stream": synthesize_stream, "transcribe": transcribe}


async def failure(coro):
    with pytest.raises(RuntimeError) as info:
        await coro
    return str(info.value)


@pytest.mark.parametrize("call, kind", CALLS, ids=[f"{c}-{k}" for c, k in CALLS])
@pytest.mark.parametrize(
    "reply, expected",
    [
        (Reply(401, "bad key"), r"^authentication failed$"),
        (Reply(429, "slow down", headers={"Retry-After": "0"}), r"^rate limited; retry after \d+ ms$"),
        (Reply(500, "broken"), r"^backend rejected request \(500\): broken$"),
    ],
    ids=["401", "429", "500"],
)
async def test_a_refusal_behind_the_proxy_fails_as_without_it(testext, service, no_proxy_env, call, kind,
                                                               reply, expected):
    service.script("POST *", reply)
    direct = await failure(RUN[call](testext, service, kind))
    async with proxied(no_proxy_env) as proxy:
        behind = await failure(RUN[call](testext, service, kind))
    assert behind == direct
    assert proxy.tunnels >= 1
    assert re.match(expected, behind), behind


@pytest.mark.parametrize("kind", ["openai", "elevenlabs"])
async def test_a_silent_service_behind_the_proxy_is_waited_for(testext, service, no_proxy_env, kind):
    service.script("POST *", Reply(hang=True))
    backend = testext.tts_backend_at(kind, service.url("/v1/"), KEY, service.ca_pem)
    for proxy_on in (False, True):
        async with contextlib.AsyncExitStack() as stack:
            proxy = await stack.enter_async_context(proxied(no_proxy_env)) if proxy_on else None
            pending = asyncio.ensure_future(backend.synthesize_stream(request()))
            done, _ = await asyncio.wait({pending}, timeout=1.0)
            assert not done, f"returned at once (proxy: {proxy_on})"
            pending.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await pending
            if proxy:
                assert proxy.tunnels == 1
        await asyncio.wait_for(service.closed.wait(), 5)  # the request was dropped
        service.closed.clear()


@pytest.mark.parametrize("refuse", [403, 407])
@pytest.mark.parametrize("call, kind", CALLS, ids=[f"{c}-{k}" for c, k in CALLS])
async def test_a_proxy_that_refuses_the_tunnel_is_a_transport_error(testext, service, no_proxy_env, refuse,
                                                                   call, kind):
    service.script("POST *", Reply(body=b"never reached"))
    async with proxied(no_proxy_env, refuse=refuse) as proxy:
        text = await failure(RUN[call](testext, service, kind))
    assert text.startswith("transport error: "), text
    assert str(refuse) in text, text
    assert proxy.requests >= 1
    assert service.seen == []
