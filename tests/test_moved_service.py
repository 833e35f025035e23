"""A service that moves: its name server's answer changes, and its old
address refuses. HTTP calls follow the move no later than the second call
after it, from a client that already called the old address and from one
made after the move; wss opens follow it at once.

Runs in a private network namespace (tests/support/netns.py) whose name
server (tests/support/fake_dns.py) rereads its answers from a control file
that the program rewrites. The service listens on 127.0.0.2 port 443,
then on 127.0.0.3, and counts the connections it accepts at each address
(it closes each at once: what is measured is where the connects go)."""

import json
import textwrap

import pytest
from support import netns


pytestmark = pytest.mark.usefixtures("namespaces")


PROGRAM = """
    import asyncio, json, os, sys
    from velto_agents._native import stt
    control = sys.argv[1]
    accepted = {}

    def answer(address):
        with open(control + ".new", "w") as f:
            json.dump({"names": {"api.deepgram.com": [address, 0]}}, f)
        os.replace(control + ".new", control)

    async def serve(address):
        def on_connect(reader, writer):
            accepted[address] = accepted.get(address, 0) + 1
            writer.close()
        return await asyncio.start_server(on_connect, address, 443)

    async def where(call):
        before = dict(accepted)
        try:
            await asyncio.wait_for(call(), 30)
            outcome = "ok"
        except asyncio.TimeoutError:
            outcome = "timed out"
        except RuntimeError as error:
            outcome = str(error)
        await asyncio.sleep(0.05)  # lets the server's handler run
        reached = sorted(a for a in accepted if accepted[a] != before.get(a, 0))
        return reached, outcome

    async def main():
        existing = stt.stt_deepgram("k")
        http = lambda backend: (lambda: backend.transcribe(stt.audio_bytes(b"ID3-audio", "mp3")))
        answer("127.0.0.2")
        old = await serve("127.0.0.2")
        report = {"before": await where(http(existing))}
        old.close()
        await old.wait_closed()
        answer("127.0.0.3")
        new = await serve("127.0.0.3")
        report["existing"] = [await where(http(existing)) for _ in range(2)]
        report["new_client"] = [await where(http(stt.stt_deepgram("k"))) for _ in range(2)]
        report["wss"] = await where(stt.stt_deepgram("k").open_stream)
        new.close()
        print(json.dumps(report))

    asyncio.run(main())
"""


@pytest.mark.parametrize("first_after_move", ["existing", "new_client"])
def test_http_calls_follow_a_moved_service_by_the_second_call(tmp_path, first_after_move):
    program = PROGRAM
    if first_after_move == "new_client":
        # The first call after the move is a new client's, the next ones the
        # existing client's.
        program = program.replace(
            '''report["existing"] = [await where(http(existing)) for _ in range(2)]
        report["new_client"] = [await where(http(stt.stt_deepgram("k"))) for _ in range(2)]''',
            '''report["new_client"] = [await where(http(stt.stt_deepgram("k"))) for _ in range(2)]
        report["existing"] = [await where(http(existing)) for _ in range(2)]''')
    control = tmp_path / "answers.json"
    done = netns.run(textwrap.dedent(program), [str(control)], dns={"control": str(control)}, timeout=90)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["before"][0] == ["127.0.0.2"], report
    first, second = report[first_after_move]
    # The first call after the move may still dial the old address (and fail
    # to connect there); the second reaches the new one, and so do all later
    # calls, from either client.
    assert first[0] in (["127.0.0.3"], []), report
    assert second[0] == ["127.0.0.3"], report
    other = "new_client" if first_after_move == "existing" else "existing"
    assert [r[0] for r in report[other]] == [["127.0.0.3"]] * 2, report
    assert report["wss"][0] == ["127.0.0.3"], report
