"""Threads that come and go: a thread-per-request server runs each request on
a new thread, with `asyncio.run` of one awaited call there. Whatever the
bridge keeps for a thread's loops (a port with its descriptor) must go when
the loop closes or the thread ends: descriptors and memory stay flat however
many threads have awaited a call, one after another or several at once. The
workload runs in a process of its own, whose descriptor limit is below the
count of threads."""

import os
import subprocess
import sys
import textwrap

THREADS = 3000
FD_SLACK = 3
RSS_SLACK_KIB = 2048
BLOCKS_SLACK = 1000  # the interpreter's allocated blocks: one kept per thread shows

SCRIPT = textwrap.dedent("""
    import asyncio, os, resource, sys, threading
    sys.path.insert(0, sys.argv[1])
    from velto_agents._native import parser, stt
    threads = int(sys.argv[2])
    # Below the thread count, as the usual limit of 1024 is below a busy
    # server's: one descriptor kept per thread runs out long before the end.
    resource.setrlimit(resource.RLIMIT_NOFILE, (threads // 4, threads // 4))

    json_parser = parser.JsonParser()
    mock = stt.mock_speech_to_text(text="hello")
    audio = stt.audio_bytes(b"RIFF" + bytes(40), "wav")

    async def request(i):
        if i % 2:
            await json_parser.parse('{"a": [1, 2]}')
        else:
            await mock.transcribe(audio)

    def serve(count, at_once, first):
        for start in range(first, first + count, at_once):
            workers = [threading.Thread(target=asyncio.run, args=(request(i),))
                       for i in range(start, start + at_once)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()

    def usage():
        with open("/proc/self/statm") as f:
            rss_kib = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
        return len(os.listdir("/proc/self/fd")), rss_kib, sys.getallocatedblocks()

    serve(200, 1, 0)  # warm-up: caches, allocator pools, thread stacks
    serve(200, 8, 200)
    before = usage()
    serve(threads // 2, 1, 400)
    serve(threads // 2, 10, 400 + threads // 2)
    after = usage()
    print(*before, *after)

    # The process then ends with a port on the main thread and one on a
    # finished thread whose loop was never closed.
    def open_loop():
        loop = asyncio.new_event_loop()
        loop.run_until_complete(request(0))
        kept.append(loop)
    kept = []
    threading.Thread(target=open_loop).start()
    asyncio.run(request(1))
""")


def test_descriptors_and_memory_stay_flat_as_threads_come_and_go(testext):
    import velto_agents

    pkg_dir = os.path.dirname(os.path.dirname(velto_agents.__file__))
    out = subprocess.run([sys.executable, "-c", SCRIPT, pkg_dir, str(THREADS)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, f"exit {out.returncode}\n{out.stderr[-3000:]}"
    fds_before, rss_before, blocks_before, fds_after, rss_after, blocks_after = map(
        int, out.stdout.split())
    assert fds_after <= fds_before + FD_SLACK, (fds_before, fds_after)
    assert rss_after <= rss_before + RSS_SLACK_KIB, (rss_before, rss_after)
    assert blocks_after <= blocks_before + BLOCKS_SLACK, (blocks_before, blocks_after)
