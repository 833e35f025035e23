"""How a live transcription or realtime session ends when the service closes
its connection with a close code, as a user of the shipped classes sees it.

Run as a program (`run_case` does that, one case per process), it opens one
session of a kind against a loopback service on one server library
(`websockets` or `aiohttp`), over ws or wss with a test CA. The service
sends one message the session turns into an event; once the user has seen
that event and pushed one audio chunk, the service ends the connection as
the case says: a close frame with a code and reason, a close frame without
a code, or a dropped connection (no close frame). The program prints, as
JSON, what iterating the session's events gave: each event's kind, each
RuntimeError's text, and the end of the iteration.

Codes 1000 and 1001, and a close frame without a code, are ordinary ends;
every other code is a failure the user sees as an error holding the code
and the service's reason, where a dropped connection gives a receive error.
"""

import asyncio
import base64
import json
import os
import ssl
import subprocess
import sys

KEY = "sk-CLOSE-CODES-7d21"
AUDIO = b"\x05\x06\x07"
AUDIO_B64 = base64.b64encode(AUDIO).decode()

LIVE = ("deepgram", "assemblyai")
REALTIME = ("openai_realtime", "gemini_live", "elevenlabs_agent")
KINDS = LIVE + REALTIME

# Each kind's message that gives one event, sent right after the opening
# handshake.
FIRST_MESSAGE = {
    "deepgram": '{"type":"Results","channel":{"alternatives":[{"transcript":"hello"}]},"start":0,"duration":1}',
    "assemblyai": '{"type":"Turn","turn_order":1,"turn_is_formatted":true,"end_of_turn":false,'
                  '"transcript":"hello"}',
    "openai_realtime": '{"delta":"AQI=","type":"response.audio.delta"}',
    "gemini_live": '{"serverContent":{"modelTurn":{"parts":[{"inlineData":{"data":"AQI=",'
                   '"mimeType":"audio/pcm"}}]}}}',
    "elevenlabs_agent": '{"audio_event":{"audio_base_64":"AQI="},"type":"audio"}',
}

# The receive-failure prefix of each kind's error items.
RECV_PREFIX = {
    "deepgram": "transport error: ws recv: ",
    "assemblyai": "transport error: ws recv: ",
    "openai_realtime": "transport error: openai realtime recv: ",
    "gemini_live": "transport error: gemini live recv: ",
    "elevenlabs_agent": "transport error: convai recv: ",
}

# How the service ends the connection: (code, reason), None for a close frame
# without a code, "drop" for no close frame at all.
LONG_REASON = "session expired: " + "\u00e9t\u00e9 " * 17 + "end."  # 123 bytes, the most a close frame holds
assert len(LONG_REASON.encode()) == 123
CASES = {
    "1000": (1000, "bye"),
    "1001": (1001, "going away"),
    "no_code": None,
    "1011": (1011, "NET-0001 no audio received within the timeout window"),
    "1008": (1008, "quota exceeded"),
    "4001": (4001, "unauthorised\r\nretry\twith\x1b[31m a new key\u2028."),
    "3005": (3005, LONG_REASON),
    "4003_echo": (4003, f"invalid key {KEY} (revoked)"),  # a service that repeats the request
    "drop": "drop",
}
ORDINARY = ("1000", "1001", "no_code")
FAILURES = ("1011", "1008", "4001", "3005", "4003_echo")

# What the user reads of each failure's reason: as sent, with the control
# characters and line separators written as escapes.
SHOWN_REASON = {
    "1011": "NET-0001 no audio received within the timeout window",
    "1008": "quota exceeded",
    "4001": "unauthorised\\r\\nretry\\twith\\u{1b}[31m a new key\\u{2028}.",
    "3005": LONG_REASON,
    "4003_echo": "invalid key *** (revoked)",
}

# A close frame without a status code (unmasked, empty payload).
EMPTY_CLOSE_FRAME = b"\x88\x00"


def run_case(testext, kind, lib, tls, case, timeout=90):
    """Runs one case in a process of its own; gives what the user saw."""
    config = {"testext_dir": os.path.dirname(testext.__file__), "kind": kind, "lib": lib, "tls": tls, "case": case}
    out = subprocess.run([sys.executable, __file__, json.dumps(config)], capture_output=True, text=True,
                         timeout=timeout)
    assert out.returncode == 0, out.stderr[-3000:]
    assert "terminate" not in out.stderr, out.stderr[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


def expected(kind, case):
    """What the user sees: the first event, then an error item for a failure
    or a dropped connection, "done" for a realtime session, then the end.
    An error text is given exactly, or as a prefix ending in "*"."""
    items = []
    if case in FAILURES:
        code = CASES[case][0]
        items.append(["error", f"{RECV_PREFIX[kind]}closed by service: {code} {SHOWN_REASON[case]}"])
    elif case == "drop":
        items.append(["error", RECV_PREFIX[kind] + "*"])
    if kind in REALTIME:
        items.append(["event", "done"])
    return items + [["end"]]


def check(kind, case, seen):
    """Asserts that `seen` (the program's output) is what `expected` says."""
    want = expected(kind, case)
    assert seen[0][0] == "event" and seen[0][1] != "done", seen
    got = seen[1:]
    assert len(got) == len(want), seen
    for item, wanted in zip(got, want):
        if wanted[0] == "error" and wanted[1].endswith("*"):
            assert item[0] == "error" and item[1].startswith(wanted[1][:-1]), seen
            assert "closed by service" not in item[1], seen  # a dropped line has no code
        else:
            assert item == wanted, seen
    for item in got:
        if item[0] == "error":
            assert "\n" not in item[1] and "\r" not in item[1] and KEY not in item[1], seen
            assert len(item[1].splitlines()) == 1, seen


# ---- the program ---------------------------------------------------------------------------


def _ssl_context(ca):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.issue_cert("127.0.0.1", "localhost").configure_cert(context)
    return context


class _Service:
    """One connection's script on either library: the first message, the
    wait for the user's audio, then the end the case says."""

    def __init__(self, kind, case):
        self.kind = kind
        self.case = case
        self.done = asyncio.Event()

    def _is_audio(self, message):
        if isinstance(message, bytes):
            return self.kind in LIVE
        return AUDIO_B64 in message

    async def run(self, send, receive, close, write_raw, drop, wait_gone):
        try:
            await send(FIRST_MESSAGE[self.kind])
            while True:
                message = await receive()
                if message is None:
                    return
                if self._is_audio(message):
                    break
            how = CASES[self.case]
            if how == "drop":
                drop()
            elif how is None:
                write_raw(EMPTY_CLOSE_FRAME)
                await wait_gone()
            else:
                await close(*how)
        finally:
            self.done.set()


async def _serve_websockets(service, context):
    from websockets.asyncio.server import serve
    from websockets.exceptions import ConnectionClosed

    async def handler(conn):
        async def receive():
            try:
                return await conn.recv()
            except ConnectionClosed:
                return None

        async def wait_gone():
            # The user's answer to the close frame; the library then ends the
            # connection.
            try:
                async for _ in conn:
                    pass
            except ConnectionClosed:
                pass
            await conn.wait_closed()

        await service.run(conn.send, receive, conn.close, conn.transport.write, conn.transport.abort, wait_gone)

    server = await serve(handler, "127.0.0.1", 0, ssl=context, ping_interval=None, compression=None,
                         close_timeout=10)
    return server, server.sockets[0].getsockname()[1], server.close


async def _serve_aiohttp(service, context):
    from aiohttp import WSMsgType, web

    async def handler(request):
        ws = web.WebSocketResponse(heartbeat=None, max_msg_size=0)
        await ws.prepare(request)

        async def receive():
            msg = await ws.receive()
            if msg.type in (WSMsgType.TEXT, WSMsgType.BINARY):
                return msg.data
            return None

        async def close(code, reason):
            await ws.close(code=code, message=reason.encode())

        async def wait_gone():
            # The user's answer to the close frame, which the library answers
            # and then ends the connection.
            while (await ws.receive()).type not in (WSMsgType.CLOSE, WSMsgType.CLOSED, WSMsgType.CLOSING,
                                                    WSMsgType.ERROR):
                pass

        await service.run(ws.send_str, receive, close, request.transport.write, request.transport.abort, wait_gone)
        return ws

    app = web.Application()
    app.router.add_get("/{tail:.*}", handler)
    runner = web.AppRunner(app, handle_signals=False, access_log=None, shutdown_timeout=1)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
    await site.start()
    return runner, site._server.sockets[0].getsockname()[1], None


async def _main(config):
    import importlib
    import logging

    import trustme

    logging.disable(logging.CRITICAL)  # the libraries' notes on ended connections
    sys.path.insert(0, config["testext_dir"])
    t = importlib.import_module("_velto_testext")
    kind, case = config["kind"], config["case"]

    context = None
    if config["tls"]:
        ca = trustme.CA()
        context = _ssl_context(ca)
        t.ws_add_test_ca(ca.cert_pem.bytes().decode())
    service = _Service(kind, case)
    serve = _serve_websockets if config["lib"] == "websockets" else _serve_aiohttp
    server, port, _ = await serve(service, context)
    scheme = "wss" if config["tls"] else "ws"
    url = f"{scheme}://127.0.0.1:{port}/v1/{kind}"

    if kind in LIVE:
        session = await t.live_open_stream(kind, {"ws_url": url, "api_key": KEY}, {})
    else:
        session = await t.tts_backend_at(kind, url, KEY).open_realtime()
    events = session.events()
    seen = []

    async def step():
        try:
            event = await asyncio.wait_for(events.__anext__(), 30)
            seen.append(["event", event.kind])
        except StopAsyncIteration:
            seen.append(["end"])
        except RuntimeError as error:
            seen.append(["error", str(error)])

    await step()
    await session.push_audio(AUDIO)
    while seen[-1] != ["end"] and len(seen) < 10:
        await step()
    await asyncio.wait_for(service.done.wait(), 30)

    if config["lib"] == "websockets":
        server.close()
        await server.wait_closed()
    else:
        await server.cleanup()
    print(json.dumps(seen))


if __name__ == "__main__":
    asyncio.run(_main(json.loads(sys.argv[1])))
