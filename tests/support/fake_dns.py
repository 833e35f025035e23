"""A name server for tests, over UDP: answers A and AAAA queries for the
names it is given (each after its own delay) with their IPv4 and IPv6
addresses (none of a family: an answer with no address), answers nothing at
all for its silent names, and "no such name" for every other. Run as a
script:

    python fake_dns.py ADDRESS PORT CONFIG_JSON

CONFIG_JSON: {"names": {name: [address or [address, ...], delay_seconds]},
"silent": [name, ...], "control": path, "log": path}. With "control", the
file at that path (JSON: {"names": {...}}, as above) is read again at every
query and its names replace those given, so a test can change the answers
while the server runs (a service that moves). With "log", the name of each
query is appended to the file at that path as it arrives (one a line), so a
test can tell when a lookup is under way. Prints "ready" once it listens."""

import asyncio
import ipaddress
import json
import struct
import sys

A, AAAA = 1, 28


def parse_question(data):
    """(id, flags, name, type, the question's bytes) of a query."""
    ident, flags, qdcount = struct.unpack("!HHH", data[:6])
    if qdcount < 1:
        raise ValueError("no question")
    i, labels = 12, []
    while data[i]:
        n = data[i]
        labels.append(data[i + 1:i + 1 + n].decode("ascii").lower())
        i += 1 + n
    end = i + 5
    qtype, _ = struct.unpack("!HH", data[i + 1:end])
    return ident, flags, ".".join(labels), qtype, data[12:end]


def answer(ident, query_flags, question, rcode, addresses=()):
    """A reply; `addresses`: ipaddress objects of the family asked for."""
    flags = 0x8000 | 0x0400 * (rcode == 0) | (query_flags & 0x0100) | 0x0080 | rcode
    out = struct.pack("!HHHHHH", ident, flags, 1, len(addresses), 0, 0) + question
    for address in addresses:
        packed = address.packed
        kind = A if address.version == 4 else AAAA
        out += struct.pack("!HHHIH", 0xC00C, kind, 1, 60, len(packed)) + packed
    return out


def read_names(names):
    """{name: ([ipaddress, ...], delay)} of a config's "names"."""
    out = {}
    for name, (addresses, delay) in names.items():
        if isinstance(addresses, str):
            addresses = [addresses]
        out[name.lower()] = ([ipaddress.ip_address(a) for a in addresses], delay)
    return out


class Server(asyncio.DatagramProtocol):
    def __init__(self, config):
        self.names = read_names(config.get("names", {}))
        self.silent = {n.lower() for n in config.get("silent", [])}
        self.control = config.get("control")
        self.log = config.get("log")

    def current_names(self):
        if self.control:
            try:
                with open(self.control) as f:
                    return read_names(json.load(f).get("names", {}))
            except (OSError, ValueError):
                pass  # not written yet, or half written: the names given
        return self.names

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        try:
            ident, flags, name, qtype, question = parse_question(data)
        except (ValueError, IndexError, struct.error, UnicodeDecodeError):
            return
        if self.log:
            with open(self.log, "a") as f:
                f.write(name + "\n")
        if name in self.silent:
            return
        names = self.current_names()
        if name not in names:
            reply, delay = answer(ident, flags, question, 3), 0
        else:
            addresses, delay = names[name]
            version = {A: 4, AAAA: 6}.get(qtype)
            reply = answer(ident, flags, question, 0, [a for a in addresses if a.version == version])
        if delay:
            asyncio.get_running_loop().call_later(delay, self.transport.sendto, reply, addr)
        else:
            self.transport.sendto(reply, addr)


async def main(host, port, config):
    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(lambda: Server(config), local_addr=(host, port))
    print("ready", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])))
