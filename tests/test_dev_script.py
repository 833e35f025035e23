"""scripts/dev.sh builds with the set-up's cmake and ninja, whatever
interpreter VELTO_PY names: the folder of a system python3 holds the system's
own cmake, often older than the build needs. Without fitting tools it says
what is missing. Checked on a copy of the script in a scratch tree with stub
tools (VELTO_DEV_SHOW_TOOLS stops before anything is built)."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def stub(folder: Path, name: str, text: str = ""):
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_text(f"#!/bin/sh\necho '{text}'\n")
    path.chmod(0o755)


# (tools beside the interpreter, tools in the tree's .venv/bin): a cmake
# version (None: no cmake) and whether ninja is there.
CASES = {
    "system python with an old cmake, set-up present": (("3.25.1", True), ("3.31.6", True), ".venv"),
    "system python without cmake, set-up present": ((None, True), ("4.0.2", True), ".venv"),
    "another virtual environment, no set-up": (("3.28.0", True), None, "python"),
    "set-up with an old cmake, other environment fits": (("3.30.1", True), ("3.26.9", True), "python"),
    "system python with an old cmake, no set-up": (("3.25.1", True), None, None),
    "set-up without ninja": ((None, False), ("3.31.6", False), None),
}


@pytest.mark.parametrize("case", CASES)
def test_dev_script_picks_the_set_ups_tools_or_says_what_is_missing(tmp_path, case):
    beside_python, in_venv, chosen = CASES[case]
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "dev.sh", tree / "scripts" / "dev.sh")
    shutil.copy(ROOT / "CMakeLists.txt", tree / "CMakeLists.txt")
    folders = {"python": tmp_path / "system" / "bin", ".venv": tree / ".venv" / "bin"}
    stub(folders["python"], "python3")
    for where, tools in (("python", beside_python), (".venv", in_venv)):
        if tools is None:
            continue
        version, ninja = tools
        if version:
            stub(folders[where], "cmake", f"cmake version {version}")
        if ninja:
            stub(folders[where], "ninja", "1.11.1")
    env = dict(os.environ, VELTO_PY=str(folders["python"] / "python3"), VELTO_DEV_SHOW_TOOLS="1")
    run = subprocess.run(["bash", str(tree / "scripts" / "dev.sh")], env=env, capture_output=True,
                         text=True, timeout=30)
    if chosen:
        assert run.returncode == 0, run.stderr
        assert run.stdout.splitlines() == [f"cmake: {folders[chosen]}/cmake", f"ninja: {folders[chosen]}/ninja"]
    else:
        assert run.returncode != 0
        assert "needs cmake 3.27 or newer and ninja" in run.stderr, run.stderr
        if beside_python[0]:
            assert f"cmake version {beside_python[0]}" in run.stderr, run.stderr
        assert "scripts/test.sh" in run.stderr and ".venv" in run.stderr, run.stderr
