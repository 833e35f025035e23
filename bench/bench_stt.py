"""200 concurrent one-request transcriptions against a local fake Deepgram
service: through the native backend (one backend, its shared HTTP client)
next to the same requests made with aiohttp from Python, in the same run,
over plain HTTP and over TLS with a test CA.

The fake service runs in several processes listening on one port
(SO_REUSEPORT), each a minimal HTTP/1.1 responder on uvloop, so that the
server is not what the figures measure. Each client has a server group of
its own (the connection counts are per client); the rounds of the two
clients alternate. Prints the first round (which opens the connections),
the median of the later rounds in wall time and in CPU time of this
process (the client's own work: the servers run elsewhere), and the
connections and requests each server group saw.

Needs the test-only extension: VELTO_TESTEXT_DIR=<build>/native/py-bindings."""

import asyncio
import importlib
import json
import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

import aiohttp
import trustme

CONCURRENCY = 200
ROUNDS = 9  # the first opens the connections; the median of the others is reported
AUDIO = os.urandom(32 * 1024)
REPLY = {
    "metadata": {"duration": 1.0},
    "results": {"channels": [{"alternatives": [{"transcript": "hello world"}]}],
                "utterances": [{"transcript": "hello world", "start": 0.0, "end": 1.0, "speaker": 0}]},
}
SERVER_PROCESSES = max(2, min(4, (os.cpu_count() or 2) // 2))

# One server process: answers every request with REPLY, counting connections
# and requests; prints "ready" once listening and its counts when its
# standard input closes.
SERVER = r"""
import asyncio, json, socket, ssl, sys
try:
    import uvloop
    uvloop.install()
except ImportError:
    pass

port, certfile, keyfile, body = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4].encode()
response = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\n\r\n" + body)
stats = {"connections": 0, "requests": 0}


class Conn(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport
        self.buffer = bytearray()
        stats["connections"] += 1

    def data_received(self, data):
        self.buffer += data
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            length = 0
            for line in bytes(self.buffer[:end]).split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(self.buffer) < end + 4 + length:
                return
            del self.buffer[:end + 4 + length]
            stats["requests"] += 1
            self.transport.write(response)


async def main():
    context = None
    if certfile:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(certfile, keyfile)
    loop = asyncio.get_running_loop()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("127.0.0.1", port))
    server = await loop.create_server(Conn, sock=sock, ssl=context, backlog=1024)
    print("ready", flush=True)
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()
    print(json.dumps(stats), flush=True)


asyncio.run(main())
"""


class ServerGroup:
    """SERVER_PROCESSES processes serving one port."""

    def __init__(self, tls: bool, cert_files):
        self.tls = tls
        self.cert_files = cert_files
        self.procs = []
        self.port = 0

    def start(self):
        placeholder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        placeholder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        placeholder.bind(("127.0.0.1", 0))
        self.port = placeholder.getsockname()[1]
        certfile, keyfile = self.cert_files if self.tls else ("", "")
        for _ in range(SERVER_PROCESSES):
            proc = subprocess.Popen(
                [sys.executable, "-c", SERVER, str(self.port), certfile, keyfile, json.dumps(REPLY)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.procs.append(proc)
        for proc in self.procs:
            if proc.stdout.readline().strip() != "ready":
                raise RuntimeError("a server process did not start")
        placeholder.close()  # never listened: it took no connection
        return self

    def url(self, path):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}{path}"

    def stop(self):
        """Ends the processes; returns (connections, requests) over all of them."""
        totals = {"connections": 0, "requests": 0}
        for proc in self.procs:
            proc.stdin.close()
        for proc in self.procs:
            stats = json.loads(proc.stdout.readline())
            proc.wait(timeout=30)
            for key in totals:
                totals[key] += stats[key]
        return totals["connections"], totals["requests"]


def testext():
    path = os.environ.get("VELTO_TESTEXT_DIR")
    if not path:
        sys.exit("set VELTO_TESTEXT_DIR to the directory of _velto_testext")
    sys.path.insert(0, path)
    return importlib.import_module("_velto_testext")


async def native_round(ext, backend):
    results = await asyncio.gather(
        *(ext.stt_transcribe(backend, None, AUDIO, {"format": "mp3"}) for _ in range(CONCURRENCY)))
    assert all(r["text"] == "hello world" for r in results)


async def python_round(session, url):
    async def one():
        async with session.post(url, params=[("model", "nova-3"), ("detect_language", "true"),
                                             ("punctuate", "true"), ("smart_format", "true"),
                                             ("utterances", "true")],
                                data=AUDIO, headers={"Authorization": "Token k",
                                                     "Content-Type": "audio/mpeg"}) as reply:
            body = await reply.json(content_type=None)
            return body["results"]["channels"][0]["alternatives"][0]["transcript"]

    results = await asyncio.gather(*(one() for _ in range(CONCURRENCY)))
    assert all(r == "hello world" for r in results)


async def timed(run_round):
    wall, cpu = time.perf_counter(), time.process_time()
    await run_round()
    return time.perf_counter() - wall, time.process_time() - cpu


async def compare(ext, tls, ca, cert_files):
    """Alternating rounds of both clients; per client: first round (wall),
    median later wall and CPU, connections and requests."""
    ours_servers = ServerGroup(tls, cert_files).start()
    theirs_servers = ServerGroup(tls, cert_files).start()
    settings = {"base_url": ours_servers.url("/v1/"), "api_key": "k"}
    if tls:
        settings["ca_pem"] = ca.cert_pem.bytes().decode()
    backend = ext.stt_backend("deepgram", settings)
    context = ssl.create_default_context(cadata=ca.cert_pem.bytes().decode()) if tls else None
    connector = aiohttp.TCPConnector(limit=0, ssl=context if tls else True)
    ours, theirs = [], []
    async with aiohttp.ClientSession(connector=connector) as session:
        for _ in range(ROUNDS):
            ours.append(await timed(lambda: native_round(ext, backend)))
            theirs.append(await timed(lambda: python_round(session, theirs_servers.url("/v1/listen"))))
    del backend
    out = []
    for samples, servers in ((ours, ours_servers), (theirs, theirs_servers)):
        connections, requests = servers.stop()
        later = samples[1:]
        out.append({"first": samples[0][0], "wall": statistics.median(w for w, _ in later),
                    "cpu": statistics.median(c for _, c in later),
                    "connections": connections, "requests": requests})
    return out


async def main():
    ext = testext()
    ca = trustme.CA()
    with tempfile.TemporaryDirectory() as tmp:
        certfile, keyfile = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        leaf = ca.issue_cert("127.0.0.1")
        leaf.private_key_pem.write_to_path(keyfile)
        with open(certfile, "wb") as f:
            for blob in leaf.cert_chain_pems:
                f.write(blob.bytes())
        results = {}
        for tls in (False, True):
            results["https" if tls else "http"] = await compare(ext, tls, ca, (certfile, keyfile))

    print(f"{CONCURRENCY} concurrent transcriptions, {len(AUDIO) // 1024} KiB each, {ROUNDS} rounds "
          f"(alternating), {SERVER_PROCESSES} server processes per client")
    print(f"{'':<7}{'client':<16}{'first (ms)':>11}{'median wall (ms)':>18}{'median CPU (ms)':>17}"
          f"{'connections':>13}{'requests':>10}")
    for scheme, (ours, theirs) in results.items():
        for name, r in (("native backend", ours), ("aiohttp", theirs)):
            print(f"{scheme:<7}{name:<16}{r['first'] * 1000:>11.1f}{r['wall'] * 1000:>18.1f}"
                  f"{r['cpu'] * 1000:>17.1f}{r['connections']:>13}{r['requests']:>10}")
    for scheme, (ours, theirs) in results.items():
        for figure, key in (("first round ms", "first"), ("later round wall ms", "wall"),
                            ("later round CPU ms", "cpu")):
            a, b = ours[key] * 1000, theirs[key] * 1000
            print(f"{scheme} {figure}: ours={a:.1f} baseline={b:.1f} ratio={a / b:.2f}")


if __name__ == "__main__":
    asyncio.run(main())
