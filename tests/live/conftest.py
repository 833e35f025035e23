import asyncio

import pytest
from keyguard import check_error, guard_logs

from .fakes import FakeLive, SilentPeer

# An API key that must never show up in an error or a log event.
KEY = "sk-LIVE-SENTINEL-41c9"


@pytest.fixture
async def live():
    service = await FakeLive(tls=False).start()
    yield service
    await service.stop()


@pytest.fixture
async def live_tls(testext):
    service = await FakeLive(tls=True).start()
    testext.ws_add_test_ca(service.ca_pem)
    yield service
    await service.stop()


@pytest.fixture
async def silent():
    peer = await SilentPeer().start()
    yield peer
    await peer.stop()


@pytest.fixture
async def mute_after_upgrade():
    peer = await SilentPeer(answer_upgrade=True).start()
    yield peer
    await peer.stop()


@pytest.fixture
def short_handshakes(testext):
    """Handshake timeouts of one second instead of the library's thirty."""
    testext.ws_set_handshake_timeout_ms(1000)
    yield
    testext.ws_set_handshake_timeout_ms(0)


@pytest.fixture(autouse=True)
def _key_guard(testext):
    """Checks that no native log event of a test here carries the key or a URL."""
    yield from guard_logs(testext, KEY, forbidden=("ws://", "wss://"))


def assert_no_key(error: BaseException):
    check_error(error, KEY)


async def open_session(testext, backend, url, options=None, **settings):
    settings = {"ws_url": url, "api_key": KEY, **settings}
    try:
        return await testext.live_open(backend, settings, options or {})
    except Exception as error:
        assert_no_key(error)
        raise


async def drain(testext, events, timeout=30):
    """Every item of an event stream up to its end."""
    items = []

    async def run():
        while (item := await testext.live_next(events)) is not None:
            if item["kind"] == "error":
                assert KEY not in item["error"]
            items.append(item)

    await asyncio.wait_for(run(), timeout)
    return items


async def wait_for(predicate, timeout=20):
    deadline = asyncio.get_running_loop().time() + timeout
    while not predicate():
        assert asyncio.get_running_loop().time() < deadline, "condition not met in time"
        await asyncio.sleep(0.02)
