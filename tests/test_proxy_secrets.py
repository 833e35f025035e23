"""A proxy's user name and password, and the API key, never appear in what
a failed call shows: the exception's text and repr, and whatever the
process writes. libcurl quotes a proxy it rejects as it was given it; the
texts show it as `scheme://***@host:port` and keep the host, so the user
still learns which proxy is wrong.

Each row sets one proxy URL as https_proxy and makes a synthesis, a streamed
synthesis (OpenAI TTS) and a transcription (OpenAI STT) through the public
API, in a process of its own inside a private network namespace whose name
server knows no name (tests/support/netns.py): every call fails, through
libcurl's own rejection of the proxy, a proxy name that does not resolve,
or a proxy port nobody listens on."""

import json
import os
import random
import string
import textwrap
import urllib.parse

import pytest
from support import netns

TESTS = os.path.dirname(os.path.abspath(__file__))
KEY = "sk-test-redact-0123456789"
# A password long enough that libcurl's text (cut at 256 bytes) ends inside it:
# 230 letters and digits, no 8 of them in a row twice.
LONG = "".join(random.Random(7).choices(string.ascii_letters + string.digits, k=230))

# (id, proxy URL, its user, its password as written, what the texts show of it)
ROWS = [
    ("raw_at_in_password", "http://alice7q:p@ssw0rd@proxy.test:3128", "alice7q", "p@ssw0rd",
     "'http://***@proxy.test:3128'"),
    ("raw_at_without_scheme", "alice7q:p@ssw0rd@proxy.test:3128", "alice7q", "p@ssw0rd", "'***@proxy.test:3128'"),
    ("percent_encoded_unknown_scheme", "socks6://bob9zu:s3cr%40t%3Ax@proxy.test:1080", "bob9zu", "s3cr%40t%3Ax",
     "'socks6://***@proxy.test:1080'"),
    ("percent_encoded_refused", "http://bob9zu:s3cr%40t%3Ax@127.0.0.1:9", "bob9zu", "s3cr%40t%3Ax", "127.0.0.1"),
    ("socks5_user_and_password", "socks5://carol4k:hunter2pw@127.0.0.1:9", "carol4k", "hunter2pw", "127.0.0.1"),
    ("port_out_of_range", "http://dave2mx:pa55word99@proxy.test:99999", "dave2mx", "pa55word99",
     "'http://***@proxy.test:99999'"),
    ("blank_in_password", "http://erin5xq:pass word@proxy.test:3128", "erin5xq", "pass word",
     "'http://***@proxy.test:3128'"),
    ("unresolved_proxy", "http://frank8q:secretpw@nonexistent.invalid:3128", "frank8q", "secretpw",
     "Could not resolve proxy: nonexistent.invalid"),
    # libcurl's text stops inside the password: what it shows of it is hidden.
    ("long_password_cut_short", f"http://gwen3vz:{LONG}@proxy.test:99999", "gwen3vz", LONG,
     "Unsupported proxy syntax in 'http://***"),
]

PROGRAM = """
    import asyncio, json, os, sys
    sys.path.insert(0, sys.argv[1])
    import _velto_testext as t
    from velto_agents._native import stt, tts
    os.environ["https_proxy"] = sys.argv[2]
    key = sys.argv[3]
    base = "https://api.openai.com/v1/"

    async def main():
        speech = t.tts_backend_at("openai", base, key)
        request = tts.tts_request("hi", tts.voice_library("alloy"))
        listen = t.stt_backend_at("openai", {"base_url": base, "api_key": key, "max_attempts": 1})

        async def synthesize():
            await speech.synthesize(request)

        async def synthesize_stream():
            stream = await speech.synthesize_stream(request)
            async for _ in stream.events():
                pass

        async def transcribe():
            await listen.transcribe(stt.audio_bytes(b"ab", "mp3"))

        out = {}
        for call in (synthesize, synthesize_stream, transcribe):
            try:
                await asyncio.wait_for(call(), 60)
                out[call.__name__] = "ok"
            except Exception as error:
                out[call.__name__] = {"type": type(error).__name__, "str": str(error), "repr": repr(error)}
        print(json.dumps(out))

    asyncio.run(main())
"""


@pytest.mark.parametrize("name, proxy, user, password, shown", ROWS, ids=[r[0] for r in ROWS])
def test_failed_calls_show_no_proxy_credentials_nor_key(namespaces, testext, name, proxy, user, password, shown):
    done = netns.run(textwrap.dedent(PROGRAM), [os.path.dirname(testext.__file__), proxy, KEY], dns={"names": {}},
                     timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    secrets = {user, password, urllib.parse.unquote(password), KEY}
    # Nor any piece of the password of 8 characters or more.
    secrets |= {password[i:i + 8] for i in range(len(password) - 7)}
    written = done.stdout + done.stderr
    for secret in secrets:
        assert secret not in written, (secret, written[-3000:])
    outcomes = json.loads(done.stdout.strip().splitlines()[-1])
    for call, outcome in outcomes.items():
        assert outcome != "ok", (call, outcomes)
        assert outcome["type"] == "RuntimeError", (call, outcome)
        for text in (outcome["str"], outcome["repr"]):
            for secret in secrets:
                assert secret not in text, (call, secret, text)
            assert shown in text, (call, text)
