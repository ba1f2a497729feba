// Arithmetic modulo p = 2^255 - 19 for X25519 and Ed25519.
//
// An element is five 51-bit limbs (value = sum v[i] * 2^(51 i)), products in
// unsigned __int128. Every operation returns a loosely reduced element: limbs
// below 2^52, value any representative of its class. Only fe_tobytes gives
// the canonical form. Nothing branches on or indexes by a value, so secrets
// may pass through every function here; fe_iszero and fe_isnegative return
// masks or bits that the caller must use without branching when secret.
// Inline in this header: the curves call these millions of times a second.
#pragma once
#include <cstdint>
#include <cstring>

namespace kv {

struct fe25519 {
    uint64_t v[5];
};

namespace fe_detail {
using u128 = unsigned __int128;
constexpr uint64_t mask51 = (uint64_t(1) << 51) - 1;

// Carries every limb into the next, the top one back into limb 0 times 19.
// Inputs up to 2^63 per limb give limbs below 2^51 + 2^17.
inline void carry(fe25519& h) {
    uint64_t c;
    c = h.v[0] >> 51; h.v[0] &= mask51; h.v[1] += c;
    c = h.v[1] >> 51; h.v[1] &= mask51; h.v[2] += c;
    c = h.v[2] >> 51; h.v[2] &= mask51; h.v[3] += c;
    c = h.v[3] >> 51; h.v[3] &= mask51; h.v[4] += c;
    c = h.v[4] >> 51; h.v[4] &= mask51; h.v[0] += c * 19;
}

// Five 128-bit column sums (each below 2^115) down to a loose element.
inline void carry_wide(fe25519& h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    r1 += uint64_t(r0 >> 51);
    r2 += uint64_t(r1 >> 51);
    r3 += uint64_t(r2 >> 51);
    r4 += uint64_t(r3 >> 51);
    uint64_t c = uint64_t(r4 >> 51);
    h.v[0] = (uint64_t(r0) & mask51) + c * 19;
    h.v[1] = uint64_t(r1) & mask51;
    h.v[2] = uint64_t(r2) & mask51;
    h.v[3] = uint64_t(r3) & mask51;
    h.v[4] = uint64_t(r4) & mask51;
    c = h.v[0] >> 51;
    h.v[0] &= mask51;
    h.v[1] += c;
}
}  // namespace fe_detail

inline void fe_zero(fe25519& h) { h = fe25519{{0, 0, 0, 0, 0}}; }
inline void fe_one(fe25519& h) { h = fe25519{{1, 0, 0, 0, 0}}; }

inline void fe_add(fe25519& h, const fe25519& f, const fe25519& g) {
    for (int i = 0; i < 5; i++) h.v[i] = f.v[i] + g.v[i];
    fe_detail::carry(h);
}

// f - g + 4p keeps every limb positive for loose inputs.
inline void fe_sub(fe25519& h, const fe25519& f, const fe25519& g) {
    constexpr uint64_t four_p0 = 4 * ((uint64_t(1) << 51) - 19), four_pi = 4 * ((uint64_t(1) << 51) - 1);
    h.v[0] = f.v[0] + four_p0 - g.v[0];
    for (int i = 1; i < 5; i++) h.v[i] = f.v[i] + four_pi - g.v[i];
    fe_detail::carry(h);
}

inline void fe_neg(fe25519& h, const fe25519& f) {
    fe25519 z;
    fe_zero(z);
    fe_sub(h, z, f);
}

inline void fe_mul(fe25519& h, const fe25519& f, const fe25519& g) {
    using fe_detail::u128;
    const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
    const uint64_t g1_19 = g1 * 19, g2_19 = g2 * 19, g3_19 = g3 * 19, g4_19 = g4 * 19;
    u128 r0 = u128(f0) * g0 + u128(f1) * g4_19 + u128(f2) * g3_19 + u128(f3) * g2_19 + u128(f4) * g1_19;
    u128 r1 = u128(f0) * g1 + u128(f1) * g0 + u128(f2) * g4_19 + u128(f3) * g3_19 + u128(f4) * g2_19;
    u128 r2 = u128(f0) * g2 + u128(f1) * g1 + u128(f2) * g0 + u128(f3) * g4_19 + u128(f4) * g3_19;
    u128 r3 = u128(f0) * g3 + u128(f1) * g2 + u128(f2) * g1 + u128(f3) * g0 + u128(f4) * g4_19;
    u128 r4 = u128(f0) * g4 + u128(f1) * g3 + u128(f2) * g2 + u128(f3) * g1 + u128(f4) * g0;
    fe_detail::carry_wide(h, r0, r1, r2, r3, r4);
}

inline void fe_sq(fe25519& h, const fe25519& f) {
    using fe_detail::u128;
    const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const uint64_t f0_2 = 2 * f0, f1_2 = 2 * f1;
    const uint64_t f3_19 = 19 * f3, f4_19 = 19 * f4;
    u128 r0 = u128(f0) * f0 + u128(f1_2) * f4_19 + u128(2 * f2) * f3_19;
    u128 r1 = u128(f0_2) * f1 + u128(2 * f2) * f4_19 + u128(f3) * f3_19;
    u128 r2 = u128(f0_2) * f2 + u128(f1) * f1 + u128(2 * f3) * f4_19;
    u128 r3 = u128(f0_2) * f3 + u128(f1_2) * f2 + u128(f4) * f4_19;
    u128 r4 = u128(f0_2) * f4 + u128(f1_2) * f3 + u128(f2) * f2;
    fe_detail::carry_wide(h, r0, r1, r2, r3, r4);
}

// h = f^(2^n), n >= 1.
inline void fe_sq_times(fe25519& h, const fe25519& f, int n) {
    fe_sq(h, f);
    for (int i = 1; i < n; i++) fe_sq(h, h);
}

// h = f * k for a constant k below 2^20.
inline void fe_mul_small(fe25519& h, const fe25519& f, uint32_t k) {
    using fe_detail::u128;
    fe_detail::carry_wide(h, u128(f.v[0]) * k, u128(f.v[1]) * k, u128(f.v[2]) * k, u128(f.v[3]) * k,
                          u128(f.v[4]) * k);
}

// Swaps f and g when bit is 1, leaves them when it is 0, without a branch.
inline void fe_cswap(fe25519& f, fe25519& g, uint64_t bit) {
    uint64_t m = 0 - bit;
    for (int i = 0; i < 5; i++) {
        uint64_t t = m & (f.v[i] ^ g.v[i]);
        f.v[i] ^= t;
        g.v[i] ^= t;
    }
}

// f = g when bit is 1.
inline void fe_cmov(fe25519& f, const fe25519& g, uint64_t bit) {
    uint64_t m = 0 - bit;
    for (int i = 0; i < 5; i++) f.v[i] ^= m & (f.v[i] ^ g.v[i]);
}

// The low 255 bits of 32 little-endian bytes; the top bit is ignored.
inline void fe_frombytes(fe25519& h, const uint8_t s[32]) {
    uint64_t w[4];
    for (int i = 0; i < 4; i++) {
        w[i] = 0;
        for (int j = 7; j >= 0; j--) w[i] = w[i] << 8 | s[8 * i + j];
    }
    using fe_detail::mask51;
    h.v[0] = w[0] & mask51;
    h.v[1] = (w[0] >> 51 | w[1] << 13) & mask51;
    h.v[2] = (w[1] >> 38 | w[2] << 26) & mask51;
    h.v[3] = (w[2] >> 25 | w[3] << 39) & mask51;
    h.v[4] = (w[3] >> 12) & mask51;
}

// The canonical value (0 <= h < p) as 32 little-endian bytes.
inline void fe_tobytes(uint8_t s[32], const fe25519& f) {
    using fe_detail::mask51;
    fe25519 h = f;
    fe_detail::carry(h);
    fe_detail::carry(h);  // now limbs 1..4 < 2^51, limb 0 < 2^51 + 19: h < 2p
    // q = 1 exactly when h >= p, that is when h + 19 reaches 2^255.
    uint64_t q = (h.v[0] + 19) >> 51;
    q = (h.v[1] + q) >> 51;
    q = (h.v[2] + q) >> 51;
    q = (h.v[3] + q) >> 51;
    q = (h.v[4] + q) >> 51;
    h.v[0] += 19 * q;
    uint64_t c;
    c = h.v[0] >> 51; h.v[0] &= mask51; h.v[1] += c;
    c = h.v[1] >> 51; h.v[1] &= mask51; h.v[2] += c;
    c = h.v[2] >> 51; h.v[2] &= mask51; h.v[3] += c;
    c = h.v[3] >> 51; h.v[3] &= mask51; h.v[4] += c;
    h.v[4] &= mask51;  // drops the 2^255 of h + 19 - 2^255
    uint64_t w[4] = {h.v[0] | h.v[1] << 51, h.v[1] >> 13 | h.v[2] << 38, h.v[2] >> 26 | h.v[3] << 25,
                     h.v[3] >> 39 | h.v[4] << 12};
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 8; j++) s[8 * i + j] = uint8_t(w[i] >> (8 * j));
}

// All ones when f is 0 mod p, else 0.
inline uint64_t fe_iszero(const fe25519& f) {
    uint8_t s[32];
    fe_tobytes(s, f);
    uint64_t acc = 0;
    for (uint8_t b : s) acc |= b;
    return ((acc | (0 - acc)) >> 63) - 1;
}

// The low bit of the canonical value ("negative" in RFC 8032).
inline uint64_t fe_isnegative(const fe25519& f) {
    uint8_t s[32];
    fe_tobytes(s, f);
    return s[0] & 1;
}

// f^(2^250 - 1) and f^11: the common start of inversion and square roots.
inline void fe_pow_2_250_1(fe25519& t250, fe25519& f11, const fe25519& f) {
    fe25519 f2, f9, t5, t10, t20, t50, t100, t;
    fe_sq(f2, f);                 // f^2
    fe_sq_times(t, f2, 2);        // f^8
    fe_mul(f9, t, f);             // f^9
    fe_mul(f11, f9, f2);          // f^11
    fe_sq(t, f11);                // f^22
    fe_mul(t5, t, f9);            // f^31 = f^(2^5 - 1)
    fe_sq_times(t, t5, 5);
    fe_mul(t10, t, t5);           // 2^10 - 1
    fe_sq_times(t, t10, 10);
    fe_mul(t20, t, t10);          // 2^20 - 1
    fe_sq_times(t, t20, 20);
    fe_mul(t, t, t20);            // 2^40 - 1
    fe_sq_times(t, t, 10);
    fe_mul(t50, t, t10);          // 2^50 - 1
    fe_sq_times(t, t50, 50);
    fe_mul(t100, t, t50);         // 2^100 - 1
    fe_sq_times(t, t100, 100);
    fe_mul(t, t, t100);           // 2^200 - 1
    fe_sq_times(t, t, 50);
    fe_mul(t250, t, t50);         // 2^250 - 1
}

// h = 1/f = f^(p - 2) = f^((2^250 - 1) * 2^5 + 11); 0 stays 0.
inline void fe_invert(fe25519& h, const fe25519& f) {
    fe25519 t250, f11;
    fe_pow_2_250_1(t250, f11, f);
    fe_sq_times(t250, t250, 5);
    fe_mul(h, t250, f11);
}

// h = f^((p - 5) / 8) = f^(2^252 - 3) = f^((2^250 - 1) * 4 + 1), for square roots.
inline void fe_pow_p58(fe25519& h, const fe25519& f) {
    fe25519 t250, f11;
    fe_pow_2_250_1(t250, f11, f);
    fe_sq_times(t250, t250, 2);
    fe_mul(h, t250, f);
}

}  // namespace kv
