"""The WebSocket connector: request checks, handshakes, TLS trust and timeouts."""

import asyncio
import urllib.parse

import pytest

from .conftest import KEY


async def connect(testext, url, headers=()):
    return await testext.ws_connect(url, [list(h) for h in headers])


@pytest.mark.parametrize("value", [f"{KEY}\n", f"x\r{KEY}", f"{KEY}\x7f", "a\x00b"])
async def test_header_value_with_control_byte_is_refused_before_connecting(testext, live, value):
    with pytest.raises(RuntimeError) as err:
        await connect(testext, live.url(), [("Authorization", value)])
    assert str(err.value) == 'transport error: ws header value "Authorization": failed to parse header value'
    assert live.seen == []


@pytest.mark.parametrize(
    "name, shown",
    [("X Bad", '"X Bad"'), ("a\nb", '"a\\nb"'), ("", '""'), ('q"uote', '"q\\"uote"')],
)
async def test_bad_header_name_is_refused_before_connecting(testext, live, name, shown):
    with pytest.raises(RuntimeError) as err:
        await connect(testext, live.url(), [("Good", "v"), (name, KEY)])
    assert str(err.value) == f"transport error: ws header name {shown}: invalid HTTP header name"
    assert live.seen == []


async def test_handshake_headers_and_replaced_pairs(testext, live):
    await connect(testext, live.url("/v3/ws?a=1&b=x%20y"), [("X-Key", "one"), ("x-key", "two"), ("Tab", "a\tb\xe9")])
    await live.wait_ended()
    seen = live.seen[0]
    assert seen.path == "/v3/ws?a=1&b=x%20y"
    names = [k for k, _ in seen.headers]
    assert sorted(names) == sorted(
        ["host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version", "x-key", "tab"]
    )
    assert seen.header("x-key") == "two"
    assert seen.header("host") == f"127.0.0.1:{live.port}"
    assert seen.header("sec-websocket-version") == "13"
    assert seen.closed_by_client


async def test_empty_header_list_connects(testext, live):
    await connect(testext, live.url(), [])
    await live.wait_ended()
    assert "user-agent" not in [k for k, _ in live.seen[0].headers]


@pytest.mark.parametrize(
    "url, start",
    [
        ("not a url", "transport error: ws build request: "),
        ("ws:///nohost", "transport error: ws build request: "),
        ("http://127.0.0.1:{port}/x", "transport error: ws connect: "),
        ("ftp://127.0.0.1:{port}/x", "transport error: ws connect: "),
    ],
)
async def test_bad_urls(testext, live, url, start):
    with pytest.raises(RuntimeError) as err:
        await connect(testext, url.format(port=live.port) + f"?key={KEY}", [])
    assert str(err.value).startswith(start)
    assert KEY not in str(err.value) and "127.0.0.1" not in str(err.value)
    assert live.seen == []


async def test_refused_upgrade_names_the_status(testext, live):
    live.refuse = 401
    with pytest.raises(RuntimeError) as err:
        await connect(testext, live.url() + f"?token={KEY}", [("Authorization", KEY)])
    text = str(err.value)
    assert text.startswith("transport error: ws connect: ") and "401" in text
    assert KEY not in text


async def test_trusted_test_ca_with_host_name(testext, live_tls):
    await connect(testext, live_tls.url(host="localhost"), [])
    await live_tls.wait_ended()
    assert live_tls.seen[0].header("host") == f"localhost:{live_tls.port}"


async def test_untrusted_certificate_is_refused(testext):
    # Its CA is never added to the trusted roots.
    from .fakes import FakeLive

    other = await FakeLive(tls=True).start()
    try:
        with pytest.raises(RuntimeError) as err:
            await connect(testext, other.url(), [])
        assert str(err.value).startswith("transport error: ws connect: ")
        assert "certificate verify failed" in str(err.value)
        assert other.seen == []
    finally:
        await other.stop()


async def test_refused_tcp_connection(testext, live):
    port = live.port
    await live.stop()
    with pytest.raises(RuntimeError) as err:
        await connect(testext, f"ws://127.0.0.1:{port}/", [])
    assert str(err.value).startswith("transport error: ws connect: ")
    live._server = None
    live.stop = _noop


async def _noop():
    pass


async def test_unanswered_opening_handshake_is_given_up(testext, silent, short_handshakes):
    with pytest.raises(RuntimeError) as err:
        await asyncio.wait_for(connect(testext, silent.url(), []), 30)
    assert str(err.value).startswith("transport error: ws connect: ")
    assert silent.connections == 1


async def test_unanswered_tls_handshake_is_given_up(testext, silent, short_handshakes):
    with pytest.raises(RuntimeError) as err:
        await asyncio.wait_for(connect(testext, f"wss://127.0.0.1:{silent.port}/", []), 30)
    assert str(err.value).startswith("transport error: ws connect: ")


async def test_connector_releases_its_connections(testext, live):
    for _ in range(5):
        await connect(testext, live.url(), [])
    for _ in range(100):
        if testext.ws_counts() == (0, 0):
            break
        await asyncio.sleep(0.05)
    assert testext.ws_counts() == (0, 0)


# A key with characters that read differently encoded, and the forms a
# service may repeat it in.
ECHOED = "sk-Ab/cd+ef gh=ij/KL-live"
ECHOED_FORMS = [
    ECHOED,
    urllib.parse.quote(ECHOED, safe=""),
    urllib.parse.quote(ECHOED, safe="").replace("%2F", "%2f").replace("%2B", "%2b").replace("%3D", "%3d"),
    urllib.parse.quote_plus(ECHOED, safe=""),
    urllib.parse.quote_plus(ECHOED),
    ECHOED.replace("/", "\\/").replace(" ", "\\u0020"),  # as escaped in a JSON string
]


@pytest.mark.parametrize(
    "headers, query",
    [
        ([("Authorization", f"Bearer {ECHOED}")], ""),
        ([("Authorization", f"Token {ECHOED}")], ""),
        ([("xi-api-key", ECHOED), ("X-Other", "not-a-secret-value")], ""),
        ([], "?alt=sse&key=" + urllib.parse.quote_plus(ECHOED)),
    ],
    ids=["bearer", "token", "xi_api_key", "key_in_query"],
)
async def test_connection_masks_the_keys_it_was_opened_with(testext, live, headers, query):
    """Connection::masked, after the connection has closed: a text the
    service wrote (a close reason, say) loses every form of the key the
    opening request carried, and keeps everything else."""
    texts = [f"closed (1008): {form}; try again" for form in ECHOED_FORMS]
    texts += ["closed (1008): not-a-secret-value; 100% sure+", ""]
    out = await testext.ws_connect_masked(live.url("/v1/listen" + query), [list(h) for h in headers], texts)
    assert out == ["closed (1008): ***; try again"] * len(ECHOED_FORMS) + texts[-2:]
