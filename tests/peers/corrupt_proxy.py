#!/usr/bin/python3
"""Test proxy between an SSH client and server on 127.0.0.1 that misbehaves
on the server's side of the stream.

Usage: corrupt_proxy.py LISTEN_PORT SERVER_PORT MODE
MODE: length  - flip byte 0 of the first encrypted server packet
      mac     - flip byte 12 of it (inside the payload)
      kexinit - close both ends right after the server's KEXINIT
One connection is served, then the proxy exits."""
import socket
import sys
import threading

listen_port, server_port, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]


def close_both(*socks):
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def pump_client(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    close_both(src, dst)


def pump_server(src, dst):
    buf = b""
    state = "version"
    encrypted_seen = 0
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if state == "encrypted":
                out = bytearray(data)
                target = 0 if mode == "length" else 12
                if encrypted_seen <= target < encrypted_seen + len(out):
                    out[target - encrypted_seen] ^= 0x40
                encrypted_seen += len(out)
                dst.sendall(bytes(out))
                continue
            buf += data
            out = b""
            while True:
                if state == "version":
                    nl = buf.find(b"\n")
                    if nl < 0:
                        break
                    out += buf[:nl + 1]
                    buf = buf[nl + 1:]
                    state = "plain"
                elif state == "plain":
                    if len(buf) < 6:
                        break
                    n = int.from_bytes(buf[:4], "big") + 4
                    if len(buf) < n:
                        break
                    pkt, buf = buf[:n], buf[n:]
                    out += pkt
                    if pkt[5] == 20 and mode == "kexinit":
                        dst.sendall(out)
                        raise OSError("closing after KEXINIT")
                    if pkt[5] == 21:
                        state = "encrypted"
                        break
                else:
                    break
            if state == "encrypted" and buf:
                rest = bytearray(buf)
                target = 0 if mode == "length" else 12
                if target < len(rest):
                    rest[target] ^= 0x40
                encrypted_seen = len(rest)
                out += bytes(rest)
                buf = b""
            dst.sendall(out)
    except OSError:
        pass
    close_both(src, dst)


lsock = socket.socket()
lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
lsock.bind(("127.0.0.1", listen_port))
lsock.listen(1)
lsock.settimeout(30)
client, _ = lsock.accept()
server = socket.create_connection(("127.0.0.1", server_port))
# Daemon threads: the proxy ends after the joins even if a side never closes.
t1 = threading.Thread(target=pump_client, args=(client, server), daemon=True)
t2 = threading.Thread(target=pump_server, args=(server, client), daemon=True)
t1.start()
t2.start()
t1.join(60)
t2.join(60)
