"""Where HTTP calls go under the proxy variables, as a user meets it through
the public API, against the curl command-line tool with the same
environment.

Everything runs inside a private network namespace (tests/support/netns.py)
whose name server knows the proxy's name but not the vendor's: the vendor
name resolves only through the proxies (CONNECT and SOCKS5), which map it to a fake
vendor service (tests/support/proxy_servers.py). For each environment of the
table (empty values, both cases, all_proxy, no_proxy separated by commas,
blanks or tabs, empty no_proxy, wildcards, suffixes, CIDR, ports, IPv6,
SOCKS5, proxy names that do not resolve) curl makes one request, and a
program of its own makes a synthesis and a streamed synthesis; each row has
proxies of its own (an HTTP one and a SOCKS5 one) that count their tunnels.
Every call must go where curl went: through the proxy, straight to the
service, or nowhere, failing with curl's words.

Also: a call cancelled while libcurl looks a name up itself (behind a SOCKS5
proxy, the target is looked up locally) holds no later call of its client."""

import json
import os
import shutil
import textwrap

import pytest
from support import netns

TESTS = os.path.dirname(os.path.abspath(__file__))

PROXY = "proxy.corp.example"  # the name server's answer: 127.0.0.1
GONE = "gone.corp.example"  # no such name
VENDOR = "https://api.openai.com/v1/"  # resolves only through the proxy
V4 = "https://127.0.0.1:8443/v1/"
V6 = "https://[::1]:8443/v1/"
P = f"http://{PROXY}:{{port}}"  # this row's proxy
G = f"http://{GONE}:{{port}}"
S = f"socks5h://{PROXY}:{{socks}}"  # this row's SOCKS5 proxy (the proxy looks names up)

NO_HOST = "Could not resolve host: api.openai.com"
NO_PROXY = f"Could not resolve proxy: {GONE}"

# (id, environment, URL, where curl goes: "proxy", "direct" or its error)
ROWS = [
    ("https_proxy", {"https_proxy": P}, VENDOR, "proxy"),
    ("HTTPS_PROXY", {"HTTPS_PROXY": P}, VENDOR, "proxy"),
    ("lower_case_first", {"https_proxy": P, "HTTPS_PROXY": G}, VENDOR, "proxy"),
    ("empty_https_proxy_then_HTTPS_PROXY", {"https_proxy": "", "HTTPS_PROXY": P}, VENDOR, "proxy"),
    ("empty_https_proxy_then_all_proxy", {"https_proxy": "", "all_proxy": P}, VENDOR, "proxy"),
    ("empty_HTTPS_PROXY_then_all_proxy", {"HTTPS_PROXY": "", "all_proxy": P}, VENDOR, "proxy"),
    ("empty_all_proxy_then_ALL_PROXY", {"all_proxy": "", "ALL_PROXY": P}, VENDOR, "proxy"),
    ("all_empty", {"https_proxy": "", "HTTPS_PROXY": "", "all_proxy": "", "ALL_PROXY": ""}, VENDOR, NO_HOST),
    ("http_proxy_is_not_for_https", {"http_proxy": P, "HTTP_PROXY": P}, VENDOR, NO_HOST),
    ("proxy_name_in_other_case", {"https_proxy": P.replace(PROXY, PROXY.upper())}, VENDOR, "proxy"),
    ("proxy_without_scheme", {"https_proxy": f"{PROXY}:{{port}}"}, VENDOR, "proxy"),
    ("proxy_ipv4_literal", {"https_proxy": "http://127.0.0.1:{port}"}, VENDOR, "proxy"),
    ("proxy_ipv6_literal", {"https_proxy": "http://[::1]:{port}"}, VENDOR, "proxy"),
    ("gone_proxy", {"https_proxy": G}, VENDOR, NO_PROXY),
    ("empty_https_proxy_then_gone", {"https_proxy": "", "HTTPS_PROXY": G}, VENDOR, NO_PROXY),
    ("gone_no_proxy_blanks", {"https_proxy": G, "no_proxy": "example.org api.openai.com"}, VENDOR, NO_HOST),
    ("gone_no_proxy_tab", {"https_proxy": G, "no_proxy": "example.org\t.openai.com"}, VENDOR, NO_HOST),
    ("gone_no_proxy_leading_blank", {"all_proxy": G, "no_proxy": " api.openai.com"}, VENDOR, NO_HOST),
    ("gone_no_proxy_commas_and_blanks", {"all_proxy": G, "NO_PROXY": "a.example ,\t openai.com ,"}, VENDOR,
     NO_HOST),
    ("empty_no_proxy_then_NO_PROXY", {"https_proxy": P, "no_proxy": "", "NO_PROXY": "openai.com"}, VENDOR, NO_HOST),
    ("gone_empty_no_proxy_then_NO_PROXY", {"https_proxy": G, "no_proxy": "", "NO_PROXY": "openai.com"}, VENDOR,
     NO_HOST),
    ("no_proxy_before_NO_PROXY", {"https_proxy": P, "no_proxy": "example.org", "NO_PROXY": "openai.com"}, VENDOR,
     "proxy"),
    ("no_proxy_star", {"https_proxy": P, "no_proxy": "*"}, VENDOR, NO_HOST),
    ("no_proxy_star_among_others", {"https_proxy": P, "no_proxy": "*,example.org"}, VENDOR, "proxy"),
    ("no_proxy_star_prefix", {"https_proxy": P, "no_proxy": "*.openai.com"}, VENDOR, "proxy"),
    ("no_proxy_suffix", {"https_proxy": P, "no_proxy": ".openai.com"}, VENDOR, NO_HOST),
    ("no_proxy_trailing_dot_upper_case", {"https_proxy": P, "no_proxy": "OPENAI.COM."}, VENDOR, NO_HOST),
    ("no_proxy_not_a_suffix", {"https_proxy": P, "no_proxy": "penai.com"}, VENDOR, "proxy"),
    ("no_proxy_with_port", {"https_proxy": P, "no_proxy": "api.openai.com:443"}, VENDOR, "proxy"),
    ("no_proxy_cidr_name", {"https_proxy": P, "no_proxy": "127.0.0.0/8"}, VENDOR, "proxy"),
    ("no_proxy_cidr", {"https_proxy": P, "no_proxy": "example.org 127.0.0.0/8"}, V4, "direct"),
    ("no_proxy_cidr_other", {"https_proxy": P, "no_proxy": "10.0.0.0/8"}, V4, "proxy"),
    ("no_proxy_address", {"https_proxy": G, "no_proxy": "127.0.0.1"}, V4, "direct"),
    ("no_proxy_ipv6", {"https_proxy": P, "no_proxy": "example.org, ::1"}, V6, "direct"),
    ("no_proxy_ipv6_gone", {"https_proxy": G, "no_proxy": "::1"}, V6, "direct"),
    ("no_proxy_ipv6_brackets", {"https_proxy": P, "no_proxy": "[::1]"}, V6, "proxy"),
    ("no_proxy_ipv6_network", {"https_proxy": P, "no_proxy": "::1/128"}, V6, "proxy"),
    ("socks5h", {"https_proxy": S}, VENDOR, "proxy"),
    ("empty_https_proxy_then_socks5h", {"https_proxy": "", "all_proxy": S}, VENDOR, "proxy"),
    ("socks5h_gone", {"all_proxy": f"socks5h://{GONE}:{{socks}}"}, VENDOR, f"Could not resolve host: {GONE}"),
    ("socks5h_no_proxy_blanks", {"all_proxy": S, "no_proxy": "example.org openai.com"}, VENDOR, NO_HOST),
    # socks5: the client looks the target up itself, and only the proxy knows it.
    ("socks5_vendor", {"https_proxy": S.replace("socks5h", "socks5")}, VENDOR, NO_HOST),
    ("socks5_address", {"https_proxy": "socks5://127.0.0.1:{socks}"}, V4, "proxy"),
]

# Runs inside the namespace: the servers, then curl and our program for
# each row, rows side by side (each with its own proxy). Prints one JSON
# report: row id -> {"curl": outcome, "ours": {call: outcome}}.
DRIVER = """
    import asyncio, json, os, re, sys, tempfile
    cfg = json.loads(sys.argv[1])
    sys.path.insert(0, cfg["tests"])
    from support.proxy_servers import ConnectProxy, Socks5Proxy, VendorService

    async def run(args, env):
        process = await asyncio.create_subprocess_exec(*args, env=env, stdout=asyncio.subprocess.PIPE,
                                                       stderr=asyncio.subprocess.PIPE)
        out, err = await asyncio.wait_for(process.communicate(), 60)
        return process.returncode, out.decode(), err.decode()

    async def main():
        service = await VendorService(["api.openai.com", "127.0.0.1", "::1"]).start(("127.0.0.1", "::1"), 8443)
        ca = tempfile.NamedTemporaryFile("w", suffix=".pem", delete=False)
        ca.write(service.ca_pem)
        ca.close()
        base = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        limit = asyncio.Semaphore(8)

        async def row(name, env, url):
            vendor = {"api.openai.com": ("127.0.0.1", service.port)}
            proxy = await ConnectProxy(vendor).start(("127.0.0.1", "::1"))
            socks = await Socks5Proxy(vendor).start(("127.0.0.1", "::1"))
            env = dict(base, **{k: v.replace("{port}", str(proxy.port)).replace("{socks}", str(socks.port))
                                for k, v in env.items()})
            tunnels = lambda: proxy.tunnels + socks.tunnels
            async with limit:
                code, out, err = await run(["curl", "-q", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                                            "30", "--cacert", ca.name, "-X", "POST", "-d", "{}",
                                            url + "audio/speech"], env)
                said = re.search(r"curl: \\(\\d+\\) (.*)", err)
                curl = {"ok": code == 0 and out == "200", "error": said.group(1).strip() if said else err.strip(),
                        "tunnels": tunnels()}
                before = tunnels()
                code, out, err = await run([sys.executable, "-c", cfg["ours"], cfg["testext"], url, service.ca_pem],
                                           env)
                ours = json.loads(out) if code == 0 else {"crashed": err[-2000:]}
                ours["tunnels"] = tunnels() - before
            await proxy.stop()
            await socks.stop()
            return name, {"curl": curl, "ours": ours}

        results = await asyncio.gather(*(row(*r) for r in cfg["rows"]))
        print(json.dumps(dict(results)))

    asyncio.run(main())
"""

# Our program: a synthesis and a streamed synthesis at `url`, each's
# outcome ("ok" or the error's text).
OURS = """
import asyncio, json, sys
sys.path.insert(0, sys.argv[1])
import _velto_testext as t
from velto_agents._native import tts
url, ca = sys.argv[2], sys.argv[3]

async def main():
    backend = t.tts_backend_at("openai", url, "k", ca)
    request = tts.tts_request("hi", tts.voice_library("alloy"))

    async def synthesize():
        await backend.synthesize(request)

    async def synthesize_stream():
        stream = await backend.synthesize_stream(request)
        async for _ in stream.events():
            pass

    out = {}
    for call in (synthesize, synthesize_stream):
        try:
            await asyncio.wait_for(call(), 30)
            out[call.__name__] = "ok"
        except RuntimeError as error:
            out[call.__name__] = str(error)
    print(json.dumps(out))

asyncio.run(main())
"""


@pytest.fixture(scope="module")
def report(namespaces, testext):
    if shutil.which("curl") is None:
        pytest.skip("no curl command to compare with")
    cfg = {"tests": TESTS, "testext": os.path.dirname(testext.__file__),
           "rows": [(name, env, url) for name, env, url, _ in ROWS], "ours": OURS}
    done = netns.run(textwrap.dedent(DRIVER), [json.dumps(cfg)], dns={"names": {PROXY: ["127.0.0.1", 0]}},
                     timeout=150)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def where(outcome):
    if outcome["ok"]:
        return "proxy" if outcome["tunnels"] else "direct"
    return outcome["error"]


@pytest.mark.parametrize("name, env, url, expected", ROWS, ids=[r[0] for r in ROWS])
def test_each_call_goes_where_curl_goes(report, name, env, url, expected):
    curl, ours = report[name]["curl"], report[name]["ours"]
    assert "crashed" not in ours, ours
    # The row is what it says for curl itself.
    assert where(curl) == expected, curl
    for call in ("synthesize", "synthesize_stream"):
        outcome = ours[call]
        if curl["ok"]:
            assert outcome == "ok", (call, outcome, curl)
        else:
            assert curl["error"] in outcome, (call, outcome, curl)
    assert bool(ours["tunnels"]) == bool(curl["tunnels"]), (ours, curl)


# A call whose target libcurl looks up itself (socks5:// looks the target up
# locally, after the proxy's greeting), at a name server that never answers,
# is cancelled: the cancel ends at once and the client's next call (the name
# now in /etc/hosts, no proxy) goes ahead, not after the lookup gives up.
CANCELLED = """
    import asyncio, json, os, sys, time
    cfg = json.loads(sys.argv[1])
    sys.path.insert(0, cfg["tests"])
    sys.path.insert(0, cfg["testext"])
    import _velto_testext as t
    from velto_agents._native import tts
    from support.proxy_servers import GreetingSocks5, VendorService

    async def main():
        for name in [k for k in os.environ if k.lower().endswith("_proxy")]:
            del os.environ[name]
        socks = await GreetingSocks5().start()
        service = await VendorService(["api.openai.com"]).start(("127.0.0.1",), 443)
        os.environ["all_proxy"] = f"socks5://127.0.0.1:{socks.port}"
        backend = t.tts_backend_at("openai", "https://api.openai.com/v1/", "k", service.ca_pem)
        request = tts.tts_request("hi", tts.voice_library("alloy"))
        stuck = asyncio.ensure_future(backend.synthesize(request))
        for _ in range(1000):
            if socks.greeted or stuck.done():
                break
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.2)  # libcurl is in its own lookup of the target now
        report = {"greeted": socks.greeted, "ended_early": stuck.done()}
        start = time.monotonic()
        stuck.cancel()
        await asyncio.gather(stuck, return_exceptions=True)
        report["cancel_took"] = time.monotonic() - start
        with open(os.environ["VELTO_TEST_HOSTS"], "a") as f:
            f.write("127.0.0.1 api.openai.com\\n")
        del os.environ["all_proxy"]
        start = time.monotonic()
        try:
            await asyncio.wait_for(backend.synthesize(request), 60)
            report["next"] = "ok"
        except (RuntimeError, asyncio.TimeoutError) as error:
            report["next"] = repr(error)
        report["next_took"] = time.monotonic() - start
        report["served"] = service.requests
        print(json.dumps(report))

    asyncio.run(main())
"""


def test_a_call_cancelled_in_libcurls_own_lookup_holds_no_later_call(namespaces, testext):
    cfg = {"tests": TESTS, "testext": os.path.dirname(testext.__file__)}
    done = netns.run(textwrap.dedent(CANCELLED), [json.dumps(cfg)], dns={"silent": ["api.openai.com"]},
                     resolv_options="options timeout:30 attempts:1\n", timeout=150)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["greeted"] == 1 and not report["ended_early"], report
    # The lookup gives up only after 30 s; nothing here waits for it.
    assert report["cancel_took"] < 5, report
    assert report["next"] == "ok" and report["served"] == 1, report
    assert report["next_took"] < 5, report
