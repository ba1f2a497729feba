// Scalar arithmetic mod L with 32-bit limbs and 64-bit products.
#include "crypto/sc25519.h"

#include "common/wipe.h"

namespace kv {

namespace {

// L and mu = floor(2^512 / L), least significant limb first.
constexpr uint32_t order[8] = {0x5cf5d3ed, 0x5812631a, 0xa2f79cd6, 0x14def9de, 0, 0, 0, 0x10000000};
constexpr uint32_t mu[9] = {0x0a2c131b, 0xed9ce5a3, 0x086329a7, 0x2106215d, 0xffffffeb,
                            0xffffffff, 0xffffffff, 0xffffffff, 0x0000000f};

void load(uint32_t* w, const uint8_t* s, int nlimbs) {
    for (int i = 0; i < nlimbs; i++)
        w[i] = uint32_t(s[4 * i]) | uint32_t(s[4 * i + 1]) << 8 | uint32_t(s[4 * i + 2]) << 16 |
               uint32_t(s[4 * i + 3]) << 24;
}

// r = r - L when r >= L, r of 9 limbs (below 3L), without a branch.
void cond_sub_order(uint32_t r[9]) {
    uint32_t t[9];
    uint64_t borrow = 0;
    for (int i = 0; i < 9; i++) {
        uint64_t d = uint64_t(r[i]) - (i < 8 ? order[i] : 0) - borrow;
        t[i] = uint32_t(d);
        borrow = (d >> 32) & 1;
    }
    uint32_t keep = 0 - uint32_t(borrow);  // all ones: r < L, keep r
    for (int i = 0; i < 9; i++) r[i] = (r[i] & keep) | (t[i] & ~keep);
}

// out = x mod L for x of 16 limbs (x < 2^512).
void barrett(uint8_t out[32], const uint32_t x[16]) {
    // q3 = floor(floor(x / b^7) * mu / b^9), b = 2^32.
    uint32_t q2[18] = {};
    for (int i = 0; i < 9; i++) {
        uint64_t carry = 0;
        for (int j = 0; j < 9; j++) {
            uint64_t t = uint64_t(x[7 + i]) * mu[j] + q2[i + j] + carry;
            q2[i + j] = uint32_t(t);
            carry = t >> 32;
        }
        q2[i + 9] = uint32_t(carry);
    }
    const uint32_t* q3 = q2 + 9;  // 9 limbs
    // r = (x mod b^9) - (q3 * L mod b^9), mod b^9.
    uint32_t r2[9] = {};
    for (int i = 0; i < 9; i++) {
        uint64_t carry = 0;
        for (int j = 0; i + j < 9; j++) {
            uint64_t t = uint64_t(q3[i]) * (j < 8 ? order[j] : 0) + r2[i + j] + carry;
            r2[i + j] = uint32_t(t);
            carry = t >> 32;
        }
    }
    uint32_t r[9];
    uint64_t borrow = 0;
    for (int i = 0; i < 9; i++) {
        uint64_t d = uint64_t(x[i]) - r2[i] - borrow;
        r[i] = uint32_t(d);
        borrow = (d >> 32) & 1;
    }
    cond_sub_order(r);
    cond_sub_order(r);
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 4; j++) out[4 * i + j] = uint8_t(r[i] >> (8 * j));
    smemclr(q2, sizeof q2);
    smemclr(r2, sizeof r2);
    smemclr(r, sizeof r);
}

}  // namespace

void sc_reduce64(uint8_t out[32], const uint8_t in[64]) {
    uint32_t x[16];
    load(x, in, 16);
    barrett(out, x);
    smemclr(x, sizeof x);
}

void sc_muladd(uint8_t out[32], const uint8_t a[32], const uint8_t b[32], const uint8_t c[32]) {
    uint32_t aw[8], bw[8], cw[8], x[16] = {};
    load(aw, a, 8);
    load(bw, b, 8);
    load(cw, c, 8);
    for (int i = 0; i < 8; i++) {
        uint64_t carry = 0;
        for (int j = 0; j < 8; j++) {
            uint64_t t = uint64_t(aw[i]) * bw[j] + x[i + j] + carry;
            x[i + j] = uint32_t(t);
            carry = t >> 32;
        }
        x[i + 8] = uint32_t(carry);
    }
    // a * b + c < 2^512 for any three operands below 2^256: no carry out.
    uint64_t carry = 0;
    for (int i = 0; i < 16; i++) {
        uint64_t t = uint64_t(x[i]) + (i < 8 ? cw[i] : 0) + carry;
        x[i] = uint32_t(t);
        carry = t >> 32;
    }
    barrett(out, x);
    smemclr(aw, sizeof aw);
    smemclr(bw, sizeof bw);
    smemclr(cw, sizeof cw);
    smemclr(x, sizeof x);
}

bool sc_is_canonical(const uint8_t s[32]) {
    uint32_t w[8];
    load(w, s, 8);
    for (int i = 7; i >= 0; i--) {
        if (w[i] < order[i]) return true;
        if (w[i] > order[i]) return false;
    }
    return false;  // s == L
}

}  // namespace kv
