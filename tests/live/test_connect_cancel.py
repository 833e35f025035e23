"""Cancelling the opening of a live or realtime session: each call is
cancelled after 0, 1 or 2 loop turns, after a short sleep, or by
`wait_for`, many times over in a process of its own, against a local server
that accepts and never answers (the TLS handshake never finishes) and
against a wss service that opens sessions at once (the cancellation races
the opening's end). The process lives, and every call ends cancelled or,
where the service let it finish first, opened."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

CALLS = {"mute": 2000, "opens": 500}  # per backend, spread over the ways of cancelling

SCRIPT = textwrap.dedent("""
    import asyncio, collections, json, logging, random, ssl, sys
    import trustme
    from websockets.asyncio.server import serve
    sys.path.insert(0, sys.argv[1])
    import _velto_testext as t
    backend, calls, service = sys.argv[2], int(sys.argv[3]), sys.argv[4]
    logging.disable(logging.CRITICAL)  # the service's notes on connections the client dropped
    LIVE = {"deepgram": "/v1/listen", "assemblyai": "/v3/ws"}

    async def mute(reader, writer):
        await reader.read()  # answers nothing; gone with the client
        writer.close()

    async def hold(conn):
        async for _ in conn:
            pass

    async def main():
        if service == "mute":
            server = await asyncio.start_server(mute, "127.0.0.1", 0)
        else:
            ca = trustme.CA()
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ca.issue_cert("127.0.0.1").configure_cert(context)
            t.ws_add_test_ca(ca.cert_pem.bytes().decode())
            server = await serve(hold, "127.0.0.1", 0, ssl=context, ping_interval=None, compression=None)
        url = f"wss://127.0.0.1:{server.sockets[0].getsockname()[1]}"

        def opening():
            if backend in LIVE:
                return t.live_open_stream(backend, {"ws_url": url + LIVE[backend], "api_key": "k"}, {})
            return t.tts_backend_at(backend, url + "/v1/x", "k").open_realtime()

        outcomes = collections.Counter()
        modes = ("turns0", "turns1", "turns2", "sleep", "wait_for")
        for i in range(calls):
            mode = modes[i % len(modes)]
            try:
                if mode == "wait_for":
                    session = await asyncio.wait_for(opening(), random.uniform(0, 0.005))
                else:
                    task = asyncio.ensure_future(opening())
                    if mode == "sleep":
                        await asyncio.sleep(random.uniform(0, 0.005))
                    for _ in range(int(mode[-1]) if mode.startswith("turns") else 0):
                        await asyncio.sleep(0)
                    task.cancel()
                    session = await task
                outcomes["opened"] += 1
                await session.close()
            except (asyncio.CancelledError, asyncio.TimeoutError):
                outcomes["cancelled"] += 1
            except RuntimeError as error:
                outcomes["error: " + str(error)] += 1
        server.close()
        print(json.dumps(dict(outcomes)))

    asyncio.run(main())
""")


@pytest.mark.parametrize("service", ["mute", "opens"])
@pytest.mark.parametrize("backend", ["deepgram", "assemblyai", "openai_realtime", "gemini_live",
                                     "elevenlabs_agent"])
def test_cancelled_openings(testext, backend, service):
    out = subprocess.run([sys.executable, "-c", SCRIPT, os.path.dirname(testext.__file__), backend, str(CALLS[service]),
                          service], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    assert "terminate" not in out.stderr, out.stderr[-3000:]
    outcomes = json.loads(out.stdout.strip().splitlines()[-1])
    assert sum(outcomes.values()) == CALLS[service] and set(outcomes) <= {"cancelled", "opened"}, outcomes
    if service == "mute":  # the handshake never finishes: nothing opens
        assert outcomes == {"cancelled": CALLS[service]}, outcomes
