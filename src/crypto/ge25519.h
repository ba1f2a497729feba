// The Ed25519 group: points of -x^2 + y^2 = 1 + d x^2 y^2 over GF(2^255 - 19)
// in extended coordinates (X:Y:Z:T), x = X/Z, y = Y/Z, x y = T/Z, with the
// complete addition and doubling formulas of RFC 8032 section 5.1.4.
//
// ge_scalarmult_base is constant time (the signer's secrets go through it);
// ge_double_scalarmult_vartime and ge_decode work on public values only.
#pragma once
#include <cstdint>

#include "crypto/fe25519.h"

namespace kv {

struct ge_p3 {
    fe25519 X, Y, Z, T;
};

// The 32-byte encoding: y little-endian, the top bit the low bit of x.
void ge_encode(uint8_t out[32], const ge_p3& p);
// False for an encoding that is no point or is not canonical (y >= p, or
// x = 0 with the sign bit set).
[[nodiscard]] bool ge_decode(ge_p3& p, const uint8_t in[32]);
// a * B for the base point B and a scalar below 2^255.
void ge_scalarmult_base(ge_p3& r, const uint8_t a[32]);
// a * P + b * B for public a below 2^256 and b below 2^255 (variable time).
void ge_double_scalarmult_vartime(ge_p3& r, const uint8_t a[32], const ge_p3& p, const uint8_t b[32]);
// r = -p.
void ge_neg(ge_p3& r, const ge_p3& p);

}  // namespace kv
