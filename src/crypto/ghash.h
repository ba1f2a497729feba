// GHASH (NIST SP 800-38D section 6.4): the universal hash of GCM over
// GF(2^128) with GCM's reflected bit order. Blocks are taken as big-endian
// 128-bit numbers. The portable multiply has no secret-indexed table: it
// builds carry-less products from integer multiplies of bit-sparse words.
// Where the CPU has PCLMULQDQ (crypto/cpu_accel.h), four blocks are folded
// per reduction with the powers of H kept in the key; the result is the same.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

using u128 = unsigned __int128;

struct ghash_key {
    u128 h[4];   // H, H^2, H^3, H^4
    bool clmul;  // decided when the key was set
};

struct ghash_state {
    u128 y;
    uint8_t buf[16];
    size_t buffered;
};

void ghash_setkey(ghash_key& key, const uint8_t h[16]);
void ghash_start(ghash_state& st);
void ghash_update(ghash_state& st, const ghash_key& key, const uint8_t* data, size_t len);
// Pads what is buffered with zeros to a whole block (GCM's A and C fields).
void ghash_pad(ghash_state& st, const ghash_key& key);
void ghash_result(const ghash_state& st, uint8_t out[16]);

// a * b in GCM's field (portable, constant time).
u128 gf128_mul(u128 a, u128 b);
// The 256-bit carry-less product hi:lo of two field elements, reduced.
u128 gf128_reduce(u128 hi, u128 lo);

inline u128 load_u128_be(const uint8_t* p) {
    u128 v = 0;
    for (int i = 0; i < 16; i++) v = (v << 8) | p[i];
    return v;
}
inline void store_u128_be(uint8_t* p, u128 v) {
    for (int i = 15; i >= 0; i--) { p[i] = uint8_t(v); v >>= 8; }
}

}  // namespace kv
