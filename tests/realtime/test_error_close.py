"""A realtime session (OpenAI Realtime, Gemini Live, ElevenLabs agent) that
the service closes with a failure code gives the user an error holding the
code and the service's reason, then "done": Deepgram-like 1011
"NET-0001 ...", a policy or quota close (1008), a vendor's 4000-range code
or a 3000-range one with the longest reason a close frame holds. 1000, 1001
and a close frame without a code give "done" alone, as before; a dropped
connection gives its receive error, then "done". Both server libraries, ws
and wss, each case in a process of its own (see support/close_codes.py)."""

import pytest
from support.close_codes import CASES, REALTIME, check, run_case


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("tls", [False, True], ids=["ws", "wss"])
@pytest.mark.parametrize("lib", ["websockets", "aiohttp"])
@pytest.mark.parametrize("kind", REALTIME)
def test_service_close(testext, kind, lib, tls, case):
    check(kind, case, run_case(testext, kind, lib, tls, case))
