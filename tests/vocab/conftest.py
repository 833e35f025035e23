import inspect
import os
import subprocess
import sys

import pytest


def cpython_name_hashes(names):
    """CPython's hash of name.encode() + b"\\xff" under PYTHONHASHSEED=0, for each name."""
    code = ("import json, sys\n"
            "names = json.loads(sys.argv[1])\n"
            "print(json.dumps([hash(n.encode() + b'\\xff') for n in names]))\n")
    import json
    out = subprocess.run([sys.executable, "-c", code, json.dumps(names)], capture_output=True,
                         text=True, env=dict(os.environ, PYTHONHASHSEED="0"), timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def check_final_class(cls, module, signature):
    """The shared traits of every vocabulary class."""
    assert cls.__module__ == f"velto_agents._native.{module}"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0
    if signature is None:
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
    else:
        assert str(inspect.signature(cls)) == signature


def check_read_only(obj, *names):
    for name in names:
        with pytest.raises(AttributeError):
            setattr(obj, name, getattr(obj, name))
    with pytest.raises(AttributeError):
        obj.anything_else = 1
