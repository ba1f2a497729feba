// Poly1305 on three 44-bit limbs (44 + 44 + 42 bits) with 128-bit products.
#include "crypto/poly1305.h"

#include <cstring>

#include "common/wipe.h"
#include "crypto/accel_x86.h"
#include "crypto/cpu_accel.h"

namespace kv {

namespace {

using u128 = unsigned __int128;
constexpr uint64_t m44 = (uint64_t(1) << 44) - 1, m42 = (uint64_t(1) << 42) - 1, m26 = (uint64_t(1) << 26) - 1;
// Below this the powers of r the lanes need cost more than they save.
constexpr size_t wide_min_bytes = 256;

inline uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}
inline void put_le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

struct limbs {
    uint64_t v[3];
};

// The message block as limbs, with 2^128 (hibit) for a whole block.
inline limbs block_limbs(const uint8_t* p, uint64_t hibit) {
    uint64_t t0 = le64(p), t1 = le64(p + 8);
    return {{t0 & m44, ((t0 >> 44) | (t1 << 20)) & m44, ((t1 >> 24) & m42) | hibit}};
}

struct wide {
    u128 d0, d1, d2;
};

// d += a * r, where the top limbs wrap around times 5 (2^130 = 5).
inline void mul_add(wide& d, const limbs& a, const limbs& r) {
    const uint64_t s1 = r.v[1] * 20, s2 = r.v[2] * 20;
    d.d0 += u128(a.v[0]) * r.v[0] + u128(a.v[1]) * s2 + u128(a.v[2]) * s1;
    d.d1 += u128(a.v[0]) * r.v[1] + u128(a.v[1]) * r.v[0] + u128(a.v[2]) * s2;
    d.d2 += u128(a.v[0]) * r.v[2] + u128(a.v[1]) * r.v[1] + u128(a.v[2]) * r.v[0];
}

inline limbs carry(const wide& d) {
    limbs h;
    h.v[0] = uint64_t(d.d0) & m44;
    u128 d1 = d.d1 + uint64_t(d.d0 >> 44);
    h.v[1] = uint64_t(d1) & m44;
    u128 d2 = d.d2 + uint64_t(d1 >> 44);
    h.v[2] = uint64_t(d2) & m42;
    h.v[0] += uint64_t(d2 >> 42) * 5;
    h.v[1] += h.v[0] >> 44;
    h.v[0] &= m44;
    return h;
}

// Below 2^44, at most 2^44 and below 2^42 (the value unchanged mod p).
inline limbs normalise(limbs h) {
    uint64_t c = h.v[0] >> 44;
    h.v[0] &= m44;
    h.v[1] += c;
    c = h.v[1] >> 44;
    h.v[1] &= m44;
    h.v[2] += c;
    c = h.v[2] >> 42;
    h.v[2] &= m42;
    h.v[0] += 5 * c;
    h.v[1] += h.v[0] >> 44;
    h.v[0] &= m44;
    return h;
}

// 44-bit limbs (normalised) to five 26-bit ones (the fourth up to 2^26 + 2^10).
inline void to_radix26(uint64_t out[5], const limbs& a) {
    out[0] = a.v[0] & m26;
    out[1] = (a.v[0] >> 26) + ((a.v[1] & 0xff) << 18);
    out[2] = (a.v[1] >> 8) & m26;
    out[3] = (a.v[1] >> 34) + ((a.v[2] & 0xffff) << 10);
    out[4] = a.v[2] >> 16;
}

// And back, for limbs a little over 26 bits.
inline limbs from_radix26(const uint64_t in[5]) {
    limbs h;
    uint64_t t = in[0] + (in[1] << 26);
    h.v[0] = t & m44;
    t = (t >> 44) + (in[2] << 8) + (in[3] << 34);
    h.v[1] = t & m44;
    h.v[2] = (t >> 44) + (in[4] << 16);
    return h;
}

inline limbs mul_mod(const limbs& a, const limbs& b) {
    wide d{0, 0, 0};
    mul_add(d, a, b);
    return carry(d);
}

// Whole blocks, a multiple of four of them, through the AVX2 lanes.
void blocks_wide(limbs& h, const limbs& r, const limbs& r2, const uint8_t* p, size_t n) {
#if defined(__x86_64__)
    uint64_t rpow[5][5], h26[5];
    const limbs r4 = mul_mod(r2, r2);
    to_radix26(rpow[0], normalise(r));
    to_radix26(rpow[1], normalise(r2));
    to_radix26(rpow[2], normalise(mul_mod(r2, r)));
    to_radix26(rpow[3], normalise(r4));
    to_radix26(rpow[4], normalise(mul_mod(r4, r4)));
    to_radix26(h26, normalise(h));
    x86::avx2_poly1305_blocks(h26, rpow, p, n);
    h = from_radix26(h26);
    smemclr(rpow, sizeof rpow);
    smemclr(h26, sizeof h26);
#else
    (void)h, (void)r, (void)r2, (void)p, (void)n;
#endif
}

// Absorbs whole 16-byte blocks; hibit is 2^128 at the top limb's scale, or 0
// for the padded last block. Long runs go four lanes wide where the CPU has
// AVX2; otherwise two blocks at a time as (h + m1) r^2 + m2 r, which shortens
// the chain of dependent multiplies.
void blocks(poly1305_ctx& c, const uint8_t* p, size_t n, uint64_t hibit) {
    const limbs r{{c.r[0], c.r[1], c.r[2]}}, r2{{c.r2[0], c.r2[1], c.r2[2]}};
    limbs h{{c.h[0], c.h[1], c.h[2]}};
    if (hibit && n >= wide_min_bytes && crypto_accel_active().chacha) {
        size_t whole = n & ~size_t(63);
        blocks_wide(h, r, r2, p, whole / 16);
        p += whole;
        n -= whole;
    }
    for (; n >= 32; n -= 32, p += 32) {
        limbs m1 = block_limbs(p, hibit), m2 = block_limbs(p + 16, hibit);
        for (int i = 0; i < 3; i++) m1.v[i] += h.v[i];
        wide d{0, 0, 0};
        mul_add(d, m1, r2);
        mul_add(d, m2, r);
        h = carry(d);
    }
    for (; n >= 16; n -= 16, p += 16) {
        limbs m = block_limbs(p, hibit);
        for (int i = 0; i < 3; i++) m.v[i] += h.v[i];
        wide d{0, 0, 0};
        mul_add(d, m, r);
        h = carry(d);
    }
    c.h[0] = h.v[0]; c.h[1] = h.v[1]; c.h[2] = h.v[2];
}

}  // namespace

void poly1305_init(poly1305_ctx& c, const uint8_t key[32]) {
    uint64_t t0 = le64(key), t1 = le64(key + 8);
    c.r[0] = t0 & 0xffc0fffffffull;
    c.r[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffffull;
    c.r[2] = (t1 >> 24) & 0x00ffffffc0full;
    const limbs r{{c.r[0], c.r[1], c.r[2]}};
    wide d{0, 0, 0};
    mul_add(d, r, r);
    limbs r2 = carry(d);
    for (int i = 0; i < 3; i++) c.r2[i] = r2.v[i];
    c.h[0] = c.h[1] = c.h[2] = 0;
    c.pad[0] = le64(key + 16);
    c.pad[1] = le64(key + 24);
    c.buffered = 0;
}

void poly1305_update(poly1305_ctx& c, const uint8_t* data, size_t len) {
    if (c.buffered) {
        size_t n = 16 - c.buffered < len ? 16 - c.buffered : len;
        std::memcpy(c.buf + c.buffered, data, n);
        c.buffered += n;
        data += n;
        len -= n;
        if (c.buffered < 16) return;
        blocks(c, c.buf, 16, uint64_t(1) << 40);
        c.buffered = 0;
    }
    size_t whole = len & ~size_t(15);
    if (whole) blocks(c, data, whole, uint64_t(1) << 40);
    if (len > whole) {
        std::memcpy(c.buf, data + whole, len - whole);
        c.buffered = len - whole;
    }
}

void poly1305_final(poly1305_ctx& c, uint8_t tag[16]) {
    if (c.buffered) {
        c.buf[c.buffered] = 1;
        for (size_t i = c.buffered + 1; i < 16; i++) c.buf[i] = 0;
        blocks(c, c.buf, 16, 0);
    }
    uint64_t h0 = c.h[0], h1 = c.h[1], h2 = c.h[2], carry;
    for (int pass = 0; pass < 2; pass++) {
        carry = h1 >> 44; h1 &= m44; h2 += carry;
        carry = h2 >> 42; h2 &= m42; h0 += carry * 5;
        carry = h0 >> 44; h0 &= m44; h1 += carry;
    }
    // h - p, kept only when it does not go negative.
    uint64_t g0 = h0 + 5;
    carry = g0 >> 44; g0 &= m44;
    uint64_t g1 = h1 + carry;
    carry = g1 >> 44; g1 &= m44;
    uint64_t g2 = h2 + carry - (uint64_t(1) << 42);
    uint64_t keep_g = (g2 >> 63) - 1;
    h0 = (h0 & ~keep_g) | (g0 & keep_g);
    h1 = (h1 & ~keep_g) | (g1 & keep_g);
    h2 = (h2 & ~keep_g) | (g2 & keep_g & m42);
    // + s, modulo 2^128.
    uint64_t t0 = c.pad[0], t1 = c.pad[1];
    h0 += t0 & m44;
    carry = h0 >> 44; h0 &= m44;
    h1 += (((t0 >> 44) | (t1 << 20)) & m44) + carry;
    carry = h1 >> 44; h1 &= m44;
    h2 += ((t1 >> 24) & m42) + carry;
    put_le64(tag, h0 | (h1 << 44));
    put_le64(tag + 8, (h1 >> 20) | (h2 << 24));
    smemclr(&c, sizeof c);
}

void poly1305_mac(const uint8_t key[32], const uint8_t* data, size_t len, uint8_t tag[16]) {
    poly1305_ctx c;
    poly1305_init(c, key);
    poly1305_update(c, data, len);
    poly1305_final(c, tag);
}

int ct_equal(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t diff = 0;
    for (size_t i = 0; i < n; i++) diff |= uint8_t(a[i] ^ b[i]);
    return int((uint32_t(diff) - 1) >> 31);
}

}  // namespace kv
