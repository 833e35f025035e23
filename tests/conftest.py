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
def namespaces():
    """Skips the test where a private network namespace cannot be had
    (tests/support/netns.py says why)."""
    from support import netns

    why = netns.available()
    if why:
        pytest.skip(why)


def build_shim(tmp_path_factory, name):
    """tests/support/<name>.c built as a shared library to preload
    (LD_PRELOAD) into a test's process; skips when no C compiler is at hand."""
    import shutil
    import subprocess

    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip(f"no C compiler to build the {name} shim")
    source = os.path.join(os.path.dirname(__file__), "support", f"{name}.c")
    out = tmp_path_factory.mktemp("shim") / f"{name}.so"
    built = subprocess.run([compiler, "-shared", "-fPIC", "-fexceptions", "-O2", "-o", str(out), source, "-ldl",
                            "-lpthread"], capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip(f"the {name} shim does not build: {built.stderr[-1000:]}")
    return str(out)


@pytest.fixture(scope="session")
def thread_limit_shim(tmp_path_factory):
    """The thread-limit shim: thread creation fails on demand (see
    tests/support/thread_limit.c)."""
    return build_shim(tmp_path_factory, "thread_limit")


@pytest.fixture(scope="session")
def hung_files_shim(tmp_path_factory):
    """The hung-files shim: files whose reads, or stats, never return (see
    tests/support/hung_files.c)."""
    return build_shim(tmp_path_factory, "hung_files")
