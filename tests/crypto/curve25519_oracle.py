#!/usr/bin/python3
# Random X25519 and Ed25519 cases computed by python3-cryptography (OpenSSL),
# one per line, for the differential test to recompute:
#   x25519 SCALAR U SHARED        (SHARED "-" when OpenSSL refuses: all zero)
#   ed25519 SEED MSG PUBLIC SIG
#   verify PUBLIC MSG SIG VERDICT  (a damaged signature or key, 1 or 0)
# Usage: curve25519_oracle.py COUNT
import os
import random
import sys

from cryptography.exceptions import InvalidSignature

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519

RAW = serialization.Encoding.Raw
RAW_PUB = serialization.PublicFormat.Raw
ORDER = 2**252 + 27742317777372353535851937790883648493


def damaged(pub, sig, i):
    sig, pub = bytearray(sig), bytearray(pub)
    kind = i % 4
    if kind == 0:  # S + L: the same scalar, not canonical
        s = int.from_bytes(sig[32:], "little") + ORDER
        if s < 2**256:
            sig[32:] = s.to_bytes(32, "little")
    elif kind == 1:
        sig[random.randrange(64)] ^= 1 << random.randrange(8)
    elif kind == 2:
        pub[random.randrange(32)] ^= 1 << random.randrange(8)
    return bytes(pub), bytes(sig)


def verdict(pub, msg, sig):
    try:
        ed25519.Ed25519PublicKey.from_public_bytes(pub).verify(sig, msg)
        return 1
    except (InvalidSignature, ValueError):
        return 0

count = int(sys.argv[1])
for i in range(count):
    scalar = os.urandom(32)
    # Every fourth u is a real public key, the rest any 32 bytes (top bit too).
    if i % 4 == 0:
        u = x25519.X25519PrivateKey.generate().public_key().public_bytes(RAW, RAW_PUB)
    else:
        u = os.urandom(32)
    try:
        shared = x25519.X25519PrivateKey.from_private_bytes(scalar).exchange(
            x25519.X25519PublicKey.from_public_bytes(u)).hex()
    except Exception:
        shared = "-"
    print("x25519", scalar.hex(), u.hex(), shared)
    seed = os.urandom(32)
    msg = os.urandom(i % 200)
    key = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
    pub = key.public_key().public_bytes(RAW, RAW_PUB)
    sig = key.sign(msg)
    print("ed25519", seed.hex(), msg.hex() or "-", pub.hex(), sig.hex())
    bpub, bsig = damaged(pub, sig, i)
    print("verify", bpub.hex(), msg.hex() or "-", bsig.hex(), verdict(bpub, msg, bsig))
