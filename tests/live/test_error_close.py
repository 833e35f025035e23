"""A live transcription session (Deepgram, AssemblyAI) that the service
closes with a failure code ends with an error the user sees, holding the
code and the service's reason: Deepgram's idle timeout (1011 "NET-0001 ..."),
a policy or quota close (1008), a vendor's 4000-range code or a 3000-range
one with the longest reason a close frame holds. 1000, 1001 and a close
frame without a code end the iteration as before, with no error; a dropped
connection gives its receive error. Both server libraries, ws and wss, each
case in a process of its own (see support/close_codes.py)."""

import pytest
from support.close_codes import CASES, LIVE, check, run_case


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("tls", [False, True], ids=["ws", "wss"])
@pytest.mark.parametrize("lib", ["websockets", "aiohttp"])
@pytest.mark.parametrize("kind", LIVE)
def test_service_close(testext, kind, lib, tls, case):
    check(kind, case, run_case(testext, kind, lib, tls, case))
