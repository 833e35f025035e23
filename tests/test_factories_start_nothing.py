"""Building a speech backend starts nothing and reads no environment
variable but ELEVENLABS_AGENT_ID: the shared runtime (and its threads) comes
with the first call that needs it, and API keys are resolved by requests."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

# Every backend factory of the stt and tts submodules, with keys in all three
# forms. Run in a fresh process, after the import and before any call.
FACTORIES = """
from velto_agents._native import stt, tts
for key in ("inline-key", "env:SOME_KEY_VAR", "file:/nonexistent/key"):
    stt.stt_openai(key)
    stt.stt_deepgram(key, model="nova-2")
    stt.stt_assemblyai(key, speaker_labels=True)
    tts.tts_openai(key)
    tts.tts_elevenlabs(key)
    tts.tts_elevenlabs(key, agent_id="agent-1")
    tts.tts_openai_realtime(key)
    tts.tts_gemini_live(key)
stt.mock_speech_to_text()
stt.stt_whisper("/nonexistent/model.bin")
tts.mock_tts()
tts.tts_piper([{"id": "v", "onnx_path": "/x.onnx", "config_path": "/x.json"}])
tts.tts_kokoro("/m", "/v")
tts.tts_moss()
tts.tts_xtts()
"""

THREADS = textwrap.dedent(
    """
    import os
    def threads():
        return len(os.listdir("/proc/self/task"))
    import velto_agents._native
    before = threads()
    exec(compile({factories!r}, "factories", "exec"))
    print(before, threads())
    """
)

# Records the name of every getenv call made while armed. Interposed with
# LD_PRELOAD, it sees the reads of every library of the process (the
# extension, libcurl, OpenSSL), not only those made through os.environ.
GETENV_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <stdlib.h>

static int armed;
static char names[65536];
static size_t used;

static void note(const char* name) {
  if (!armed || name == NULL) return;
  size_t n = strlen(name);
  if (used + n + 2 > sizeof names) return;
  memcpy(names + used, name, n);
  used += n;
  names[used++] = '\n';
  names[used] = 0;
}

void velto_getenv_arm(int on) { armed = on; }
const char* velto_getenv_names(void) { return names; }

char* getenv(const char* name) {
  static char* (*real)(const char*);
  if (!real) real = (char* (*)(const char*))dlsym(RTLD_NEXT, "getenv");
  note(name);
  return real(name);
}

char* secure_getenv(const char* name) {
  static char* (*real)(const char*);
  if (!real) real = (char* (*)(const char*))dlsym(RTLD_NEXT, "secure_getenv");
  note(name);
  return real(name);
}
"""

GETENV = textwrap.dedent(
    """
    import ctypes, sys
    shim = ctypes.CDLL(sys.argv[1])
    shim.velto_getenv_names.restype = ctypes.c_char_p
    import velto_agents._native
    shim.velto_getenv_arm(1)
    exec(compile({factories!r}, "factories", "exec"))
    shim.velto_getenv_arm(0)
    print(shim.velto_getenv_names().decode(), end="")
    """
)


def run(code, *args, **env):
    out = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                         env=dict(os.environ, **env), timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.mark.parametrize("workers", ["3", "not a number"])
def test_building_every_backend_starts_no_thread(workers):
    # The runtime would size itself from VELTO_RUNTIME_WORKERS if anything
    # built it; whatever the value, no thread may appear.
    before, after = map(int, run(THREADS.format(factories=FACTORIES), VELTO_RUNTIME_WORKERS=workers).split())
    assert after == before


def test_building_every_backend_reads_only_the_agent_id(tmp_path):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the getenv shim")
    source = tmp_path / "shim.c"
    source.write_text(GETENV_SHIM)
    shim = tmp_path / "shim.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(shim), str(source), "-ldl"], check=True)
    names = run(GETENV.format(factories=FACTORIES), str(shim), LD_PRELOAD=str(shim),
                SOME_KEY_VAR="x", ELEVENLABS_AGENT_ID="from-env").split()
    assert set(names) == {"ELEVENLABS_AGENT_ID"}, names
