#!/usr/bin/python3
"""An SFTP relay for tests, run by sshd as the sftp subsystem: it starts the
real sftp-server, passes requests on as they come and hands the server's
replies back shuffled within windows of MIN..MAX replies.

    reorder_relay.py shuffle MIN MAX     replies in any order
    reorder_relay.py bad MIN MAX         the same, and misbehaves for paths
        whose name holds "unknownid" (a reply with an identifier nobody
        used comes first), "duplicate" (the reply comes twice) or
        "wrongtype" (a DATA reply in place of the real one)

A window is let go early when the server has been silent for a moment, so a
client that waits for one reply is never held up for good.
"""
import os
import random
import select
import struct
import subprocess
import sys

SERVER = "/usr/lib/openssh/sftp-server"
PATH_REQUESTS = {3, 7, 9, 11, 13, 14, 15, 16, 17, 18}  # first field a path
IDLE = 0.002


class Packets:
    """Cuts a byte stream into whole packets (length, type, body)."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        self.buf += data
        out = []
        while len(self.buf) >= 4:
            n = struct.unpack(">I", self.buf[:4])[0]
            if len(self.buf) < 4 + n:
                break
            out.append(self.buf[:4 + n])
            self.buf = self.buf[4 + n:]
        return out


def packet_id(p):
    return struct.unpack(">I", p[5:9])[0] if len(p) >= 9 else None


def request_path(p):
    if len(p) < 13 or p[4] not in PATH_REQUESTS:
        return ""
    n = struct.unpack(">I", p[9:13])[0]
    return p[13:13 + n].decode("utf-8", "replace")


def packet(type_, id_, body):
    b = bytes([type_]) + struct.pack(">I", id_) + body
    return struct.pack(">I", len(b)) + b


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "shuffle"
    lo = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    hi = int(sys.argv[3]) if len(sys.argv) > 3 else 64
    server = subprocess.Popen([SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    to_server, from_server = server.stdin.fileno(), server.stdout.fileno()
    client_in, client_out = sys.stdin.fileno(), sys.stdout.fileno()
    requests, replies = Packets(), Packets()
    paths = {}  # request id -> path, for the misbehaving mode
    held, window, first = [], random.randint(lo, hi), True
    rng = random.Random(os.getpid())

    def let_go():
        nonlocal held, window
        rng.shuffle(held)
        for p in held:
            write_all(client_out, p)
        held, window = [], rng.randint(lo, hi)

    def misbehave(p):
        id_ = packet_id(p)
        path = paths.pop(id_, "")
        if mode != "bad" or id_ is None:
            return [p]
        if "unknownid" in path:
            return [packet(101, id_ ^ 0x40000000, struct.pack(">I", 0)), p]
        if "duplicate" in path:
            return [p, p]
        if "wrongtype" in path:
            return [packet(103, id_, struct.pack(">I", 0))]
        return [p]

    client_open = True
    while True:
        watch = [from_server] + ([client_in] if client_open else [])
        ready, _, _ = select.select(watch, [], [], IDLE if held else None)
        if not ready:
            let_go()
            continue
        if client_in in ready:
            data = os.read(client_in, 65536)
            if not data:
                client_open = False
                server.stdin.close()
            else:
                for p in requests.feed(data):
                    if mode == "bad":
                        paths[packet_id(p)] = request_path(p)
                write_all(to_server, data)
        if from_server in ready:
            data = os.read(from_server, 65536)
            if not data:
                let_go()
                break
            for p in replies.feed(data):
                if first:  # the VERSION reply has no identifier to shuffle by
                    write_all(client_out, p)
                    first = False
                    continue
                held.extend(misbehave(p))
            if len(held) >= window:
                let_go()
    server.wait()


if __name__ == "__main__":
    main()
