import pytest
from keyguard import check_error, guard_logs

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


@pytest.fixture(autouse=True)
def _key_guard(testext):
    """Checks that no native log event of a test here carries the key; `logs`
    hands the captured events to a test."""
    yield from guard_logs(testext, KEY)


@pytest.fixture
def logs(_key_guard):
    return _key_guard


def assert_no_key(error: BaseException):
    check_error(error, KEY)


async def transcribe(testext, backend, settings, audio, options=None):
    """One transcription through the test extension; a failure is checked
    for the key before it reaches the test."""
    try:
        return await testext.stt_transcribe(backend, settings, audio, options or {})
    except Exception as error:
        assert_no_key(error)
        raise
