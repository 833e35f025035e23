"""A name server for tests, over UDP: answers A queries for the names it is
given (each after its own delay), answers AAAA queries for them with no
address, answers nothing at all for its silent names, and "no such name"
for every other. Run as a script:

    python fake_dns.py ADDRESS PORT CONFIG_JSON

CONFIG_JSON: {"names": {name: [ipv4, delay_seconds]}, "silent": [name, ...]}.
Prints "ready" once it listens."""

import asyncio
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
    flags = 0x8000 | 0x0400 * (rcode == 0) | (query_flags & 0x0100) | 0x0080 | rcode
    out = struct.pack("!HHHHHH", ident, flags, 1, len(addresses), 0, 0) + question
    for address in addresses:
        out += struct.pack("!HHHIH", 0xC00C, A, 1, 60, 4) + bytes(int(p) for p in address.split("."))
    return out


class Server(asyncio.DatagramProtocol):
    def __init__(self, config):
        self.names = {k.lower(): v for k, v in config.get("names", {}).items()}
        self.silent = {n.lower() for n in config.get("silent", [])}

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        try:
            ident, flags, name, qtype, question = parse_question(data)
        except (ValueError, IndexError, struct.error, UnicodeDecodeError):
            return
        if name in self.silent:
            return
        if name not in self.names:
            reply, delay = answer(ident, flags, question, 3), 0
        else:
            address, delay = self.names[name]
            reply = answer(ident, flags, question, 0, [address] if qtype == A else [])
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
