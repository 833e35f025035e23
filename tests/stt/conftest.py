import pytest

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
    """Captures the native log events of every test here and checks that none
    carries the key; `logs` hands the captured events to a test."""
    testext.stt_take_logs()
    testext.stt_capture_logs(True)
    captured = []

    def take():
        captured.extend(testext.stt_take_logs())
        return captured

    yield take
    testext.stt_capture_logs(False)
    for event in take():
        assert KEY not in repr(event)


@pytest.fixture
def logs(_key_guard):
    return _key_guard


def assert_no_key(error: BaseException):
    assert KEY not in str(error)
    assert KEY not in repr(error.args)


async def transcribe(testext, backend, settings, audio, options=None):
    """One transcription through the test extension; a failure is checked
    for the key before it reaches the test."""
    try:
        return await testext.stt_transcribe(backend, settings, audio, options or {})
    except Exception as error:
        assert_no_key(error)
        raise
