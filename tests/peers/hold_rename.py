#!/usr/bin/python3
"""An SFTP subsystem for tests: the real sftp-server behind a proxy that
holds each RENAME and posix-rename (and what comes after it) until the file
GO exists, so that a test can interrupt the caller of a rename the server
carries out later, or end its connection first. While it holds one, the
file GO.held exists.

Usage: hold_rename.py GO SERVER [ARGS...]
"""
import os
import struct
import subprocess
import sys
import time

SSH_FXP_RENAME, SSH_FXP_EXTENDED = 18, 200


def read_exact(stream, n):
    data = b""
    while len(data) < n:
        chunk = stream.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def is_rename(payload):
    if payload[:1] == bytes([SSH_FXP_RENAME]):
        return True
    if payload[:1] != bytes([SSH_FXP_EXTENDED]) or len(payload) < 9:
        return False
    (n,) = struct.unpack(">I", payload[5:9])
    return payload[9:9 + n] == b"posix-rename@openssh.com"


def main():
    go, server = sys.argv[1], sys.argv[2:]
    # The server answers on our standard output itself.
    child = subprocess.Popen(server, stdin=subprocess.PIPE)
    inp = sys.stdin.buffer
    while True:
        head = read_exact(inp, 4)
        payload = head and read_exact(inp, struct.unpack(">I", head)[0])
        if payload is None:
            break
        if is_rename(payload):
            open(go + ".held", "w").close()
            # Bounded: a test that never says go must not leave us behind.
            deadline = time.time() + 60
            while not os.path.exists(go) and time.time() < deadline:
                time.sleep(0.02)
            os.unlink(go + ".held")
        try:
            child.stdin.write(head + payload)
            child.stdin.flush()
        except BrokenPipeError:
            break
    # The server carries out what it was given before it sees the end.
    try:
        child.stdin.close()
    except BrokenPipeError:
        pass
    child.wait()


if __name__ == "__main__":
    main()
