import pytest
from keyguard import key_fixtures

from .fakes import FakeService

# An API key that must never show up in an error or a log event.
KEY = "xi-SENTINEL-42c1b7"


@pytest.fixture(params=["tls", "plain"])
async def fake(request):
    """The fake service, over TLS with a test CA and over plain HTTP."""
    service = await FakeService(tls=request.param == "tls").start()
    yield service
    await service.stop()


@pytest.fixture
async def tls_fake():
    service = await FakeService(tls=True).start()
    yield service
    await service.stop()


_key_guard, logs, assert_no_key = key_fixtures(KEY)


async def checked(awaitable):
    """Awaits one probe call; a failure is checked for the key before it
    reaches the test."""
    try:
        return await awaitable
    except Exception as error:
        assert_no_key(error)
        raise


def speech(text="Hello", voice="alloy", kind="library", **options):
    return {"kind": "speech", "text": text, "voice": {kind: voice}, "options": options}


async def read_all(testext, stream, limit=100000):
    """Every item of a stream's event stream: chunk dicts, then the error
    (as the exception) if the stream failed."""
    events = testext.tts_stream_events(stream)
    chunks = []
    for _ in range(limit):
        item = await checked(testext.tts_events_next(events))
        if item is None:
            return chunks
        chunks.append(item)
    raise AssertionError("stream did not end")


@pytest.fixture
async def plain_fake_only():
    """The fake over plain HTTP only, for tests whose transport does not matter."""
    service = await FakeService(tls=False).start()
    yield service
    await service.stop()
