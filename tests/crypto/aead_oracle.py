#!/usr/bin/python3
# Black-box oracle for the AEAD tests (python3-cryptography). Each input line
# is one case; each output line the answer, in hex:
#   gcm KEY IV AAD PT             -> CT TAG
#   chachapoly KEY64 SEQ PACKET   -> the packet sealed as OpenSSH does it
#   rfc8439 KEY NONCE AAD PT      -> CT TAG
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.poly1305 import Poly1305


def h(s):
    return bytes.fromhex(s) if s != "-" else b""


def chacha(key, counter, nonce8, data):
    nonce = struct.pack("<Q", counter) + nonce8
    return Cipher(algorithms.ChaCha20(key, nonce), mode=None).encryptor().update(data)


def chachapoly(key, seq, pkt):
    main, header = key[:32], key[32:]
    nonce8 = struct.pack(">Q", seq)
    enc_len = chacha(header, 0, nonce8, pkt[:4])
    enc_body = chacha(main, 1, nonce8, pkt[4:])
    polykey = chacha(main, 0, nonce8, bytes(32))
    tag = Poly1305.generate_tag(polykey, enc_len + enc_body)
    return enc_len + enc_body + tag


for line in open(sys.argv[1]):
    f = line.split()
    if not f:
        continue
    if f[0] == "gcm":
        out = AESGCM(h(f[1])).encrypt(h(f[2]), h(f[4]), h(f[3]))
        print(out[:-16].hex() or "-", out[-16:].hex())
    elif f[0] == "rfc8439":
        out = ChaCha20Poly1305(h(f[1])).encrypt(h(f[2]), h(f[4]), h(f[3]))
        print(out[:-16].hex() or "-", out[-16:].hex())
    elif f[0] == "chachapoly":
        print(chachapoly(h(f[1]), int(f[2]), h(f[3])).hex())
