#!/usr/bin/python3
"""Re-encrypts a plain traditional PEM RSA key under AES-<bits>-CBC with
pycryptodome, as an independent writer of the DEK-Info AES forms.
Usage: make_aes_pem.py PLAIN.pem OUT.pem BITS PASSPHRASE"""
import base64, sys
from Cryptodome.Cipher import AES
from Cryptodome.Hash import MD5
from Cryptodome.Util.Padding import pad

plain, out, bits, passphrase = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4].encode()
lines = open(plain).read().strip().split('\n')
der = base64.b64decode(''.join(lines[1:-1]))
iv = bytes(range(16))
k1 = MD5.new(passphrase + iv[:8]).digest()
k2 = MD5.new(k1 + passphrase + iv[:8]).digest()
key = (k1 + k2)[:bits // 8]
body = base64.b64encode(AES.new(key, AES.MODE_CBC, iv).encrypt(pad(der, 16))).decode()
with open(out, 'w') as f:
    f.write(lines[0] + '\nProc-Type: 4,ENCRYPTED\n')
    f.write('DEK-Info: AES-%d-CBC,%s\n\n' % (bits, iv.hex().upper()))
    for i in range(0, len(body), 64):
        f.write(body[i:i + 64] + '\n')
    f.write(lines[-1] + '\n')
