import os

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


@pytest.fixture
def logs(testext):
    """Captures the native log events of the test; checks none carries the key."""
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


def assert_no_key(error: BaseException):
    assert KEY not in str(error)
