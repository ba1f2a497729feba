#!/usr/bin/python3
"""A small SSH-1.5 server for the client's tests; no packaged server speaks SSH-1 any more.

Run with Debian's /usr/bin/python3 and python3-pycryptodome. It checks the
client against an independent implementation of DES, triple DES and Blowfish
(pycryptodome), RSA (Python's pow), MD5 (hashlib) and zlib (the standard
library). Each accepted connection is served in a thread; the execute command
runs the SFTP server and relays its standard streams and exit status.

Events are appended as JSON lines to --events, so a test can check what the
client sent (cipher, user, password packet lengths, compression, command).
"""
import argparse
import hashlib
import json
import os
import secrets
import socket
import subprocess
import sys
import threading
import zlib

from Cryptodome.Cipher import DES, Blowfish
from Cryptodome.Util.number import getPrime, inverse

SSH1_CIPHER_DES = 2
SSH1_CIPHER_3DES = 3
SSH1_CIPHER_BLOWFISH = 6
CIPHER_BITS = {"des": SSH1_CIPHER_DES, "3des": SSH1_CIPHER_3DES, "blowfish": SSH1_CIPHER_BLOWFISH}
# The longest the server waits for a client, or on a quiet connection.
IDLE_SECONDS = 300

MSG_DISCONNECT, MSG_PUBLIC_KEY, MSG_SESSION_KEY, MSG_USER = 1, 2, 3, 4
MSG_AUTH_RSA, MSG_AUTH_RSA_CHALLENGE, MSG_AUTH_RSA_RESPONSE, MSG_AUTH_PASSWORD = 6, 7, 8, 9
MSG_EXEC_SHELL, MSG_EXEC_CMD, MSG_SUCCESS, MSG_FAILURE = 12, 13, 14, 15
MSG_STDIN, MSG_STDOUT, MSG_STDERR, MSG_EOF, MSG_EXIT_STATUS = 16, 17, 18, 19, 20
MSG_IGNORE, MSG_EXIT_CONFIRMATION, MSG_DEBUG, MSG_REQUEST_COMPRESSION = 32, 33, 36, 37
MSG_CHANNEL_OPEN_FAILURE, MSG_CHANNEL_CLOSE, MSG_PORT_OPEN = 22, 24, 29

AUTH_RSA, AUTH_PASSWORD = 2, 3


_CRC_TABLE = []
for _n in range(256):
    _c = _n
    for _ in range(8):
        _c = (_c >> 1) ^ 0xEDB88320 if _c & 1 else _c >> 1
    _CRC_TABLE.append(_c)


def _crc(data, crc=0):
    """The SSH-1 checksum: reflected CRC-32 from 0, without the final inversion."""
    for b in data:
        crc = (crc >> 8) ^ _CRC_TABLE[(crc ^ b) & 0xFF]
    return crc


def mp_bytes(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big") if n else b""


def mp1(n):
    """SSH-1 integer: 16-bit bit count, then the magnitude."""
    return n.bit_length().to_bytes(2, "big") + mp_bytes(n)


def u32(v):
    return v.to_bytes(4, "big")


def string(b):
    return u32(len(b)) + b


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("short packet")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u32(self):
        return int.from_bytes(self.take(4), "big")

    def string(self):
        return self.take(self.u32())

    def mp1(self):
        bits = int.from_bytes(self.take(2), "big")
        return int.from_bytes(self.take((bits + 7) // 8), "big")


class RsaKey:
    def __init__(self, bits):
        while True:
            p, q = getPrime(bits // 2), getPrime(bits - bits // 2)
            n = p * q
            if p != q and n.bit_length() == bits:
                break
        self.e = 65537
        self.n = n
        self.d = inverse(self.e, (p - 1) * (q - 1))
        self.bytes = (n.bit_length() + 7) // 8

    def decrypt_pkcs1(self, value):
        block = pow(value, self.d, self.n).to_bytes(self.bytes, "big")
        if block[0] != 0 or block[1] != 2:
            raise ValueError("bad RSA padding")
        sep = block.index(0, 2)
        return block[sep + 1:]


def rsa_encrypt_pkcs1(data, e, n):
    size = (n.bit_length() + 7) // 8
    pad = bytes(secrets.choice(range(1, 256)) for _ in range(size - len(data) - 3))
    block = b"\x00\x02" + pad + b"\x00" + data
    return pow(int.from_bytes(block, "big"), e, n)


class CbcLayer:
    """One CBC pass with its own IV, carried from call to call."""

    def __init__(self, factory, block=8):
        self.factory, self.block = factory, block
        self.iv = bytes(block)

    def encrypt(self, data):
        out = self.factory(self.iv).encrypt(data)
        if out:
            self.iv = out[-self.block:]
        return out

    def decrypt(self, data):
        out = self.factory(self.iv).decrypt(data)
        if data:
            self.iv = data[-self.block:]
        return out


def des_layer(key):
    return CbcLayer(lambda iv: DES.new(key, DES.MODE_CBC, iv=iv))


def swap32(data):
    return b"".join(data[i:i + 4][::-1] for i in range(0, len(data), 4))


class SessionCipher:
    def __init__(self, number, key):
        self.number = number
        if number == SSH1_CIPHER_3DES:
            self.layers = [des_layer(key[0:8]), des_layer(key[8:16]), des_layer(key[16:24])]
        elif number == SSH1_CIPHER_DES:
            self.layers = [des_layer(key[0:8])]
        else:
            self.bf = CbcLayer(lambda iv: Blowfish.new(key, Blowfish.MODE_CBC, iv=iv))

    def encrypt(self, data):
        if self.number == SSH1_CIPHER_BLOWFISH:
            # SSH-1 Blowfish reads its blocks as little-endian halves.
            return swap32(self.bf.encrypt(swap32(data)))
        if self.number == SSH1_CIPHER_DES:
            return self.layers[0].encrypt(data)
        a, b, c = self.layers
        return c.encrypt(b.decrypt(a.encrypt(data)))

    def decrypt(self, data):
        if self.number == SSH1_CIPHER_BLOWFISH:
            return swap32(self.bf.decrypt(swap32(data)))
        if self.number == SSH1_CIPHER_DES:
            return self.layers[0].decrypt(data)
        a, b, c = self.layers
        return a.decrypt(b.encrypt(c.decrypt(data)))


def attack_positions(nblocks):
    """Blocks that, made equal, pass the CRC-compensation weakness test.

    The test's checksum is linear over GF(2), so a dependent set of the
    per-block contributions sums to zero; Gaussian elimination finds one.
    """
    contrib = []
    for j in range(nblocks):
        contrib.append(_crc(b"\x01" + bytes(8 * (nblocks - j) - 1)))
    basis = {}  # pivot bit -> (vector, set of blocks)
    for j, v in enumerate(contrib):
        used = {j}
        while v:
            top = v.bit_length() - 1
            if top not in basis:
                basis[top] = (v, used)
                break
            bv, bused = basis[top]
            v ^= bv
            used = used ^ bused
        else:
            if len(used) >= 2:
                return sorted(used)
    raise ValueError("no dependent set")


class Connection:
    def __init__(self, sock, args, keys, log):
        self.sock, self.args, self.log = sock, args, log
        self.server_key, self.host_key = keys
        self.cipher_out = self.cipher_in = None
        self.compress = self.decompress = None
        self.inbuf = b""
        self.lock = threading.Lock()
        self.misbehaved = False
        self.pending = None  # a packet read ahead

    # -- transport
    def recv_exact(self, n):
        while len(self.inbuf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.inbuf += chunk
        out, self.inbuf = self.inbuf[:n], self.inbuf[n:]
        return out

    def read_packet(self):
        if self.pending:
            packet, self.pending = self.pending, None
            return packet
        length = int.from_bytes(self.recv_exact(4), "big")
        if length > 262144 + 8:
            raise ValueError("huge length from client")
        padding = 8 - (length % 8)
        body = self.recv_exact(length + padding)
        if self.cipher_in:
            body = self.cipher_in.decrypt(body)
        if _crc(body[:-4]) != int.from_bytes(body[-4:], "big"):
            raise ValueError("bad CRC from client")
        payload = body[padding:-4]
        if self.decompress:
            payload = self.decompress.decompress(payload)
        return payload[0], payload[1:]

    def encode(self, ptype, data=b""):
        payload = bytes([ptype]) + data
        if self.compress:
            payload = self.compress.compress(payload) + self.compress.flush(zlib.Z_SYNC_FLUSH)
        length = len(payload) + 4
        padding = 8 - (length % 8)
        body = secrets.token_bytes(padding) + payload
        crc = _crc(body)
        if self.args.misbehave == "badcrc" and self.cipher_out and not self.misbehaved:
            self.misbehaved = True
            crc ^= 1
        body += u32(crc)
        if self.cipher_out:
            body = self.cipher_out.encrypt(body)
        return u32(length) + body

    def send(self, ptype, data=b""):
        with self.lock:
            self.sock.sendall(self.encode(ptype, data))

    def event(self, **kw):
        self.log(kw)

    # -- misbehaviour after encryption is on
    def misbehave_encrypted(self):
        mode = self.args.misbehave
        if mode == "hugelen":
            self.sock.sendall(u32(0x7FFFFFF0) + secrets.token_bytes(64))
            return True
        if mode == "attack":
            nblocks = 40
            same = set(attack_positions(nblocks))
            block = secrets.token_bytes(8)
            body = b"".join(block if i in same else secrets.token_bytes(8) for i in range(nblocks))
            length = nblocks * 8 - 8  # padding of 8 makes the body 40 blocks
            self.sock.sendall(u32(length) + body)
            return True
        # Length 262143 (with 1 byte of padding) is the largest the client
        # takes; 262144 brings 8 bytes of padding and is one block too many.
        if mode == "largest":
            self.send(MSG_IGNORE, string(bytes(262143 - 9)))
            return False
        if mode == "overlimit":
            self.send(MSG_IGNORE, string(bytes(262144 - 9)))
            return True
        if mode == "disconnect":
            self.send(MSG_DISCONNECT, string(b"Go away, test says"))
            return True
        return False

    # -- protocol
    def run(self):
        self.sock.sendall(b"SSH-" + self.args.protocol.encode() + b"-" + self.args.version.encode() + b"\n")
        line = b""
        while not line.endswith(b"\n"):
            c = self.sock.recv(1)
            if not c:
                return
            line += c
        self.event(client_version=line.strip().decode(errors="replace"))
        cookie = secrets.token_bytes(8)
        mask = 0
        for name in self.args.ciphers.split(","):
            mask |= 1 << CIPHER_BITS[name]
        auth_mask = (1 << AUTH_RSA) | (1 << AUTH_PASSWORD)
        sk, hk = self.server_key, self.host_key
        mode = self.args.misbehave
        if mode == "nociphers":
            mask = 0
        hk_bits = hk.n.bit_length() + (8 if mode == "bitcount" else 0)
        keys = (cookie + u32(sk.n.bit_length()) + mp1(sk.e) + mp1(sk.n)
                + u32(hk_bits) + mp1(hk.e) + mp1(hk.n) + u32(1) + u32(mask) + u32(auth_mask))
        if mode == "nocookie":
            keys = cookie[:5]
        elif mode == "shortkeys":
            keys = keys[:8 + 4 + len(mp1(sk.e)) + len(mp1(sk.n)) + 4 + 10]
        self.send(MSG_PUBLIC_KEY, keys)
        if mode in ("nocookie", "shortkeys", "bitcount", "nociphers"):
            self.recv_exact(1)  # the client ends the connection
            return
        ptype, data = self.read_packet()
        if ptype != MSG_SESSION_KEY:
            raise ValueError("expected session key, got %d" % ptype)
        r = Reader(data)
        number = r.take(1)[0]
        if r.take(8) != cookie:
            raise ValueError("cookie mismatch")
        value = r.mp1()
        flags = r.u32()
        small, big = (sk, hk) if sk.n < hk.n else (hk, sk)
        inner = big.decrypt_pkcs1(value)
        session_key = bytearray(small.decrypt_pkcs1(int.from_bytes(inner, "big")))
        if len(session_key) != 32:
            raise ValueError("session key of %d bytes" % len(session_key))
        session_id = hashlib.md5(mp_bytes(hk.n) + mp_bytes(sk.n) + cookie).digest()
        for i in range(16):
            session_key[i] ^= session_id[i]
        session_key = bytes(session_key)
        if not (mask >> number) & 1:
            raise ValueError("cipher %d not offered" % number)
        self.event(cipher=number, client_flags=flags)
        self.cipher_out = SessionCipher(number, session_key)
        self.cipher_in = SessionCipher(number, session_key)
        if self.misbehave_encrypted():
            return
        self.send(MSG_SUCCESS)
        if not self.login(session_id):
            return
        self.session()

    def login(self, session_id):
        ptype, data = self.read_packet()
        if ptype != MSG_USER:
            raise ValueError("expected user, got %d" % ptype)
        user = Reader(data).string().decode()
        self.event(user=user)
        self.send(MSG_FAILURE)
        refusals = self.args.refuse_passwords
        batch = []
        while True:
            ptype, data = self.read_packet()
            if ptype == MSG_IGNORE:
                batch.append(("ignore", len(Reader(data).string())))
                continue
            if ptype == MSG_AUTH_PASSWORD:
                password = Reader(data).string()
                batch.append(("password", len(password)))
                # Camouflage may follow the password in the same write.
                while self.inbuf:
                    ptype, more = self.read_packet()
                    if ptype != MSG_IGNORE:
                        self.pending = (ptype, more)
                        break
                    batch.append(("ignore", len(Reader(more).string())))
                self.event(password_batch=batch)
                batch = []
                text = password.split(b"\x00", 1)[0] if len(password) == 64 else password
                self.event(password_length=len(password), padded=len(password) == 64 and text != password)
                if refusals > 0:
                    refusals -= 1
                    self.send(MSG_FAILURE)
                    continue
                if self.args.password is not None and text.decode(errors="replace") == self.args.password:
                    self.event(login="password")
                    self.send(MSG_SUCCESS)
                    return True
                self.send(MSG_FAILURE)
                continue
            if ptype == MSG_AUTH_RSA:
                modulus = Reader(data).mp1()
                self.event(rsa_offer=True)
                if not self.args.rsa_key or modulus != self.args.rsa_key[1]:
                    self.send(MSG_FAILURE)
                    continue
                e, n = self.args.rsa_key
                challenge = secrets.token_bytes(32)
                self.send(MSG_AUTH_RSA_CHALLENGE, mp1(rsa_encrypt_pkcs1(challenge, e, n)))
                ptype, data = self.read_packet()
                if ptype != MSG_AUTH_RSA_RESPONSE:
                    raise ValueError("expected RSA response, got %d" % ptype)
                if Reader(data).take(16) == hashlib.md5(challenge + session_id).digest():
                    self.event(login="rsa")
                    self.send(MSG_SUCCESS)
                    return True
                self.send(MSG_FAILURE)
                continue
            raise ValueError("unexpected packet %d during login" % ptype)

    def session(self):
        proc = None
        while True:
            ptype, data = self.read_packet()
            if ptype == MSG_REQUEST_COMPRESSION:
                level = Reader(data).u32()
                if self.args.refuse_compression:
                    self.event(compression="refused")
                    self.send(MSG_FAILURE)
                    continue
                self.event(compression=level)
                self.send(MSG_SUCCESS)
                self.compress = zlib.compressobj(level)
                self.decompress = zlib.decompressobj()
                continue
            if ptype in (MSG_EXEC_CMD, MSG_EXEC_SHELL):
                command = Reader(data).string().decode() if ptype == MSG_EXEC_CMD else ""
                self.event(command=command)
                proc = subprocess.Popen([self.args.sftp_server] + (["-d", self.args.root] if self.args.root else []),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        cwd=self.args.root or None)
                threading.Thread(target=self.relay, args=(proc.stdout, MSG_STDOUT), daemon=True).start()
                threading.Thread(target=self.relay, args=(proc.stderr, MSG_STDERR), daemon=True).start()
                threading.Thread(target=self.wait_exit, args=(proc,), daemon=True).start()
                if self.args.misbehave == "strange":
                    self.send(50, b"")
                elif self.args.misbehave == "portopen":
                    self.send(MSG_DEBUG, string(b"hello from the test"))
                    self.send(MSG_PORT_OPEN, u32(7) + string(b"evil.example") + u32(80))
                elif self.args.misbehave == "chanclose":
                    self.send(MSG_CHANNEL_CLOSE, u32(5))
                continue
            if ptype == MSG_CHANNEL_OPEN_FAILURE:
                self.event(open_failure=Reader(data).u32())
                continue
            if ptype == MSG_STDIN:
                chunk = Reader(data).string()
                self.event(stdin=len(chunk))
                if proc:
                    proc.stdin.write(chunk)
                    proc.stdin.flush()
                continue
            if ptype == MSG_EOF:
                self.event(eof=True)
                if proc:
                    proc.stdin.close()
                continue
            if ptype == MSG_EXIT_CONFIRMATION:
                self.event(exit_confirmed=True)
                return
            if ptype in (MSG_IGNORE, MSG_DEBUG):
                continue
            raise ValueError("unexpected packet %d in session" % ptype)

    def relay(self, stream, ptype):
        try:
            while True:
                chunk = os.read(stream.fileno(), 16384)
                if not chunk:
                    return
                self.send(ptype, string(chunk))
        except OSError:
            return  # the client has gone

    def wait_exit(self, proc):
        status = proc.wait()
        try:
            # Let both relays drain before the status goes out.
            for s in (proc.stdout, proc.stderr):
                while True:
                    chunk = os.read(s.fileno(), 16384)
                    if not chunk:
                        break
                    self.send(MSG_STDOUT if s is proc.stdout else MSG_STDERR, string(chunk))
            self.send(MSG_EXIT_STATUS, u32(status & 0xFFFFFFFF))
        except OSError:
            pass  # the client has gone


def read_public_key(path):
    """An SSH-1 public key line: bits exponent modulus [comment], decimal."""
    with open(path) as f:
        parts = f.read().split()
    return int(parts[1]), int(parts[2])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--events", required=True)
    ap.add_argument("--version", default="OpenSSH_1.2.3")
    ap.add_argument("--protocol", default="1.5", help="the protocol version announced")
    ap.add_argument("--ciphers", default="3des,blowfish,des")
    ap.add_argument("--server-key-bits", type=int, default=768)
    ap.add_argument("--host-key-bits", type=int, default=1024)
    ap.add_argument("--password")
    ap.add_argument("--refuse-passwords", type=int, default=0)
    ap.add_argument("--rsa-pubkey")
    ap.add_argument("--refuse-compression", action="store_true")
    ap.add_argument("--misbehave", choices=["badcrc", "hugelen", "largest", "overlimit", "attack", "disconnect", "strange",
                                                "portopen", "chanclose", "nocookie", "shortkeys", "bitcount",
                                                "nociphers"])
    ap.add_argument("--sftp-server", default="/usr/lib/openssh/sftp-server")
    ap.add_argument("--root")
    ap.add_argument("--max-connections", type=int, default=20)
    ap.add_argument("--known-hosts", help="write the client's known-hosts line for the host key here")
    args = ap.parse_args()
    args.rsa_key = read_public_key(args.rsa_pubkey) if args.rsa_pubkey else None
    keys = (RsaKey(args.server_key_bits), RsaKey(args.host_key_bits))

    log_lock = threading.Lock()

    def log(entry):
        with log_lock, open(args.events, "a") as f:
            f.write(json.dumps(entry) + "\n")

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(8)
    if args.known_hosts:
        hk = keys[1]
        with open(args.known_hosts, "w") as f:
            f.write("rsa@%d:127.0.0.1 0x%x,0x%x\n" % (listener.getsockname()[1], hk.e, hk.n))
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(listener.getsockname()[1]))
        os.rename(tmp, args.port_file)

    def serve(sock):
        conn = Connection(sock, args, keys, log)
        try:
            conn.run()
        except (EOFError, ConnectionError):
            pass
        except Exception as exc:  # report and drop this client only
            log({"error": str(exc)})
        finally:
            sock.close()

    # Stops by itself: after an idle spell with no client, and the last
    # connections are served to their end rather than cut off.
    listener.settimeout(IDLE_SECONDS)
    threads = []
    try:
        for _ in range(args.max_connections):
            sock, _addr = listener.accept()
            sock.settimeout(IDLE_SECONDS)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            t = threading.Thread(target=serve, args=(sock,), daemon=True)
            t.start()
            threads.append(t)
    except socket.timeout:
        pass
    for t in threads:
        t.join(IDLE_SECONDS)
    return 0


if __name__ == "__main__":
    sys.exit(main())
