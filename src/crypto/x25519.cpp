// X25519 by the Montgomery ladder of RFC 7748 section 5, with conditional
// swaps in place of branches on the scalar's bits.
#include "crypto/x25519.h"

#include "common/wipe.h"
#include "crypto/fe25519.h"

namespace kv {

namespace {

constexpr uint32_t a24 = 121665;  // (486662 - 2) / 4

// The scalar and u are read in full before out is written, so out may overlap either.
void ladder(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]) {
    uint8_t k[32];
    for (int i = 0; i < 32; i++) k[i] = scalar[i];
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
    fe25519 x1, x2, z2, x3, z3, a, aa, b, bb, e, c, d, da, cb;
    fe_frombytes(x1, u);
    fe_one(x2);
    fe_zero(z2);
    x3 = x1;
    fe_one(z3);
    uint64_t swap = 0;
    // The two points always differ by the input point, which is why x1 enters every step. Bit 255
    // is cleared, so 255 steps cover the scalar.
    for (int t = 254; t >= 0; t--) {
        uint64_t bit = (k[t >> 3] >> (t & 7)) & 1;
        // Swaps are merged: a step undoes the last one and applies its own, so bits 1, 1 swap once
        // and then not at all.
        swap ^= bit;
        fe_cswap(x2, x3, swap);
        fe_cswap(z2, z3, swap);
        swap = bit;
        fe_add(a, x2, z2);
        fe_sq(aa, a);
        fe_sub(b, x2, z2);
        fe_sq(bb, b);
        fe_sub(e, aa, bb);
        fe_add(c, x3, z3);
        fe_sub(d, x3, z3);
        fe_mul(da, d, a);
        fe_mul(cb, c, b);
        fe_add(x3, da, cb);
        fe_sq(x3, x3);
        fe_sub(z3, da, cb);
        fe_sq(z3, z3);
        fe_mul(z3, z3, x1);
        fe_mul(x2, aa, bb);
        // This constant pairs with aa; adding bb instead would need 121666.
        fe_mul_small(z2, e, a24);
        fe_add(z2, z2, aa);
        fe_mul(z2, z2, e);
    }
    fe_cswap(x2, x3, swap);
    fe_cswap(z2, z3, swap);
    fe_invert(z2, z2);
    fe_mul(x2, x2, z2);
    fe_tobytes(out, x2);
    smemclr(k, sizeof k);
    fe25519* scratch[] = {&x1, &x2, &z2, &x3, &z3, &a, &aa, &b, &bb, &e, &c, &d, &da, &cb};
    for (fe25519* f : scratch) smemclr(f, sizeof *f);
}

}  // namespace

bool x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]) {
    ladder(out, scalar, u);
    // All bytes are ORed before the test, so timing does not show where the first nonzero byte is.
    uint8_t acc = 0;
    for (int i = 0; i < 32; i++) acc |= out[i];
    return acc != 0;
}

void x25519_base(uint8_t out[32], const uint8_t scalar[32]) {
    static const uint8_t nine[32] = {9};
    ladder(out, scalar, nine);
}

}  // namespace kv
