import importlib
import os
import sys

import pytest


@pytest.fixture(scope="session")
def testext():
    """The test-only extension module, built by scripts/test.sh (never installed)."""
    path = os.environ.get("VELTO_TESTEXT_DIR")
    if not path:
        pytest.skip("VELTO_TESTEXT_DIR is not set (run the suite through scripts/test.sh)")
    if path not in sys.path:
        sys.path.insert(0, path)
    return importlib.import_module("_velto_testext")
