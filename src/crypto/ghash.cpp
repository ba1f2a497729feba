// GHASH: the portable carry-less multiply, the reduction and the block loop.
#include "crypto/ghash.h"

#include <cstring>

#include "common/wipe.h"
#include "crypto/accel_x86.h"
#include "crypto/cpu_accel.h"

namespace kv {

namespace {

// 32 x 32 carry-less product from integer multiplies: each operand is split
// into four words with a set bit at most every fourth place, so the sums
// under any one bit of a product count at most 8 terms and never carry into
// the next place of the same class.
uint64_t bmul32(uint32_t x, uint32_t y) {
    const uint64_t x0 = x & 0x11111111u, x1 = x & 0x22222222u, x2 = x & 0x44444444u, x3 = x & 0x88888888u;
    const uint64_t y0 = y & 0x11111111u, y1 = y & 0x22222222u, y2 = y & 0x44444444u, y3 = y & 0x88888888u;
    uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
    uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
    uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
    uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
    return (z0 & 0x1111111111111111ull) | (z1 & 0x2222222222222222ull) | (z2 & 0x4444444444444444ull) |
           (z3 & 0x8888888888888888ull);
}

// Karatsuba, one level per call.
u128 bmul64(uint64_t a, uint64_t b) {
    uint32_t a0 = uint32_t(a), a1 = uint32_t(a >> 32), b0 = uint32_t(b), b1 = uint32_t(b >> 32);
    uint64_t lo = bmul32(a0, b0), hi = bmul32(a1, b1);
    uint64_t mid = bmul32(a0 ^ a1, b0 ^ b1) ^ lo ^ hi;
    return (u128(hi) << 64) ^ (u128(mid) << 32) ^ lo;
}

}  // namespace

// hi:lo is the carry-less product of two blocks in GCM's order: bit k of it
// holds the coefficient of x^(254-k). Shifted left once, the top half is the
// low-degree part and the bottom half g the part times x^128; x^128 is
// x^7 + x^2 + x + 1, and multiplying by x is a right shift in this order.
u128 gf128_reduce(u128 hi, u128 lo) {
    hi = (hi << 1) | (lo >> 127);
    lo <<= 1;
    u128 g = lo;
    u128 over = (g << 127) ^ (g << 126) ^ (g << 121);  // degrees 128..134, folded once more
    u128 t = g ^ (g >> 1) ^ (g >> 2) ^ (g >> 7);
    return hi ^ t ^ over ^ (over >> 1) ^ (over >> 2) ^ (over >> 7);
}

u128 gf128_mul(u128 a, u128 b) {
    uint64_t a0 = uint64_t(a), a1 = uint64_t(a >> 64), b0 = uint64_t(b), b1 = uint64_t(b >> 64);
    u128 lo = bmul64(a0, b0), hi = bmul64(a1, b1);
    u128 mid = bmul64(a0 ^ a1, b0 ^ b1) ^ lo ^ hi;
    return gf128_reduce(hi ^ (mid >> 64), lo ^ (mid << 64));
}

void ghash_setkey(ghash_key& key, const uint8_t h[16]) {
    key.h[0] = load_u128_be(h);
    for (int i = 1; i < 4; i++) key.h[i] = gf128_mul(key.h[i - 1], key.h[0]);
#if defined(__x86_64__)
    key.clmul = crypto_accel_active().clmul;
#else
    key.clmul = false;
#endif
}

void ghash_start(ghash_state& st) {
    st.y = 0;
    st.buffered = 0;
}

namespace {

void blocks(ghash_state& st, const ghash_key& key, const uint8_t* p, size_t n) {
#if defined(__x86_64__)
    if (key.clmul) {
        st.y = x86::clmul_ghash_blocks(st.y, key.h, p, n);
        return;
    }
#endif
    for (size_t i = 0; i < n; i++) st.y = gf128_mul(st.y ^ load_u128_be(p + 16 * i), key.h[0]);
}

}  // namespace

void ghash_update(ghash_state& st, const ghash_key& key, const uint8_t* data, size_t len) {
    if (st.buffered) {
        size_t n = 16 - st.buffered < len ? 16 - st.buffered : len;
        std::memcpy(st.buf + st.buffered, data, n);
        st.buffered += n;
        data += n;
        len -= n;
        if (st.buffered < 16) return;
        blocks(st, key, st.buf, 1);
        st.buffered = 0;
    }
    if (len >= 16) blocks(st, key, data, len / 16);
    size_t whole = len & ~size_t(15);
    if (len > whole) {
        std::memcpy(st.buf, data + whole, len - whole);
        st.buffered = len - whole;
    }
}

void ghash_pad(ghash_state& st, const ghash_key& key) {
    if (!st.buffered) return;
    std::memset(st.buf + st.buffered, 0, 16 - st.buffered);
    blocks(st, key, st.buf, 1);
    st.buffered = 0;
}

void ghash_result(const ghash_state& st, uint8_t out[16]) { store_u128_be(out, st.y); }

}  // namespace kv
