#!/usr/bin/python3
# Black-box Argon2 oracle (python3-cryptography). Each input line is
#   TYPE MEMORY_KIB PASSES LANES OUTLEN PASS SALT SECRET AD   (hex, "-" empty)
# and each output line the tag in hex.
import sys

from cryptography.hazmat.primitives.kdf import argon2

KINDS = {"d": argon2.Argon2d, "i": argon2.Argon2i, "id": argon2.Argon2id}


def h(s):
    return b"" if s == "-" else bytes.fromhex(s)


for line in open(sys.argv[1]):
    kind, m, t, p, n, pw, salt, secret, ad = line.split()
    kdf = KINDS[kind](salt=h(salt), length=int(n), iterations=int(t), lanes=int(p),
                      memory_cost=int(m), ad=h(ad) or None, secret=h(secret) or None)
    print(kdf.derive(h(pw)).hex())
