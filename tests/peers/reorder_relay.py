#!/usr/bin/python3
"""An SFTP relay for tests, run by sshd as the sftp subsystem: it starts the
real sftp-server, passes requests on as they come and hands the server's
replies back shuffled within windows of MIN..MAX replies.

    reorder_relay.py shuffle MIN MAX     replies in any order
    reorder_relay.py bad MIN MAX         the same, and misbehaves for paths
        whose name holds "unknownid" (a reply with an identifier nobody
        used comes first), "duplicate" (the reply comes twice) or
        "wrongtype" (a DATA reply in place of the real one); for a stat of
        "unknowntype" (a reply of type 150), "unknownstatus" (status 77) or
        "hugelength" (a packet length of 1 GiB, which leaves the stream
        out of step); for a read of "overlong" (a DATA string running past
        its packet); for listings of "endless" (names that never end) and
        "badnames" (names holding NUL and '/' beside "good")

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
HANDLE_REQUESTS = {4, 5, 6, 8, 10, 12}  # first field a handle
STAT_REQUESTS = {7, 17}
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


def first_string(p):
    if len(p) < 13:
        return b""
    n = struct.unpack(">I", p[9:13])[0]
    return p[13:13 + n]


def request_path(p, handles):
    if len(p) < 5:
        return ""
    if p[4] in HANDLE_REQUESTS:
        return handles.get(first_string(p), "")
    if p[4] not in PATH_REQUESTS:
        return ""
    return first_string(p).decode("utf-8", "replace")


def sstr(b):
    return struct.pack(">I", len(b)) + b


def names(entries):
    body = struct.pack(">I", len(entries))
    for n in entries:
        body += sstr(n) + sstr(b"") + struct.pack(">II", 4, 0o100644)
    return body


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
    paths = {}  # request id -> (request type, path), for the misbehaving mode
    handles = {}  # handle -> path it was opened with
    endless = [0]  # names handed out so far
    named = set()  # listings that had their bad names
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
        type_, path, handle = paths.pop(id_, (0, "", b""))
        if mode != "bad" or id_ is None:
            return [p]
        if type_ in (3, 11) and len(p) > 5 and p[4] == 102:
            handles[first_string(p)] = path
        if type_ in STAT_REQUESTS and "unknowntype" in path:
            return [packet(150, id_, b"")]
        if type_ in STAT_REQUESTS and "unknownstatus" in path:
            return [packet(101, id_, struct.pack(">I", 77) + sstr(b"odd") + sstr(b""))]
        if type_ in STAT_REQUESTS and "hugelength" in path:
            return [struct.pack(">IBI", 1 << 30, 105, id_) + p[9:]]
        if type_ == 5 and "overlong" in path:
            return [packet(103, id_, struct.pack(">I", 1000) + b"abc")]
        if type_ == 12 and "endless" in path:
            first = endless[0]
            endless[0] += 2000
            return [packet(104, id_, names([b"e%08d" % i for i in range(first, first + 2000)]))]
        if type_ == 12 and "badnames" in path and handle not in named:
            named.add(handle)  # the first batch of each listing
            return [packet(104, id_, names([b"a\0b", b"c/d", b"good"]))]
        if type_ == 4:
            named.discard(handle)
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
                        paths[packet_id(p)] = (p[4], request_path(p, handles), first_string(p))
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
