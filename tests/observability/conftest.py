import asyncio

import pytest

from velto_agents._native import observability


@pytest.fixture
def bus():
    return observability.EventBus()


@pytest.fixture
def received(bus):
    """The events a Python subscriber of `bus` receives, in order."""
    events = []
    bus.subscribe(events.append)
    return events


@pytest.fixture
def run():
    """Runs a coroutine function to completion on a new loop."""

    def run(fn, *args):
        return asyncio.run(fn(*args))

    return run
