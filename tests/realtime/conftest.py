import pytest
from keyguard import key_fixtures

from .fakes import FakeRealtime

# An API key that must never show up in an error, a log event or a repr.
KEY = "sk-SENTINEL-5be1c0"


@pytest.fixture
async def fake():
    service = await FakeRealtime(tls=True).start()
    yield service
    await service.stop()


@pytest.fixture
async def plain_fake():
    service = await FakeRealtime(tls=False).start()
    yield service
    await service.stop()


_key_guard, logs, assert_no_key = key_fixtures(KEY)


class Session:
    """One realtime session through the test extension."""

    def __init__(self, testext, handle):
        self.testext = testext
        self.handle = handle
        self.stream = None

    async def op(self, name, arg=None):
        try:
            return await self.testext.rt_op(self.handle, name, arg)
        except Exception as error:
            assert_no_key(error)
            raise

    async def push_text(self, text):
        return await self.op("push_text", text)

    async def push_audio(self, data):
        return await self.op("push_audio", data)

    async def commit_input(self):
        return await self.op("commit_input")

    async def interrupt(self):
        return await self.op("interrupt")

    async def close(self):
        return await self.op("close")

    async def drop(self):
        return await self.op("drop")

    def events(self):
        return self.testext.rt_events(self.handle)

    async def next(self, timeout=20):
        if self.stream is None:
            self.stream = self.events()
        return await __import__("asyncio").wait_for(self.testext.rt_next(self.stream), timeout)

    async def drain(self, timeout=20):
        """Every remaining item, until the end of the stream."""
        out = []
        while (item := await self.next(timeout)) is not None:
            out.append(item)
        return out


async def open_session(testext, backend, settings, options=None):
    try:
        handle = await testext.rt_open(backend, settings, options or {})
    except Exception as error:
        assert_no_key(error)
        raise
    return Session(testext, handle)
