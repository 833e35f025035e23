"""An HTTP call goes the way the proxy variables said when it started, even
when the application changes them while the call is still looking its first
host up (the proxy's name, or the service's when no proxy applies).

Everything runs inside a private network namespace (tests/support/netns.py)
whose name server answers the first host of each call late, and logs every
query, so the program knows when its call's lookup is under way. Each row has
its own names: two CONNECT proxies, A (answered late) and B (answered at
once), and a vendor name (answered late) served by one fake HTTPS service
that both proxies reach too. Each row's program, a process of its own, starts
a synthesis with the row's environment, waits for its lookup to reach the
name server, then changes `os.environ` as the row says (a proxy swapped,
added or removed, `no_proxy` set or removed) and awaits the call: it must
succeed, through the proxy the environment named at its start (or straight to
the service when none applied), and through no other."""

import json
import os
import textwrap

import pytest
from support import netns

TESTS = os.path.dirname(os.path.abspath(__file__))

LATE = 2.0  # how long the name server holds a late name's answer


def names(i):
    """The names of row `i`: its proxies A (late) and B, and its vendor (late)."""
    return f"a{i}.proxy.example", f"b{i}.proxy.example", f"v{i}.vendor.example"


# (id, environment at the call's start, change made during its lookup (None:
# removed), the name looked up first, where the call goes). In the values,
# {A}, {B} are the proxies' URLs and {V} the vendor's name.
ROWS = [
    ("https_proxy_swapped", {"https_proxy": "{A}"}, {"https_proxy": "{B}"}, "A", "A"),
    ("https_proxy_removed", {"https_proxy": "{A}"}, {"https_proxy": None}, "A", "A"),
    ("https_proxy_emptied_all_proxy_set", {"https_proxy": "{A}"}, {"https_proxy": "", "all_proxy": "{B}"}, "A",
     "A"),
    ("no_proxy_set", {"https_proxy": "{A}"}, {"no_proxy": "{V}"}, "A", "A"),
    ("https_proxy_added", {}, {"https_proxy": "{B}"}, "V", "direct"),
    ("no_proxy_removed", {"https_proxy": "{B}", "no_proxy": "{V}"}, {"no_proxy": None}, "V", "direct"),
]

# Runs inside the namespace: the service, then each row's proxies and
# program, rows side by side. Prints one JSON report: row id -> {"ours":
# the program's report, "A": tunnels, "B": tunnels, "served": requests}.
DRIVER = """
    import asyncio, json, os, sys
    cfg = json.loads(sys.argv[1])
    sys.path.insert(0, cfg["tests"])
    from support.proxy_servers import ConnectProxy, VendorService

    async def main():
        vendors = [row["names"][2] for row in cfg["rows"]]
        service = await VendorService(vendors).start(("127.0.0.1",))
        to_service = {v: ("127.0.0.1", service.port) for v in vendors}
        base = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}

        async def row(r):
            a = await ConnectProxy(to_service).start(("127.0.0.1",))
            b = await ConnectProxy(to_service).start(("127.0.0.1",))
            an, bn, vn = r["names"]
            fill = lambda v: v if v is None else v.format(A=f"http://{an}:{a.port}", B=f"http://{bn}:{b.port}", V=vn)
            env = dict(base, **{k: fill(v) for k, v in r["start"].items()})
            change = {k: fill(v) for k, v in r["change"].items()}
            url = f"https://{vn}:{service.port}/v1/"
            process = await asyncio.create_subprocess_exec(
                sys.executable, "-c", cfg["ours"], cfg["testext"], url, service.ca_pem, json.dumps(change),
                r["held"], cfg["log"], env=env, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
            out, err = await asyncio.wait_for(process.communicate(), 90)
            ours = json.loads(out) if process.returncode == 0 else {"crashed": err.decode()[-2000:]}
            await a.stop()
            await b.stop()
            return r["id"], {"ours": ours, "A": a.tunnels, "B": b.tunnels}

        results = dict(await asyncio.gather(*(row(r) for r in cfg["rows"])))
        results["served"] = service.requests
        print(json.dumps(results))

    asyncio.run(main())
"""

# A row's program: starts a synthesis, waits until the name server has the
# query for `held` (the call's first host), changes os.environ, and reports
# the call's outcome ("ok" or its error's text).
OURS = """
import asyncio, json, os, sys, time
sys.path.insert(0, sys.argv[1])
import _velto_testext as t
from velto_agents._native import tts
url, ca, change, held, log = sys.argv[2], sys.argv[3], json.loads(sys.argv[4]), sys.argv[5], sys.argv[6]

def asked():
    try:
        with open(log) as f:
            return held in f.read().split()
    except OSError:
        return False

async def main():
    backend = t.tts_backend_at("openai", url, "k", ca)
    call = asyncio.ensure_future(backend.synthesize(tts.tts_request("hi", tts.voice_library("alloy"))))
    start = time.monotonic()
    while not asked() and not call.done() and time.monotonic() - start < 30:
        await asyncio.sleep(0.005)
    report = {"held": asked(), "done_before_change": call.done()}
    for name, value in change.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
    try:
        await asyncio.wait_for(call, 30)
        report["outcome"] = "ok"
    except (RuntimeError, asyncio.TimeoutError) as error:
        report["outcome"] = repr(error)
    print(json.dumps(report))

asyncio.run(main())
"""


@pytest.fixture(scope="module")
def report(namespaces, testext, tmp_path_factory):
    log = str(tmp_path_factory.mktemp("dns") / "queries.log")
    rows, late = [], {}
    for i, (name, start, change, first, _) in enumerate(ROWS):
        a, b, v = names(i)
        late.update({a: ["127.0.0.1", LATE], b: ["127.0.0.1", 0], v: ["127.0.0.1", LATE]})
        rows.append({"id": name, "names": [a, b, v], "start": start, "change": change,
                     "held": {"A": a, "V": v}[first]})
    cfg = {"tests": TESTS, "testext": os.path.dirname(testext.__file__), "rows": rows, "ours": OURS, "log": log}
    done = netns.run(textwrap.dedent(DRIVER), [json.dumps(cfg)], dns={"names": late, "log": log}, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("name, start, change, first, expected", ROWS, ids=[r[0] for r in ROWS])
def test_a_call_goes_the_way_the_environment_said_at_its_start(report, name, start, change, first, expected):
    row = report[name]
    ours = row["ours"]
    assert "crashed" not in ours, ours
    # The environment changed while the call's first lookup waited.
    assert ours["held"] and not ours["done_before_change"], ours
    assert ours["outcome"] == "ok", row
    tunnels = {"A": row["A"], "B": row["B"]}
    assert tunnels == {"A": int(expected == "A"), "B": 0}, row
