#!/usr/bin/python3
"""An independent model of the entropy pool's first stir, written from the
algorithm's description, to make the known answer in random_pool_test.cpp.

The pool is seeded as the test's sources do it (36, 4 and 4 pattern bytes
XORed in from offset 0; the light noise of that stir is ignored, since the
reference count is still 0) and stirred once. Prints pool bytes 0..39 and
1160..1199 in hex.
"""
import struct


def rol(x, n):
    return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF


def sha1_block(h, w):
    w = list(w)
    for t in range(16, 80):
        w.append(rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1))
    a, b, c, d, e = h
    for t in range(80):
        if t < 20:
            f, k = (b & c) | (~b & d), 0x5A827999
        elif t < 40:
            f, k = b ^ c ^ d, 0x6ED9EBA1
        elif t < 60:
            f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC
        else:
            f, k = b ^ c ^ d, 0xCA62C1D6
        a, b, c, d, e = (rol(a, 5) + (f & 0xFFFFFFFF) + e + k + w[t]) & 0xFFFFFFFF, a, rol(b, 30), c, d
    return [(x + y) & 0xFFFFFFFF for x, y in zip(h, [a, b, c, d, e])]


def words(b):  # the pool's memory as native little-endian words
    return list(struct.unpack('<%dI' % (len(b) // 4), b))


def pattern(seed, n):
    return bytes((seed + i * 7) & 0xFF for i in range(n))


pool = bytearray(1200)
for piece in (pattern(1, 36), pattern(100, 4), pattern(200, 4)):
    for i, v in enumerate(piece):
        pool[i] ^= v
noise_hash = sha1_block([0] * 5, words(bytes(64)))
digest = list(noise_hash)
for _ in range(2):
    block = words(bytes(pool[:64]))
    for j in range(1180, -1, -20):
        digest = [x ^ y for x, y in zip(digest, words(bytes(pool[j:j + 20])))]
        digest = sha1_block(digest, block)
        pool[j:j + 20] = struct.pack('<5I', *digest)
print(pool[:40].hex())
print(pool[1160:].hex())
