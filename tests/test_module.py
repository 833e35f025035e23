import inspect
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import velto_agents
import velto_agents._native as native

ROOT_ALL = ["__version__", "errors", "core", "context", "state", "observability", "registry", "tool", "skill", "persona",
            "parser", "cache", "agent", "workflow", "harness", "eval", "guest", "stt", "tts", "voice"]
CORE_CLASSES = [
    "AgentId", "TeamId", "DepartmentId", "OrgId", "WorkflowId", "HarnessId", "ToolId",
    "ToolSetId", "SkillId", "PersonaId", "RunId", "TokenBudget", "TimeBudget", "MoneyBudget",
    "IterationBudget", "MemoryNamespace", "MemoryKind", "MemoryItem", "MemoryChunk",
    "TokenUsage", "FinishReason",
]


def run_python(code, **env):
    full_env = dict(os.environ, **env)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, env=full_env, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_version_and_tree_order():
    assert native.__version__ == "0.6.0" == velto_agents.__version__
    assert native.__all__ == ROOT_ALL
    assert native.__doc__.startswith("Module init. Exposed as `velto_agents._native`.")
    assert native.core.__all__ == CORE_CLASSES
    for name in ROOT_ALL[1:]:
        assert getattr(native, name).__name__ == name


def test_submodules_are_attributes_only():
    assert "velto_agents._native.core" not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        __import__("velto_agents._native.core")
    assert native.core.AgentId.__module__ == "velto_agents._native.core"
    assert native.errors.AgentError.__module__ == "velto_agents"


def test_reimport_gives_same_module():
    out = run_python("""
        import sys, importlib
        import velto_agents._native as a
        del sys.modules["velto_agents._native"]
        b = importlib.import_module("velto_agents._native")
        print(a is b, a.core is b.core)
    """)
    assert out.split() == ["True", "True"]


def test_import_is_quiet():
    # Importing starts no thread.
    out = run_python("""
        import os, threading
        before = threading.active_count()
        import velto_agents._native as n
        tasks = len(os.listdir(f"/proc/{os.getpid()}/task"))
        print(threading.active_count() - before, tasks)
    """)
    assert out.split() == ["0", "1"]


def test_module_refuses_subinterpreters():
    out = run_python("""
        import _xxsubinterpreters as interpreters
        import velto_agents._native
        interp = interpreters.create()
        code = "\\n".join([
            "try:",
            "    import velto_agents._native",
            "    result = 'imported'",
            "except ImportError as e:",
            "    result = 'ImportError: ' + str(e)",
            "import sys; sys.stdout.write(result)",
        ])
        interpreters.run_string(interp, code)
    """)
    assert out.startswith("ImportError: ") and "sub-interpreters" in out


def every_class():
    for name in CORE_CLASSES:
        yield getattr(native.core, name)


@pytest.mark.parametrize("cls", list(every_class()), ids=lambda c: c.__name__)
def test_classes_are_final_without_dict_or_weakrefs(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__dictoffset__ == 0
    assert cls.__weakrefoffset__ == 0
    assert cls.__module__ == "velto_agents._native.core"


SIGNATURES = {
    **{name: "(value)" for name in CORE_CLASSES[:11]}, "TokenBudget": "(total)",
    "TimeBudget": "(milliseconds)", "MoneyBudget": "(usd)", "IterationBudget": "(n)",
    "MemoryKind": "(name)",
    "MemoryItem": "(id, kind, namespace, payload, timestamp_ms=None, tags=None)",
    "MemoryChunk": "(source_id, text, score, estimated_tokens)",
    "TokenUsage": "(input_tokens=0, output_tokens=0, reasoning_tokens=0, cached_tokens=0)",
    "FinishReason": "(name)",
}


@pytest.mark.parametrize("name,sig", SIGNATURES.items())
def test_class_signatures(name, sig):
    assert str(inspect.signature(getattr(native.core, name))) == sig


METHOD_SIGNATURES = [
    # (object the method is read from, method, signature)
    (lambda: native.core.TokenBudget(1), "consume", "(n)"),
    (lambda: native.core.TokenBudget(1), "reserve", "(n)"),
    (lambda: native.core.TokenBudget(1), "release", "(n)"),
    (lambda: native.core.TokenBudget(1), "split", "(n)"),
    (lambda: native.core.TimeBudget(1), "consume_ms", "(ms)"),
    (lambda: native.core.MoneyBudget(1), "consume_micro", "(micro)"),
    (lambda: native.core.IterationBudget(1), "consume_one", "()"),
    (lambda: native.core.AgentId, "generate", "()"),
    (lambda: native.core.MemoryNamespace, "agent", "(id)"),
    (lambda: native.core.MemoryNamespace, "team", "(id)"),
    (lambda: native.core.MemoryNamespace, "org", "(id)"),
    (lambda: native.core.MemoryKind, "episodic", "()"),
    (lambda: native.core.MemoryKind, "semantic", "()"),
    (lambda: native.core.MemoryKind, "working", "()"),
    (lambda: native.core.MemoryKind, "scratchpad", "()"),
] + [(lambda name=name: getattr(native.core, name)("x"), "generate", "()")
     for name in CORE_CLASSES[:11]]


@pytest.mark.parametrize("owner,meth,sig", METHOD_SIGNATURES,
                         ids=[f"{i}-{m[1]}" for i, m in enumerate(METHOD_SIGNATURES)])
def test_method_signatures(owner, meth, sig):
    fn = getattr(owner(), meth)
    assert str(inspect.signature(fn)) == sig
    assert not fn.__doc__


def test_unbound_method_signature_shows_self():
    assert str(inspect.signature(native.core.TokenBudget.consume)) == "(self, /, n)"


def test_class_docs():
    core = native.core
    assert core.AgentId.__doc__ in ("", None)
    assert core.MemoryChunk.__doc__ == "Retrieval-side memory chunk emitted by memory strategies."
    assert core.MemoryKind.__doc__ == (
        "String-tagged `MemoryKind`. Variants: episodic, semantic, working,\nscratchpad.")
    assert core.FinishReason.__doc__ == (
        "String-tagged `FinishReason`: stop, length, tool_calls, content_filter, error.")
    assert core.MemoryNamespace.scope.__doc__ == (
        '`"agent" | "team" | "org"` \u2014 discriminator string.')


def test_internal_fault_is_base_exception(testext):
    with pytest.raises(BaseException) as info:
        testext.fault("boom")
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "boom"
    assert type(info.value).__mro__[1] is BaseException


def test_no_constructor_has_no_signature():
    with pytest.raises(ValueError):
        inspect.signature(native.core.MemoryNamespace)


def test_failed_initialiser_leaves_nothing_cached_and_runs_again(testext):
    # The probe root goes through the same entry work and root initialiser as
    # the shipped module, with one extra registration that can be made to fail.
    builds = testext.root_builds()
    for attempt in (1, 2):
        with pytest.raises(RuntimeError, match="^registration failed$"):
            testext.import_root(True)
        assert testext.root_builds() == builds + attempt
    root = testext.import_root(False)
    assert testext.root_builds() == builds + 3
    assert root.__all__ == ROOT_ALL + ["extra"]
    assert root.core.__all__ == CORE_CLASSES
    # Built once: later attempts return the same module without building again.
    assert testext.import_root(True) is root
    assert testext.root_builds() == builds + 3


@pytest.mark.parametrize("kind,message", [
    ("read", "Already mutably borrowed"), ("change", "Already borrowed"),
])
def test_borrow_conflicts(testext, kind, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        testext.borrow_conflict(kind)


def test_borrows_are_released(testext):
    assert testext.borrow_conflict("release") is None


# Interposes the C library's environment and file-opening entries, and its
# random source, in a child interpreter: while armed, every call is logged,
# and getentropy can be made to fail.
PRELOAD_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/types.h>

static int armed, fail_entropy;
static char log_buf[1 << 16];
static size_t log_len;

static void note(const char *what, const char *arg) {
  if (!armed) return;
  size_t room = sizeof log_buf - log_len;
  int n = snprintf(log_buf + log_len, room, "%s %s\n", what, arg ? arg : "?");
  if (n > 0 && (size_t)n < room) log_len += (size_t)n;
}

void shim_arm(int on) { armed = on; }
void shim_fail_entropy(int on) { fail_entropy = on; }
const char *shim_log(void) { return log_buf; }

#define REAL(name) \
  static __typeof__(name) *real; \
  if (!real) real = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)
#define MODE(flags) \
  mode_t mode = 0; \
  if ((flags) & (O_CREAT | O_TMPFILE)) { \
    va_list ap; va_start(ap, flags); mode = va_arg(ap, mode_t); va_end(ap); \
  }

char *getenv(const char *n) { REAL(getenv); note("getenv", n); return real(n); }
char *secure_getenv(const char *n) { REAL(secure_getenv); note("secure_getenv", n); return real(n); }
FILE *fopen(const char *p, const char *m) { REAL(fopen); note("fopen", p); return real(p, m); }
FILE *fopen64(const char *p, const char *m) { REAL(fopen64); note("fopen64", p); return real(p, m); }
int open(const char *p, int flags, ...) { MODE(flags) REAL(open); note("open", p); return real(p, flags, mode); }
int open64(const char *p, int flags, ...) { MODE(flags) REAL(open64); note("open64", p); return real(p, flags, mode); }
int openat(int d, const char *p, int flags, ...) { MODE(flags) REAL(openat); note("openat", p); return real(d, p, flags, mode); }
int openat64(int d, const char *p, int flags, ...) { MODE(flags) REAL(openat64); note("openat64", p); return real(d, p, flags, mode); }
int getentropy(void *buf, size_t len) {
  REAL(getentropy);
  if (fail_entropy) { errno = EIO; return -1; }
  return real(buf, len);
}
"""

SHIM_PRELUDE = """
    import ctypes, glob, importlib.machinery, importlib.util, os
    shim = ctypes.CDLL(None)
    shim.shim_log.restype = ctypes.c_char_p
    def logged():
        return shim.shim_log().decode()
"""


@pytest.fixture(scope="module")
def preload_shim(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("g++")
    if not cc:
        pytest.skip("no C compiler for the interposition library")
    where = tmp_path_factory.mktemp("shim")
    (where / "shim.c").write_text(PRELOAD_SHIM)
    subprocess.run([cc, "-x", "c", "-shared", "-fPIC", "-O1", "-o", str(where / "libshim.so"),
                    str(where / "shim.c"), "-ldl"], check=True)
    return str(where / "libshim.so")


def test_import_reads_no_environment_and_opens_no_file(preload_shim):
    # The extension is loaded by path, so that no Python source of the
    # package is read while the shim is armed.
    out = run_python(SHIM_PRELUDE + """
    spec = importlib.util.find_spec("velto_agents")
    path = glob.glob(os.path.join(spec.submodule_search_locations[0], "_native*.so"))[0]
    loader = importlib.machinery.ExtensionFileLoader("velto_agents._native", path)
    module_spec = importlib.util.spec_from_file_location("velto_agents._native", path, loader=loader)
    # The system HTTP client library and the TLS libraries it links read
    # their own settings from the environment when they are loaded; they are
    # loaded before the shim is armed, so that only the extension's own work
    # is watched.
    import ctypes.util
    curl = ctypes.util.find_library("curl")
    if curl:
        ctypes.CDLL(curl)
    # Likewise the interpreter's own modules that the extension imports with
    # itself (so that no call imports them later), which read their files.
    import asyncio, atexit, contextvars, inspect, json
    shim.shim_arm(1)
    module = importlib.util.module_from_spec(module_spec)
    shim.shim_arm(0)
    print(repr(logged()), module.__all__)
    # The shim sees what it should: a file opened and a variable read.
    shim.shim_arm(1)
    os.close(os.open(os.devnull, os.O_RDONLY))
    shim.getenv(b"HOME")
    shim.shim_arm(0)
    print(repr(logged()))
    """, LD_PRELOAD=preload_shim)
    during, control = out.splitlines()
    assert during == f"'' {ROOT_ALL}"
    assert "/dev/null" in control and "getenv HOME" in control


def test_generate_without_random_source_is_an_internal_fault(preload_shim):
    out = run_python(SHIM_PRELUDE + """
    from velto_agents._native import core
    shim.shim_fail_entropy(1)
    try:
        core.RunId.generate()
    except Exception as e:
        print("Exception", type(e).__name__)
    except BaseException as e:
        print(type(e).__mro__[1].__name__, "|", e)
    shim.shim_fail_entropy(0)
    print(core.RunId.generate().value[:4])
    """, LD_PRELOAD=preload_shim)
    assert out.splitlines() == [
        "BaseException | could not retrieve random bytes for uuid: Input/output error", "run-"]
