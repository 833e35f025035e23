"""A service that has stopped reading, sent its close frame and kept the TCP
connection open: the session ends at the close frame.

The service stops reading the client right after the opening handshake (its
receive buffer made small). In "push_waiting" the client then pushes audio
until a push stays pending: its sends block once the socket buffers are full,
and the outgoing queue fills up behind them. In "no_push_waiting" it pushes
one chunk, which goes out. Then the service sends its results and its close
frame and holds the connection, unread, for 20 s.

For each of the five WebSocket backends, through its public session class,
over wss, on both server libraries: every result arrives, the event stream
ends within a second of the close frame with no error item (realtime
sessions with their one "done"), a pending push returns, pushes are then
refused as after the connection's end, and `close()` returns within a
second. A hang fails the case through a timeout instead of stalling the
suite.
"""

import asyncio
import fcntl
import socket
import struct
import termios
from dataclasses import dataclass, field

import pytest
from blunt_ws import HOLD, LIBS, BluntServer, trust_test_ca

from .test_failed_send import BACKENDS, LIVE, REALTIME_BY_NAME, open_public, record

SESSIONS = 4  # per case, side by side, each against a service of its own
RESULTS = 3
# A push still pending after this long waits behind a blocked send.
BLOCKED_AFTER = 0.5
# How long the session may take to end once the close frame has gone out.
PROMPT = 1.0
CHUNK = b"\x00\x01" * 8192


@dataclass
class Script:
    """The service's side of one connection, and what the test tells it."""

    backend: str
    ready: asyncio.Event = field(default_factory=asyncio.Event)  # set by the test
    push: asyncio.Future = None  # the client's pending push, if any, set by the test
    closed: asyncio.Event = field(default_factory=asyncio.Event)  # the close frame is out
    closed_at: float = 0.0
    unread: int = 0  # bytes left unread in the service's socket at the close frame
    push_pending: bool = False  # the push was still pending at the close frame

    async def __call__(self, peer):
        realtime = REALTIME_BY_NAME.get(self.backend)
        if realtime is not None and realtime.first_message:
            await peer.next()  # the session's configuration
        peer.stop_reading()
        await self.ready.wait()
        for _ in range(500):  # the client's audio reaches the service's socket
            if unread_bytes(peer) > 0:
                break
            await asyncio.sleep(0.01)
        for i in range(RESULTS):
            if realtime is None:
                await peer.send(LIVE[self.backend][1](f"r{i}"))
            else:
                await peer.send(realtime.audio_reply(bytes([i])))
        self.unread = unread_bytes(peer)
        self.push_pending = self.push is not None and not self.push.done()
        self.closed_at = asyncio.get_running_loop().time()
        self.closed.set()
        await peer.end()  # the close frame, then the connection held


def unread_bytes(peer):
    """What the client sent that still sits unread in the service's socket."""
    sock = peer._transport.get_extra_info("socket")
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]


def small_receive_buffers(server):
    """Accepted connections get a small receive buffer, so that a service
    that stops reading makes the client's sends block soon."""
    if server.lib == "websockets":
        sockets = server._server.sockets
    else:
        sockets = [s for site in server._runner.sites for s in site._server.sockets]
    for sock in sockets:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)


async def push_until_blocked(session):
    """Pushes until a push stays pending; gives that push, still pending."""
    for _ in range(5000):
        push = asyncio.ensure_future(session.push_audio(CHUNK))
        done, _ = await asyncio.wait([push], timeout=BLOCKED_AFTER)
        if not done:
            return push
        push.result()
    raise AssertionError("no push ever waited")


async def collect(events, got):
    """Every item of the event stream into `got`; gives the loop time of its
    end."""
    while True:
        try:
            event = await events.__anext__()
        except StopAsyncIteration:
            return asyncio.get_running_loop().time()
        except RuntimeError as error:
            got.append(("error", str(error)))
            continue
        record(got, event)


async def settled(future, timeout):
    """Whether `future` is done within `timeout`; a failure is taken, not
    raised (nothing of it keeps this frame alive)."""
    done, _ = await asyncio.wait([future], timeout=timeout)
    if done and not future.cancelled():
        future.exception()
    return bool(done)


async def refused_soon(session):
    """Whether a push is refused as after the connection's end within
    PROMPT: a realtime session whose writer still waits for a message takes
    one more, and its writer then ends at the send."""
    deadline = asyncio.get_running_loop().time() + PROMPT
    while True:
        push = asyncio.ensure_future(session.push_audio(CHUNK))
        if not await settled(push, PROMPT):
            push.cancel()
            return "a later push did not return"
        if push.exception() is not None:
            text = str(push.exception())
            return None if "stream closed" in text else f"a later push: {text}"
        if asyncio.get_running_loop().time() > deadline:
            return "later pushes are still accepted"
        await asyncio.sleep(0.02)


async def one_session(testext, backend, lib, push_waiting):
    """One session against its own service; the problems it showed."""
    script = Script(backend)
    server = await BluntServer(lib, True, "close_hold", script).start()
    small_receive_buffers(server)
    problems = []
    try:
        session = await open_public(testext, backend, server)
        got = []
        reading = asyncio.ensure_future(collect(session.events(), got))
        if push_waiting:
            script.push = await push_until_blocked(session)
        else:
            await session.push_audio(CHUNK)
        assert not reading.done(), reading
        script.ready.set()
        await asyncio.wait_for(script.closed.wait(), 10)
        assert script.unread > 0, "the service read everything"
        assert script.push_pending == push_waiting, "the push ended before the close frame"

        results = [f"r{i}" for i in range(RESULTS)] if backend in LIVE else [bytes([i]) for i in range(RESULTS)]
        if not await settled(reading, HOLD / 2):
            reading.cancel()
            problems.append("the event stream did not end")
            if got != results:
                problems.append(f"events {got}")
        else:
            expected = results if backend in LIVE else results + ["done"]
            if got != expected:
                problems.append(f"events {got}")
            if reading.result() - script.closed_at > PROMPT:
                problems.append(f"the event stream ended {reading.result() - script.closed_at:.1f} s "
                                "after the close frame")

        if push_waiting and not await settled(script.push, PROMPT):
            problems.append("the pending push did not return")
        else:
            problems.append(await refused_soon(session))

        closing = asyncio.ensure_future(session.close())
        if not await settled(closing, PROMPT):
            closing.cancel()
            problems.append("close() did not return")
        if script.push is not None:
            script.push.cancel()
    finally:
        await server.stop()
    return [problem for problem in problems if problem]


@pytest.mark.parametrize("push_waiting", [True, False], ids=["push_waiting", "no_push_waiting"])
@pytest.mark.parametrize("lib", LIBS)
@pytest.mark.parametrize("backend", BACKENDS)
async def test_close_frame_of_a_service_that_stopped_reading_ends_the_session(testext, backend, lib, push_waiting):
    trust_test_ca(testext)
    runs = await asyncio.wait_for(
        asyncio.gather(*(one_session(testext, backend, lib, push_waiting) for _ in range(SESSIONS))), HOLD + 20)
    wrong = [problems for problems in runs if problems]
    assert not wrong, f"{len(wrong)} of {SESSIONS} sessions: {wrong}"
