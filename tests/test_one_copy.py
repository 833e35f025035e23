"""One copy of the native code in a process: the shipped module and the
test-only extension run the same shared library (libvelto_native.so, the file
beside velto_agents._native), so a process has one runtime and one set of
classes whichever module it imports first."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import velto_agents._native as native

LIBRARY = "libvelto_native.so"
WORKERS = 2
# One runtime: its workers, its blocking pool (at least four) and one I/O
# thread for every four workers (at least one).
RUNTIME_THREADS = WORKERS + max(4, WORKERS) + max(1, WORKERS // 4)


def library_beside_native():
    return os.path.realpath(os.path.join(os.path.dirname(os.path.realpath(native.__file__)), LIBRARY))


def run_probe(testext, body, order):
    """Runs `body` in a fresh interpreter after importing both modules in `order`;
    returns its stdout lines."""
    first, second = ("velto_agents._native", "_velto_testext")
    if order == "testext_first":
        first, second = second, first
    script = textwrap.dedent(f"""\
        import importlib, os, sys
        sys.path.insert(0, {os.path.dirname(testext.__file__)!r})
        START = set(os.listdir("/proc/self/task"))
        importlib.import_module({first!r})
        importlib.import_module({second!r})
        import _velto_testext as testext
        import velto_agents._native as native
        """) + textwrap.dedent(body)
    env = dict(os.environ, VELTO_RUNTIME_WORKERS=str(WORKERS))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


ORDERS = ["native_first", "testext_first"]


@pytest.mark.parametrize("order", ORDERS)
def test_one_file_of_the_library_is_mapped_the_installed_one(testext, order):
    lines = run_probe(testext, """
        paths = set()
        with open("/proc/self/maps") as maps:
            for line in maps:
                fields = line.split()
                if len(fields) >= 6 and os.path.basename(fields[5]) == "libvelto_native.so":
                    paths.add(fields[5])
        for p in sorted(paths):
            print(p)
        """, order)
    assert lines == [library_beside_native()]


def test_native_runs_beside_the_library_without_libpython():
    readelf = shutil.which("readelf")
    if not readelf:
        pytest.skip("readelf is not installed")

    def dynamic(path):
        return subprocess.run([readelf, "-d", path], capture_output=True, text=True, check=True).stdout

    module = dynamic(os.path.realpath(native.__file__))
    runpath = [line for line in module.splitlines() if "(RUNPATH)" in line or "(RPATH)" in line]
    assert len(runpath) == 1 and "[$ORIGIN]" in runpath[0], module
    assert f"Shared library: [{LIBRARY}]" in module
    for text in (module, dynamic(library_beside_native())):
        assert "libpython" not in text


@pytest.mark.parametrize("order", ORDERS)
def test_classes_reached_through_the_test_extension_are_the_shipped_ones(testext, order):
    lines = run_probe(testext, """
        from velto_agents._native import core, errors, tts
        checks = {
            "TextToSpeech": type(testext.tts_scripted([])) is tts.TextToSpeech,
            "TokenUsage": type(testext.wrap_usage(1, 2, 3, 4)) is core.TokenUsage,
            "FinishReason": type(testext.wrap_reason(0)) is core.FinishReason,
        }
        try:
            testext.raise_agent_error("internal", "x")
        except Exception as e:
            checks["AgentError"] = type(e) is errors.AgentError
        print(sorted(name for name, same in checks.items() if not same))
        """, order)
    assert lines == ["[]"]


# A remote backend built through the test extension, driven against a fake
# HTTP service on a socket bound beforehand (so no resolver thread starts):
# after the shipped module's mock backend has started the runtime, the remote
# backend's requests start no thread, so its I/O runs on those threads.
DRIVE = """
    import asyncio, socket
    from velto_agents._native import tts

    AUDIO = b"ID3-fake-audio"

    async def serve(reader, writer):
        while True:
            head = await reader.readuntil(b"\\r\\n\\r\\n")
            length = 0
            for line in head.split(b"\\r\\n"):
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            await reader.readexactly(length)
            writer.write(b"HTTP/1.1 200 OK\\r\\nContent-Type: audio/mpeg\\r\\nContent-Length: "
                         + str(len(AUDIO)).encode() + b"\\r\\n\\r\\n" + AUDIO)
            await writer.drain()

    def request():
        return tts.tts_request("hello", tts.voice_library("alloy"))

    def threads():
        return set(os.listdir("/proc/self/task")) - START

    async def main():
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        sock.listen()
        server = await asyncio.start_server(serve, sock=sock)
        port = sock.getsockname()[1]
        await tts.mock_tts().synthesize(request())
        shipped = threads()
        backend = testext.tts_backend_at("openai", f"http://127.0.0.1:{port}/v1/", "sk-test")
        assert type(backend) is tts.TextToSpeech
        outs = [await backend.synthesize(request()) for _ in range(3)]
        outs += await asyncio.gather(*(backend.synthesize(request()) for _ in range(4)))
        assert all(bytes(o.container_bytes()) == AUDIO for o in outs)
        after = threads()
        server.close()
        print(len(shipped), len(after), after == shipped)

    asyncio.run(main())
    """


@pytest.mark.parametrize("order", ORDERS)
def test_a_backend_built_through_the_test_extension_runs_on_the_one_runtime(testext, order):
    (line,) = run_probe(testext, DRIVE, order)
    assert line == f"{RUNTIME_THREADS} {RUNTIME_THREADS} True"
