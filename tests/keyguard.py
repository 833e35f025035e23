"""Checks shared by the remote-backend tests: a sentinel API key must never
show up in a native log event or an error."""

import pytest


def guard_logs(testext, key, forbidden=()):
    """Generator for an autouse fixture: captures the native log events of a
    test, yields a function that hands back those captured so far, then checks
    that none carries the key or any of the `forbidden` texts."""
    testext.stt_take_logs()
    testext.stt_capture_logs(True)
    captured = []

    def take():
        captured.extend(testext.stt_take_logs())
        return captured

    yield take
    testext.stt_capture_logs(False)
    for event in take():
        text = repr(event)
        assert key not in text
        for word in forbidden:
            assert word not in text


def check_error(error: BaseException, key):
    """The key is neither in the error's text nor in its arguments or repr."""
    assert key not in str(error)
    assert key not in repr(error)
    assert key not in repr(error.args)


def key_fixtures(key):
    """The fixtures and the check a test folder uses for its key: an autouse
    fixture that guards every test's log events, `logs` to read them, and
    `assert_no_key(error)`. A conftest binds them to its own names."""

    @pytest.fixture(autouse=True)
    def _key_guard(testext):
        yield from guard_logs(testext, key)

    @pytest.fixture
    def logs(_key_guard):
        return _key_guard

    def assert_no_key(error: BaseException):
        check_error(error, key)

    return _key_guard, logs, assert_no_key
