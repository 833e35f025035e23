"""How the realtime sessions (OpenAI Realtime, Gemini Live, ElevenLabs agent)
end when the service ends its connections the way real services and load
balancers do: on both server libraries, over ws and wss, for every way a
session ends.

A service that sends its close frame ends the event stream with "done"
alone, whether it then waits for the closing handshake, resets the
connection or sends a FIN without the TLS close_notify; every event sent
before the close frame arrives. A connection reset without a close frame
gives one receive-error item, then "done". When the caller closes or drops
the session, however the service answers, the stream ends with "done".
"""

import pytest
from blunt_ws import ENDINGS, LIBS, BluntServer, trust_test_ca

from .backends import ALL
from .conftest import open_session
from .fakes import echo_reply

ECHO = {"openai_realtime": "openai", "gemini_live": "gemini", "elevenlabs": "convai"}
RECV = {"openai_realtime": "openai realtime recv: ", "gemini_live": "gemini live recv: ",
        "elevenlabs": "convai recv: "}
# Gemini Live drops a message it cannot read; the others report it.
PARSE_ERROR = {"openai_realtime": True, "gemini_live": False, "elevenlabs": True}

CASES = ("finish", "close", "service_close", "service_drop", "drop", "malformed")


def script_for(backend, case):
    """The service's side: each audio message is answered with the same
    audio; in "finish" the service ends after its answer, in "service_drop"
    at the first audio message instead, and in the cases where it ends on
    its own it sends its first messages, then ends."""

    async def script(peer):
        if case in ("service_close", "malformed"):
            if backend.first_message:
                await peer.next()  # the session's configuration comes first
            first = "not json" if case == "malformed" else backend.audio_reply(b"\x01")
            for message in (first, backend.audio_reply(b"\x02")):
                await peer.send(message)
            await peer.end()
            return
        while (message := await peer.next()) is not None:
            reply = echo_reply(ECHO[backend.name], message[1])
            if reply is not None and case == "service_drop":
                await peer.end()
                return
            if reply is not None:
                await peer.send(reply)
                if case == "finish":
                    await peer.end()
                    return

    return script


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("tls", [False, True], ids=["ws", "wss"])
@pytest.mark.parametrize("lib", LIBS)
@pytest.mark.parametrize("backend", ALL, ids=[b.name for b in ALL])
async def test_session_ends(testext, backend, lib, tls, ending, case):
    trust_test_ca(testext)
    server = await BluntServer(lib, tls, ending, script_for(backend, case)).start()
    try:
        session = await open_session(testext, backend.name, backend.settings(server, ca_pem=None))
        peer = await server.next_peer()
        got = []
        if case != "service_close" and case != "malformed":
            await session.push_audio(b"\x05\x06\x07")
        if case in ("finish", "close", "drop"):
            got.append(await session.next())
            if case == "close":
                await session.close()
            elif case == "drop":
                await session.drop()
        got += await session.drain()
        await server.wait_done()

        kinds = [item.get("kind", "error") for item in got]  # an error item is {"error": text}
        service_ends = case in ("finish", "service_close", "service_drop", "malformed")
        expected = {
            "finish": ["audio_out"],
            "close": ["audio_out"],
            "drop": ["audio_out"],
            "service_close": ["audio_out", "audio_out"],
            "service_drop": [],
            "malformed": ["error", "audio_out"] if PARSE_ERROR[backend.name] else ["audio_out"],
        }[case]
        if service_ends and ending == "abort":
            expected = expected + ["error"]
        assert kinds == expected + ["done"], got
        audio = [item["bytes"] for item in got if item.get("kind") == "audio_out"]
        assert audio == {"finish": [b"\x05\x06\x07"], "close": [b"\x05\x06\x07"], "drop": [b"\x05\x06\x07"],
                         "service_close": [b"\x01", b"\x02"], "service_drop": [], "malformed": [b"\x02"]}[case]
        errors = [item["error"] for item in got if "error" in item]
        if case == "malformed" and PARSE_ERROR[backend.name]:
            assert "recv: " not in errors[0]
            errors = errors[1:]
        if errors:
            assert len(errors) == 1 and errors[0].startswith("transport error: " + RECV[backend.name]), errors
        if not service_ends:
            assert peer.client_closed  # our close frame reached the service
    finally:
        await server.stop()


@pytest.mark.parametrize("tls", [False, True], ids=["ws", "wss"])
@pytest.mark.parametrize("backend", ALL, ids=[b.name for b in ALL])
async def test_aiohttp_handler_closing_then_aborting(testext, backend, tls):
    """The service's answer, then `await ws.close()` and an abort of the
    transport in an aiohttp handler: the answer, then "done" alone."""

    async def script(peer):
        while (message := await peer.next()) is not None:
            reply = echo_reply(ECHO[backend.name], message[1])
            if reply is not None:
                await peer.send(reply)
                await peer.close_then_abort()
                return

    trust_test_ca(testext)
    server = await BluntServer("aiohttp", tls, "polite", script).start()
    try:
        session = await open_session(testext, backend.name, backend.settings(server, ca_pem=None))
        await session.push_audio(b"\x05\x06\x07")
        got = await session.drain()
        assert got == [{"kind": "audio_out", "bytes": b"\x05\x06\x07", "seq": 0, "is_final": False},
                       {"kind": "done"}]
        await server.wait_done()
    finally:
        await server.stop()
