#!/usr/bin/python3
"""Prints the RSA blinding factors that rsa_test.cpp checks: for a prime
modulus just above 2^1029 (so about half the candidates are >= n and get
redrawn), the first inputs that need 1, 2 and 4 candidates. Model of the
stream: block j = SHA-512(SHA-512("RSA deterministic blinding" || j || d)
|| input), numbers absorbed as SSH mpints; bytes give bits from the least
significant up; every candidate starts on a fresh byte."""
import hashlib


def is_prime(n):
    if n % 2 == 0:
        return False
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    for a in [2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37]:
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def mpint(x):
    k = (x.bit_length() + 8) // 8
    return k.to_bytes(4, "big") + x.to_bytes(k, "big")


def stream(d, value):
    j = 0
    while True:
        inner = hashlib.sha512(b"RSA deterministic blinding" + j.to_bytes(4, "big") + mpint(d)).digest()
        yield from hashlib.sha512(inner + mpint(value)).digest()
        j += 1


def blinding(n, d, value):
    s, nb, tries = stream(d, value), n.bit_length(), 0
    while True:
        tries += 1
        r, left, byte = 0, 0, 0
        for i in range(nb - 1, -1, -1):
            if left == 0:
                byte, left = next(s), 8
            r |= (byte & 1) << i
            byte, left = byte >> 1, left - 1
        if 0 < r < n:
            return r, tries


n = 2**1029 + 1
while not is_prime(n):
    n += 2
d = 0x10001 * 12345678901234567
print("n", format(n, "x"))
print("d", format(d, "x"))
seen = set()
for value in range(2, 60):
    r, tries = blinding(n, d, value)
    if tries not in seen:
        seen.add(tries)
        print(tries, value, format(r, "x"))
