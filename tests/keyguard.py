"""Checks shared by the remote-backend tests: a sentinel API key must never
show up in a native log event or an error."""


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
