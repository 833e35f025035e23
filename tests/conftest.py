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


@pytest.fixture(scope="session")
def thread_limit_shim(tmp_path_factory):
    """The path of tests/support/thread_limit.c built as a shared library, to
    preload (LD_PRELOAD) into a test's process: thread creation there fails on
    demand (see the file). Skips when no C compiler is at hand."""
    import shutil
    import subprocess

    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler to build the thread-limit shim")
    source = os.path.join(os.path.dirname(__file__), "support", "thread_limit.c")
    out = tmp_path_factory.mktemp("shim") / "thread_limit.so"
    built = subprocess.run([compiler, "-shared", "-fPIC", "-fexceptions", "-O2", "-o", str(out), source, "-ldl"],
                           capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip(f"the thread-limit shim does not build: {built.stderr[-1000:]}")
    return str(out)
