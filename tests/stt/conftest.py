import pytest
from keyguard import key_fixtures

from .fakes import FakeService

# An API key that must never show up in an error or a log event.
KEY = "sk-SENTINEL-7d3f9a"


@pytest.fixture
async def fake():
    service = await FakeService(tls=True).start()
    yield service
    await service.stop()


@pytest.fixture
async def plain_fake():
    service = await FakeService(tls=False).start()
    yield service
    await service.stop()


_key_guard, logs, assert_no_key = key_fixtures(KEY)


async def transcribe(testext, backend, settings, audio, options=None):
    """One transcription through the test extension; a failure is checked
    for the key before it reaches the test."""
    try:
        return await testext.stt_transcribe(backend, settings, audio, options or {})
    except Exception as error:
        assert_no_key(error)
        raise
