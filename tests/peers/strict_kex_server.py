#!/usr/bin/python3
"""A minimal SSH-2 server for the strict key exchange tests
(kex-strict-s-v00@openssh.com), on python3-cryptography.

Usage: strict_kex_server.py PORT STRICT INJECT
STRICT 1 offers strict key exchange; INJECT 1 sends an SSH_MSG_IGNORE just
before its NEWKEYS. The server runs diffie-hellman-group-exchange-sha256 with
an rsa-sha2-256 host key, aes128-ctr and hmac-sha2-256, takes the client's
first encrypted packet with the sequence number strict key exchange implies
(0 after NEWKEYS, else counted from the start) and answers with an encrypted
DISCONNECT that names it, sealed with its own sequence number. One connection,
then it exits; what it saw goes to standard output."""
import hashlib
import hmac
import os
import socket
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

port, strict, inject = int(sys.argv[1]), sys.argv[2] == "1", sys.argv[3] == "1"


def u32(n):
    return struct.pack(">I", n)


def string(b):
    return u32(len(b)) + b


def mpint(n):
    if n == 0:
        return u32(0)
    b = n.to_bytes((n.bit_length() + 8) // 8, "big")
    return string(b)


def safe_prime():
    # A 2048-bit group from the system's moduli file.
    for line in open("/etc/ssh/moduli"):
        f = line.split()
        if len(f) == 7 and f[4] == "2047":
            return int(f[6], 16), int(f[5])
    raise SystemExit("no 2048-bit group in /etc/ssh/moduli")


class Conn:
    def __init__(self, sock):
        self.sock, self.buf = sock, b""
        self.seq_in = self.seq_out = 0
        self.enc = self.dec = None

    def read(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise SystemExit("client closed the connection")
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def line(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise SystemExit("client closed before its version line")
            self.buf += data
        i = self.buf.index(b"\n")
        out, self.buf = self.buf[:i + 1], self.buf[i + 1:]
        return out.rstrip(b"\r\n")

    def send(self, payload):
        blk = 16 if self.enc else 8
        pad = 4 + (blk - (len(payload) + 9) % blk) % blk
        pkt = u32(len(payload) + pad + 1) + bytes([pad]) + payload + os.urandom(pad)
        if self.enc:
            mac = hmac.new(self.enc[1], u32(self.seq_out) + pkt, hashlib.sha256).digest()
            pkt = self.enc[0].update(pkt) + mac
        self.sock.sendall(pkt)
        self.seq_out = (self.seq_out + 1) & 0xffffffff

    def recv(self):
        if not self.dec:
            head = self.read(4)
            body = self.read(struct.unpack(">I", head)[0])
            self.seq_in += 1
            return body[1:len(body) - body[0]]
        first = self.dec[0].update(self.read(16))
        length = struct.unpack(">I", first[:4])[0]
        rest = self.dec[0].update(self.read(length + 4 - 16))
        mac = self.read(32)
        pkt = first + rest
        want = hmac.new(self.dec[1], u32(self.seq_in) + pkt, hashlib.sha256).digest()
        if not hmac.compare_digest(mac, want):
            print("bad MAC at sequence number %d" % self.seq_in, flush=True)
            raise SystemExit(1)
        seq, self.seq_in = self.seq_in, self.seq_in + 1
        return pkt[5:len(pkt) - pkt[4]], seq


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    sock, _ = listener.accept()
    c = Conn(sock)
    v_s = b"SSH-2.0-kvtest_strict_kex"
    sock.sendall(v_s + b"\r\n")
    v_c = c.line()

    kex = "diffie-hellman-group-exchange-sha256" + (",kex-strict-s-v00@openssh.com" if strict else "")
    i_s = bytes([20]) + os.urandom(16)
    for field in (kex, "rsa-sha2-256", "aes128-ctr", "aes128-ctr", "hmac-sha2-256", "hmac-sha2-256",
                  "none", "none", "", ""):
        i_s += string(field.encode())
    i_s += b"\0" + u32(0)
    c.send(i_s)
    i_c = c.recv()
    if i_c[0] != 20:
        raise SystemExit("expected the client's KEXINIT")
    strict_agreed = strict and b"kex-strict-c-v00@openssh.com" in i_c
    req = c.recv()
    if req[0] != 34:
        raise SystemExit("expected a group exchange request, got %d" % req[0])
    lo, n, hi = struct.unpack(">III", req[1:13])
    p, g = safe_prime()
    c.send(bytes([31]) + mpint(p) + mpint(g))
    init = c.recv()
    e_len = struct.unpack(">I", init[1:5])[0]
    e = int.from_bytes(init[5:5 + e_len], "big")
    y = int.from_bytes(os.urandom(64), "big")
    f = pow(g, y, p)
    k = pow(e, y, p)
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    nums = key.public_key().public_numbers()
    k_s = string(b"ssh-rsa") + mpint(nums.e) + mpint(nums.n)
    h = hashlib.sha256(string(v_c) + string(v_s) + string(i_c) + string(i_s) + string(k_s) +
                       u32(lo) + u32(n) + u32(hi) + mpint(p) + mpint(g) + mpint(e) + mpint(f) +
                       mpint(k)).digest()
    sig = key.sign(h, padding.PKCS1v15(), hashes.SHA256())
    c.send(bytes([33]) + string(k_s) + mpint(f) + string(string(b"rsa-sha2-256") + string(sig)))
    if inject:
        c.send(bytes([2]) + string(b"injected"))
    c.send(bytes([21]))
    if strict_agreed:
        c.seq_out = 0
    if c.recv()[0] != 21:
        raise SystemExit("expected the client's NEWKEYS")
    if strict_agreed:
        c.seq_in = 0

    def derive(letter, size):
        return hashlib.sha256(mpint(k) + h + letter + h).digest()[:size]

    c.dec = (Cipher(algorithms.AES(derive(b"C", 16)), modes.CTR(derive(b"A", 16))).decryptor(),
             derive(b"E", 32))
    c.enc = (Cipher(algorithms.AES(derive(b"D", 16)), modes.CTR(derive(b"B", 16))).encryptor(),
             derive(b"F", 32))
    payload, seq = c.recv()
    text = "client packet %d at sequence number %d" % (payload[0], seq)
    print(text, flush=True)
    c.send(bytes([1]) + u32(11) + string(text.encode()) + string(b""))
    sock.close()


main()
