"""A service that repeats the request it refuses (its full URL and its
headers, as sent and as it read them) shows the call's API key to no one:
neither the exception's text nor its repr, nor anything the process writes,
holds the key in any form the request carried it (as written, percent-encoded
with either hex case, form-encoded), while the status and the rest of the
service's words still show.

Each row makes one call through the public API, in a process of its own,
against a fake service on 127.0.0.1 over TLS: a REST call that gets a 400
whose body repeats the request (as text and as JSON; one row gets a 500
twice, and the retry's log event, which the process prints, carries the
first refusal's text), or the opening of a
WebSocket session whose upgrade is refused with a reason phrase (and body)
that repeats it. The key holds characters that read differently encoded
('/', '+', a blank, '='): Gemini Live carries it in the URL's query,
form-encoded; the others in a header (Bearer, Token, the bare key,
xi-api-key)."""

import json
import os
import re
import subprocess
import sys
import textwrap
import urllib.parse

import pytest

KEY = "sk-echo/Ab+cd ef=gh/0123456789"
MARK = "echo-of-the-request"

PROGRAM = textwrap.dedent("""
    import asyncio, dataclasses, json, logging, ssl, sys, urllib.parse
    sys.path.insert(0, sys.argv[1])
    import trustme
    from aiohttp import web
    from websockets.asyncio.server import serve
    import _velto_testext as t
    from velto_agents._native import stt, tts

    case, key, mark = sys.argv[2], sys.argv[3], sys.argv[4]
    logging.disable(logging.CRITICAL)
    # A retried row: a 500, tried twice; the retry's log event carries the first refusal.
    retried = case.endswith("_retried")
    case = case.removesuffix("_retried")
    status = 500 if retried else 400

    def echo(method, target, headers):
        query = urllib.parse.parse_qsl(urllib.parse.urlsplit(target).query, keep_blank_values=True)
        lines = [f"{mark}: {method} {target}"]
        lines += [f"{name}: {value}" for name, value in headers]
        lines += [f"query {name}={value}" for name, value in query]
        return lines

    # ---- the REST service ----
    async def rest(request):
        await request.read()
        path = request.path
        # AssemblyAI's later steps fail only after the earlier ones went well.
        if path.endswith("/upload") and case in ("assemblyai_transcript", "assemblyai_poll"):
            return web.json_response({"upload_url": "https://cdn.example/u/1"})
        if path.endswith("/transcript") and case == "assemblyai_poll":
            return web.json_response({"id": "t-1", "status": "queued"})
        lines = echo(request.method, request.raw_path, request.headers.items())
        as_json = json.dumps({"error": {"message": "refused", "url": str(request.url),
                                        "headers": dict(request.headers),
                                        "query": dict(request.rel_url.query)}})
        return web.Response(status=status, text="\\n".join(lines) + "\\n" + as_json)

    # ---- the WebSocket service: every upgrade refused ----
    def refuse(connection, request):
        lines = echo("GET", request.path, request.headers.raw_items())
        response = connection.respond(status, "\\n".join(lines) + "\\n")
        return dataclasses.replace(response, reason_phrase=" | ".join(lines))

    async def hold(conn):
        async for _ in conn:
            pass

    async def call(https, wss, pem):
        audio = stt.audio_bytes(b"ab", "mp3")
        speech = tts.tts_request("hi", tts.voice_library("alloy"))

        async def drain(stream):
            async for _ in stream.events():
                pass

        def listen(kind, path):
            return t.stt_backend_at(kind, {"base_url": https + path, "api_key": key, "ca_pem": pem,
                                           "max_attempts": 2 if retried else 1})

        if case == "openai_transcribe":
            await listen("openai", "/v1/").transcribe(audio)
        elif case == "deepgram_transcribe":
            await listen("deepgram", "/v1/").transcribe(audio)
        elif case.startswith("assemblyai_") and case != "assemblyai_live":
            await listen("assemblyai", "/v2/").transcribe(audio)
        elif case == "openai_speech":
            await t.tts_backend_at("openai", https + "/v1/", key, pem).synthesize(speech)
        elif case == "openai_speech_stream":
            await drain(await t.tts_backend_at("openai", https + "/v1/", key, pem).synthesize_stream(speech))
        elif case == "elevenlabs_speech":
            await t.tts_backend_at("elevenlabs", https + "/v1/", key, pem).synthesize(speech)
        elif case == "elevenlabs_speech_stream":
            await drain(await t.tts_backend_at("elevenlabs", https + "/v1/", key, pem).synthesize_stream(speech))
        elif case == "elevenlabs_sound":
            await t.tts_backend_at("elevenlabs", https + "/v1/", key, pem).synthesize(tts.sfx_request("boom"))
        elif case in ("deepgram_live", "assemblyai_live"):
            path = "/v1/listen" if case == "deepgram_live" else "/v3/ws"
            await t.live_open_stream(case.split("_")[0], {"ws_url": wss + path, "api_key": key}, {})
        else:
            kind, path = {"openai_realtime": ("openai_realtime", "/v1/realtime"),
                          "gemini_live": ("gemini_live", "/ws/BidiGenerateContent"),
                          "elevenlabs_convai": ("elevenlabs_agent", "/v1/convai/conversation")}[case]
            await t.tts_backend_at(kind, wss + path, key, pem).open_realtime()

    async def main():
        ca = trustme.CA()
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ca.issue_cert("127.0.0.1").configure_cert(context)
        pem = ca.cert_pem.bytes().decode()
        t.ws_add_test_ca(pem)
        t.stt_capture_logs(True)

        app = web.Application()
        app.router.add_route("*", "/{tail:.*}", rest)
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
        await site.start()
        https = f"https://127.0.0.1:{site._server.sockets[0].getsockname()[1]}"
        ws_server = await serve(hold, "127.0.0.1", 0, ssl=context, process_request=refuse, ping_interval=None,
                                compression=None)
        wss = f"wss://127.0.0.1:{ws_server.sockets[0].getsockname()[1]}"
        try:
            await asyncio.wait_for(call(https, wss, pem), 60)
            out = "ok"
        except Exception as error:
            out = {"type": type(error).__name__, "str": str(error), "repr": repr(error)}
        ws_server.close()
        await runner.cleanup()
        t.stt_capture_logs(False)
        print(json.dumps({"outcome": out, "logs": t.stt_take_logs()}))

    asyncio.run(main())
""")

REST = ["openai_transcribe", "deepgram_transcribe", "deepgram_transcribe_retried", "assemblyai_upload", "assemblyai_transcript", "assemblyai_poll",
        "openai_speech", "openai_speech_stream", "elevenlabs_speech", "elevenlabs_speech_stream", "elevenlabs_sound"]
WEBSOCKET = ["deepgram_live", "assemblyai_live", "openai_realtime", "gemini_live", "elevenlabs_convai"]


def key_forms(key):
    """The key as a request, or an echo of it, may carry it."""
    encoded = urllib.parse.quote(key, safe="")
    forms = {
        key,
        encoded,
        re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), encoded),  # hex digits in lower case
        urllib.parse.quote_plus(key, safe=""),
        urllib.parse.quote(key),  # '/' left as it is
        urllib.parse.quote_plus(key),
        json.dumps(key)[1:-1],
    }
    return forms


@pytest.mark.parametrize("case", REST + WEBSOCKET)
def test_an_echoed_request_shows_no_key(testext, case):
    done = subprocess.run([sys.executable, "-c", PROGRAM, os.path.dirname(testext.__file__), case, KEY, MARK],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    written = done.stdout + done.stderr
    forms = key_forms(KEY)
    for form in forms:
        assert form not in written, (form, written[-3000:])
    printed = json.loads(done.stdout.strip().splitlines()[-1])
    outcome = printed["outcome"]
    assert outcome != "ok", outcome
    assert outcome["type"] == "RuntimeError", outcome
    for text in (outcome["str"], outcome["repr"]):
        for form in forms:
            assert form not in text, (form, text)
        # The status and the service's other words still show.
        assert ("500" if case.endswith("_retried") else "400") in text, text
        assert MARK in text, text
    if case.endswith("_retried"):
        # The retry's log event (checked above with the rest of the output)
        # carries the first refusal's text.
        assert any(MARK in json.dumps(event) for event in printed["logs"]), printed["logs"]
