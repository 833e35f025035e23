"""Names whose addresses are of a family the host has no address of its own
for, reached as asyncio reaches them.

Each case runs in a private network namespace (tests/support/netns.py) whose
host has an IPv4 address only or an IPv6 address only (on a veth pair; its
loopback addresses do not count as the host's own), with the vendor names
answered by the fake name server with an AAAA record only, an A record
only, or both, or named by a hosts-file line `::1 name`. The program serves
on 127.0.0.1 or ::1 port 443 and counts the connections it accepts; asyncio's
own connect, the HTTP calls and the wss open must each reach it (the TLS
handshake then fails, as the service closes at once: what is measured is
where the connects go)."""

import json
import textwrap

import pytest
from support import netns

V4_HOST, V6_HOST = ["10.9.0.1/24"], ["fd00:9::1/64"]
NAMES = ("api.deepgram.com", "api.openai.com")


pytestmark = pytest.mark.usefixtures("namespaces")


PROGRAM = """
    import asyncio, json, sys
    from velto_agents._native import stt, tts
    listen_on = sys.argv[1]
    accepted = []

    def on_connect(reader, writer):
        accepted.append(1)
        writer.close()

    async def reached(call):
        before = len(accepted)
        try:
            await asyncio.wait_for(call(), 30)
            outcome = "ok"
        except asyncio.TimeoutError:
            outcome = "timed out"
        except (RuntimeError, OSError) as error:
            outcome = str(error) or type(error).__name__
        await asyncio.sleep(0.05)  # lets the server's handler run
        return len(accepted) - before, outcome

    async def main():
        server = await asyncio.start_server(on_connect, listen_on, 443)
        deepgram, openai = stt.stt_deepgram("k"), tts.tts_openai("k")
        calls = {
            "asyncio": lambda: asyncio.open_connection("api.deepgram.com", 443),
            "http": lambda: deepgram.transcribe(stt.audio_bytes(b"ID3-audio", "mp3")),
            "http_again": lambda: deepgram.transcribe(stt.audio_bytes(b"ID3-audio", "mp3")),
            "http_other": lambda: openai.synthesize(tts.tts_request("hi", tts.voice_library("alloy"))),
            "wss": deepgram.open_stream,
        }
        report = {name: await reached(call) for name, call in calls.items()}
        server.close()
        print(json.dumps(report))

    asyncio.run(main())
"""


def names(addresses):
    return {"names": {name: [addresses, 0] for name in NAMES}}


@pytest.mark.parametrize("host_addresses, dns, hosts, listen_on", [
    pytest.param(V4_HOST, names(["::1"]), "", "::1", id="aaaa_only_on_ipv4_host"),
    pytest.param(V6_HOST, names(["127.0.0.1"]), "", "127.0.0.1", id="a_only_on_ipv6_host"),
    pytest.param(V4_HOST, {"names": {}}, "".join("::1 %s\n" % n for n in NAMES), "::1", id="hosts_file_ipv6_on_ipv4_host"),
    # Both families named: the service listens on one, the other refuses;
    # every address is tried.
    pytest.param(V4_HOST, names(["127.0.0.1", "::1"]), "", "::1", id="both_served_on_ipv6_of_ipv4_host"),
    pytest.param(V4_HOST, names(["127.0.0.1", "::1"]), "", "127.0.0.1", id="both_served_on_ipv4_of_ipv4_host"),
    pytest.param(V6_HOST, names(["127.0.0.1", "::1"]), "", "127.0.0.1", id="both_served_on_ipv4_of_ipv6_host"),
])
def test_names_of_a_family_the_host_lacks_are_reached_as_asyncio_reaches_them(host_addresses, dns, hosts, listen_on):
    done = netns.run(textwrap.dedent(PROGRAM), [listen_on], dns=dns, hosts=hosts, host_addresses=host_addresses,
                     timeout=90)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["asyncio"] == [1, "ok"], report
    for call in ("http", "http_again", "http_other", "wss"):
        count, outcome = report[call]
        assert count >= 1, (call, report)
        assert "resolve" not in outcome and "not found" not in outcome.lower(), (call, report)
