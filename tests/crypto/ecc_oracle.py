"""Black-box oracle for the NIST-curve tests, run by /usr/bin/python3.

  ecc_oracle.py cases COUNT SEED
      COUNT cases per curve, one line each:
      curve d Q msg det_r det_s rnd_r rnd_s d2 Q2 Z   (hex; msg may be "-" for empty)
      Q = d*G (python3-cryptography), det_r/det_s the RFC 6979 signature of
      msg (pycryptodome), rnd_r/rnd_s a random-nonce signature (cryptography),
      Z the ECDH secret of d and Q2 = d2*G (cryptography).
  ecc_oracle.py verify
      reads lines "curve Q msg r s" and prints 1 or 0 for each, as
      python3-cryptography judges the signature.
"""
import random
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature
from Cryptodome.Hash import SHA256, SHA384, SHA512
from Cryptodome.PublicKey import ECC
from Cryptodome.Signature import DSS

CURVES = {
    "nistp256": (ec.SECP256R1(), hashes.SHA256, SHA256, "P-256", 32,
                 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551),
    "nistp384": (ec.SECP384R1(), hashes.SHA384, SHA384, "P-384", 48,
                 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973),
    "nistp521": (ec.SECP521R1(), hashes.SHA512, SHA512, "P-521", 66,
                 0x01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D03BB5C9B8899C47AEBB6FB71E91386409),
}


def point_hex(pub, size):
    n = pub.public_numbers()
    return "04" + n.x.to_bytes(size, "big").hex() + n.y.to_bytes(size, "big").hex()


def cases(count, seed):
    rng = random.Random(seed)
    for name, (curve, chash, dhash, nist, size, order) in CURVES.items():
        # The extremes of the scalar range first, then random ones.
        ds = [1, 2, order - 1, order - 2] + [rng.randrange(1, order) for _ in range(max(0, count - 4))]
        for d in ds[:max(count, 1)]:
            priv = ec.derive_private_key(d, curve)
            msg = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 200)))
            det = DSS.new(ECC.construct(curve=nist, d=d), "deterministic-rfc6979").sign(dhash.new(msg))
            rr, rs = decode_dss_signature(priv.sign(msg, ec.ECDSA(chash())))
            d2 = rng.randrange(1, order)
            priv2 = ec.derive_private_key(d2, curve)
            z = priv.exchange(ec.ECDH(), priv2.public_key())
            print(name, d.to_bytes(size, "big").hex(), point_hex(priv.public_key(), size), msg.hex() or "-",
                  det[:size].hex(), det[size:].hex(), rr.to_bytes(size, "big").hex(),
                  rs.to_bytes(size, "big").hex(), d2.to_bytes(size, "big").hex(),
                  point_hex(priv2.public_key(), size), z.hex())


def verify():
    for line in sys.stdin:
        name, q, msg, r, s = line.split()
        curve, chash = CURVES[name][0], CURVES[name][1]
        pub = ec.EllipticCurvePublicKey.from_encoded_point(curve, bytes.fromhex(q))
        sig = encode_dss_signature(int(r, 16), int(s, 16))
        try:
            pub.verify(sig, b"" if msg == "-" else bytes.fromhex(msg), ec.ECDSA(chash()))
            print(1)
        except InvalidSignature:
            print(0)


if __name__ == "__main__":
    if sys.argv[1] == "cases":
        cases(int(sys.argv[2]), int(sys.argv[3]))
    else:
        verify()
