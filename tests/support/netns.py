"""Running a program inside a private network namespace with a name server
of our own: the namespace has only its loopback interface (nothing leaves
the machine), /etc/resolv.conf names 127.0.0.1 (tests/support/fake_dns.py
answering there) and /etc/hosts is a file of the caller's, both bind-mounted
in a private mount namespace, so that every lookup of the program goes
through the system's own resolver to that server, as a user's would.

The host may be given addresses of its own (`host_addresses`), on one end of
a veth pair inside the namespace: with IPv4 addresses only, or IPv6 ones
only, it is a host of that one family as the resolver sees it (loopback
addresses do not count for that), while its loopback interface still has
127.0.0.1 and ::1 for the program's services.

Needs root and `unshare` (user tests skip without them)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# Run inside the namespaces by `unshare`: sets them up, starts the name
# server, runs the program and passes on its output and status.
INSIDE = r"""
import ctypes, fcntl, json, os, socket, struct, subprocess, sys
cfg = json.load(open(sys.argv[1]))
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP, MS_BIND = 0x8913, 0x8914, 1, 4096
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sH", b"lo", 0))[:18])[1]
fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH", b"lo", flags | IFF_UP))
own = cfg["host_addresses"]
if own:
    if not any(":" in a for a in own):
        # No IPv6 at all on the new interfaces (not even link-local ones).
        with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
            f.write("1")
    steps = [["link", "add", "own0", "type", "veth", "peer", "name", "own1"],
             ["link", "set", "own0", "up"], ["link", "set", "own1", "up"]]
    steps += [["addr", "add", a, "dev", "own0"] + (["nodad"] if ":" in a else []) for a in own]
    for step in steps:
        subprocess.run(["ip"] + step, check=True)
libc = ctypes.CDLL(None, use_errno=True)
for source, target in ((cfg["resolv"], "/etc/resolv.conf"), (cfg["hosts"], "/etc/hosts")):
    if libc.mount(source.encode(), target.encode(), None, MS_BIND, None) != 0:
        sys.exit("bind mount of %s failed: errno %d" % (target, ctypes.get_errno()))
dns = subprocess.Popen([sys.executable, cfg["fake_dns"], "127.0.0.1", "53", json.dumps(cfg["dns"])],
                       stdout=subprocess.PIPE, text=True)
if dns.stdout.readline().strip() != "ready":
    sys.exit("the name server did not start")
try:
    done = subprocess.run([sys.executable, "-c", cfg["program"], *cfg["args"]], timeout=cfg["timeout"])
    status = done.returncode
finally:
    dns.kill()
sys.exit(status)
"""


def available():
    """Why namespaces cannot be had here, or None when they can."""
    if os.geteuid() != 0:
        return "needs root for a private network namespace"
    if shutil.which("unshare") is None:
        return "no unshare command"
    probe = subprocess.run(["unshare", "-n", "-m", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "no private namespaces here: " + probe.stderr.strip()
    return None


def run(program, args=(), *, dns, hosts="", resolv_options="", timeout=120, env=None, host_addresses=()):
    """Runs `program` (Python source) with `args` in a private network
    namespace whose name server answers as `dns` says (see fake_dns.py) and
    whose /etc/hosts holds `hosts` plus localhost (resolv.conf: the name
    server and `resolv_options`); `host_addresses` ("10.9.0.1/24",
    "fd00:9::1/64", ...): the host's own addresses. The hosts file's path is
    given to the program as VELTO_TEST_HOSTS, so it may add names while it
    runs. Returns the CompletedProcess (stdout and stderr as text)."""
    folder = tempfile.mkdtemp(prefix="netns-")
    try:
        resolv = os.path.join(folder, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\n" + resolv_options)
        hosts_file = os.path.join(folder, "hosts")
        with open(hosts_file, "w") as f:
            f.write("127.0.0.1 localhost\n::1 localhost ip6-localhost\n" + hosts)
        cfg = {"resolv": resolv, "hosts": hosts_file, "dns": dns, "program": program, "args": list(args),
               "timeout": timeout, "fake_dns": os.path.join(HERE, "fake_dns.py"),
               "host_addresses": list(host_addresses)}
        cfg_file = os.path.join(folder, "cfg.json")
        with open(cfg_file, "w") as f:
            json.dump(cfg, f)
        full_env = dict(os.environ if env is None else env)
        full_env["VELTO_TEST_HOSTS"] = hosts_file
        for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
            full_env.pop(name, None)
        return subprocess.run(["unshare", "-n", "-m", sys.executable, "-c", INSIDE, cfg_file],
                              capture_output=True, text=True, timeout=timeout + 30, env=full_env)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
