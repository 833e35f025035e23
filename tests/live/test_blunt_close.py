"""How the AssemblyAI and Deepgram live sessions end when the service ends
its connections the way real services and load balancers do: on both server
libraries, over ws and wss, for every way a session ends.

A service that sends its close frame ends the event stream with no error
item, whether it then waits for the closing handshake, resets the
connection or sends a FIN without the TLS close_notify; every result sent
before the close frame arrives. A connection reset without a close frame
gives one "ws recv: " error item, then the end. When the caller closes or
drops the session, however the service answers, nothing is reported.
"""

import pytest
from blunt_ws import ENDINGS, LIBS, BluntServer, trust_test_ca

from .conftest import drain, open_session

BACKENDS = {
    "assemblyai": ("/v3/ws", '{"type":"Terminate"}',
                   '{{"type":"Turn","turn_order":1,"turn_is_formatted":true,"end_of_turn":false,"transcript":"{}"}}'),
    "deepgram": ("/v1/listen", '{"type":"CloseStream"}',
                 '{{"type":"Results","channel":{{"alternatives":[{{"transcript":"{}"}}]}},"start":0,"duration":1}}'),
}

CASES = ("finish", "close", "service_close", "service_drop", "drop", "malformed")


def result(backend, text):
    return BACKENDS[backend][2].format(text)


def script_for(backend, case):
    """The service's side: one result per audio chunk (or, in
    "service_drop", the end at the first chunk); at the end-of-audio message
    two last results and the end; or, for the cases where the service ends
    on its own, its first messages and the end."""
    _, end_of_audio, _ = BACKENDS[backend]

    async def script(peer):
        if case in ("service_close", "malformed"):
            first = ["not json"] if case == "malformed" else [result(backend, "i0")]
            for message in first + [result(backend, "i1")]:
                await peer.send(message)
            await peer.end()
            return
        while (message := await peer.next()) is not None:
            kind, data = message
            if kind == "binary" and case == "service_drop":
                await peer.end()
                return
            if kind == "binary":
                await peer.send(result(backend, "a0"))
            elif data == end_of_audio:
                await peer.send(result(backend, "f1"))
                await peer.send(result(backend, "f2"))
                await peer.end()
                return

    return script


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("tls", [False, True], ids=["ws", "wss"])
@pytest.mark.parametrize("lib", LIBS)
@pytest.mark.parametrize("backend", list(BACKENDS))
async def test_session_ends(testext, backend, lib, tls, ending, case):
    trust_test_ca(testext)
    server = await BluntServer(lib, tls, ending, script_for(backend, case)).start()
    try:
        session = await open_session(testext, backend, server.url(BACKENDS[backend][0]))
        events = testext.live_events(session)
        peer = await server.next_peer()
        got = []
        if case != "service_close" and case != "malformed":
            await testext.live_push(session, b"\x01\x02" * 160)
        if case in ("finish", "close", "drop"):
            got.append(await testext.live_next(events))
            if case == "finish":
                await testext.live_finish(session)
            elif case == "close":
                await testext.live_close(session)
            else:
                testext.live_drop(session)
        got += await drain(testext, events)
        await server.wait_done()

        texts = [item.get("text") if item["kind"] == "partial" else item["kind"] for item in got]
        service_ends = case in ("finish", "service_close", "service_drop", "malformed")
        expected = {
            "finish": ["a0", "f1", "f2"],
            "close": ["a0"],
            "drop": ["a0"],
            "service_close": ["i0", "i1"],
            "service_drop": [],
            "malformed": ["error", "i1"],
        }[case]
        if service_ends and ending == "abort":
            expected = expected + ["error"]
        assert texts == expected, got
        errors = [item["error"] for item in got if item["kind"] == "error"]
        if case == "malformed":
            assert errors[0].startswith("transport error: ws parse: ")
            errors = errors[1:]
        if errors:
            assert len(errors) == 1 and errors[0].startswith("transport error: ws recv: "), errors
        if not service_ends:
            assert peer.client_closed  # our close frame reached the service
        if case == "finish":
            assert peer.texts == [BACKENDS[backend][1]]
    finally:
        await server.stop()


@pytest.mark.parametrize("tls", [False, True], ids=["ws", "wss"])
@pytest.mark.parametrize("backend", list(BACKENDS))
async def test_aiohttp_handler_closing_then_aborting(testext, backend, tls):
    """The service's last results, then `await ws.close()` and an abort of
    the transport in an aiohttp handler: every result, and no error."""
    path, end_of_audio, _ = BACKENDS[backend]

    async def script(peer):
        while (message := await peer.next()) is not None:
            if message[1] == end_of_audio:
                for i in range(3):
                    await peer.send(result(backend, f"f{i}"))
                await peer.close_then_abort()
                return

    trust_test_ca(testext)
    server = await BluntServer("aiohttp", tls, "polite", script).start()
    try:
        session = await open_session(testext, backend, server.url(path))
        events = testext.live_events(session)
        await testext.live_push(session, b"\x01\x02" * 160)
        await testext.live_finish(session)
        got = await drain(testext, events)
        assert [item.get("text", item.get("error")) for item in got] == ["f0", "f1", "f2"]
        await server.wait_done()
    finally:
        await server.stop()
