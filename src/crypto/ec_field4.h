// Internal to the elliptic-curve code: Montgomery arithmetic over exactly
// four 64-bit limbs, written out for the compiler to keep in registers and
// inline into the point formulas; where the CPU has MULX and ADX
// (crypto/cpu_accel.h) the P-256 product runs on those instead. Two moduli use it: the P-256 prime, whose
// reduction needs no multiplier (p = -1 mod 2^64) and only shifts of the
// quotient word, and the P-256 group order through the usual CIOS-style
// reduction. Same contract as mont_field: inputs below the modulus, no branch
// or index on values; the exponents of the inversions are constants.
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/ec_field.h"

#if defined(__x86_64__)
#include <x86intrin.h>

#include "crypto/accel_x86.h"
#endif

namespace kv::ec {

namespace field4 {

#define KV_EC_INLINE [[gnu::always_inline]] inline

// One step of a carry chain: *out = a + b + c, returns the carry out. The
// x86-64 intrinsics keep the compiler on adc/sbb chains; u128 sums elsewhere.
KV_EC_INLINE uint8_t adc(uint8_t c, uint64_t a, uint64_t b, uint64_t* out) {
#if defined(__x86_64__)
    unsigned long long o;
    c = _addcarry_u64(c, a, b, &o);
    *out = o;
    return c;
#else
    u128 s = u128(a) + b + c;
    *out = uint64_t(s);
    return uint8_t(s >> 64);
#endif
}

// *out = a - b - c, returns the borrow out.
KV_EC_INLINE uint8_t sbb(uint8_t c, uint64_t a, uint64_t b, uint64_t* out) {
#if defined(__x86_64__)
    unsigned long long o;
    c = _subborrow_u64(c, a, b, &o);
    *out = o;
    return c;
#else
    u128 d = u128(a) - b - c;
    *out = uint64_t(d);
    return uint8_t(d >> 64) & 1;
#endif
}

// t[0..K] += x * y[0..K-1], with t[K] written (not added to): the caller's
// rows leave it free. The top carry of the high halves is zero because the
// partial product fits.
template <size_t K>
KV_EC_INLINE void mac_row(uint64_t* t, uint64_t x, const uint64_t* y) {
    uint64_t lo[K], hi[K];
#pragma GCC unroll 4
    for (size_t j = 0; j < K; j++) {
        u128 p = u128(x) * y[j];
        lo[j] = uint64_t(p);
        hi[j] = uint64_t(p >> 64);
    }
    uint8_t c = 0;
#pragma GCC unroll 4
    for (size_t j = 0; j < K; j++) c = adc(c, t[j], lo[j], &t[j]);
    t[K] = c;
    c = 0;
#pragma GCC unroll 4
    for (size_t j = 0; j < K; j++) c = adc(c, t[j + 1], hi[j], &t[j + 1]);
}

// t (8 limbs) = a * b.
KV_EC_INLINE void mul_wide(uint64_t t[8], const limbs<4>& a, const limbs<4>& b) {
#pragma GCC unroll 4
    for (size_t k = 0; k < 4; k++) t[k] = 0;
#pragma GCC unroll 4
    for (size_t i = 0; i < 4; i++) mac_row<4>(t + i, a.v[i], b.v);
}

// t (8 limbs) = a^2: the cross products once, doubled, then the squares.
KV_EC_INLINE void sqr_wide(uint64_t t[8], const limbs<4>& a) {
    t[0] = t[1] = t[2] = t[3] = 0;
    mac_row<3>(t + 1, a.v[0], a.v + 1);
    mac_row<2>(t + 3, a.v[1], a.v + 2);
    mac_row<1>(t + 5, a.v[2], a.v + 3);
    t[7] = t[6] >> 63;
#pragma GCC unroll 8
    for (size_t k = 6; k > 0; k--) t[k] = (t[k] << 1) | (t[k - 1] >> 63);
    // t[0] is still zero, so t[1] << 1 is complete.
    uint64_t d[8];
#pragma GCC unroll 4
    for (size_t i = 0; i < 4; i++) {
        u128 p = u128(a.v[i]) * a.v[i];
        d[2 * i] = uint64_t(p);
        d[2 * i + 1] = uint64_t(p >> 64);
    }
    uint8_t c = 0;
#pragma GCC unroll 8
    for (size_t k = 0; k < 8; k++) c = adc(c, t[k], d[k], &t[k]);
}

// r = (carry : hi) - m if that does not borrow, else (carry : hi) itself.
KV_EC_INLINE void final_sub(limbs<4>& r, const uint64_t hi[4], uint64_t carry, const limbs<4>& m) {
    limbs<4> u;
    uint8_t b = 0;
#pragma GCC unroll 4
    for (size_t i = 0; i < 4; i++) b = sbb(b, hi[i], m.v[i], &u.v[i]);
    uint64_t rest;
    b = sbb(b, carry, 0, &rest);
    uint64_t keep = uint64_t(0) - b;
#pragma GCC unroll 4
    for (size_t i = 0; i < 4; i++) r.v[i] = u.v[i] ^ (keep & (u.v[i] ^ hi[i]));
}

// Montgomery reduction t / 2^256 mod p for the P-256 prime
// p = 2^256 - 2^224 + 2^192 + 2^96 - 1 (limbs ffffffffffffffff,
// 00000000ffffffff, 0, ffffffff00000001). With p = -1 mod 2^64 the quotient
// word q is the low limb itself; t[i] + q p0 = q 2^64 exactly, and that
// carry plus q p1 is q 2^32, so only q p3 needs a multiplier. The carry out
// of each round is one bit, and the high half of q p3 is below
// 2^64 - 2^32 + 1, so adding it to that bit cannot wrap.
KV_EC_INLINE void reduce_p256(limbs<4>& r, uint64_t t[8], const limbs<4>& m) {
    uint64_t top = 0;
#pragma GCC unroll 4
    for (size_t i = 0; i < 4; i++) {
        uint64_t q = t[i];
        u128 p3 = u128(q) * 0xffffffff00000001u;
        uint8_t c = adc(0, t[i + 1], q << 32, &t[i + 1]);
        c = adc(c, t[i + 2], q >> 32, &t[i + 2]);
        c = adc(c, t[i + 3], uint64_t(p3), &t[i + 3]);
        c = adc(c, t[i + 4], uint64_t(p3 >> 64) + top, &t[i + 4]);
        top = c;
    }
    final_sub(r, t + 4, top, m);
}

// The same for any odd modulus, with m0inv = -m^-1 mod 2^64.
KV_EC_INLINE void reduce_any(limbs<4>& r, uint64_t t[8], const limbs<4>& m, uint64_t m0inv) {
    uint64_t top = 0;
#pragma GCC unroll 4
    for (size_t i = 0; i < 4; i++) {
        uint64_t q = t[i] * m0inv, lo[4], hi[4];
#pragma GCC unroll 4
        for (size_t j = 0; j < 4; j++) {
            u128 p = u128(q) * m.v[j];
            lo[j] = uint64_t(p);
            hi[j] = uint64_t(p >> 64);
        }
        uint8_t c1 = 0, c2 = 0;
#pragma GCC unroll 4
        for (size_t j = 0; j < 4; j++) c1 = adc(c1, t[i + j], lo[j], &t[i + j]);
        c1 = adc(c1, t[i + 4], top, &t[i + 4]);
#pragma GCC unroll 4
        for (size_t j = 0; j < 4; j++) c2 = adc(c2, t[i + j + 1], hi[j], &t[i + j + 1]);
        top = uint64_t(c1) + c2;
    }
    final_sub(r, t + 4, top, m);
}

#if defined(__x86_64__)
// The P-256 product on MULX with two carry chains (ADCX, ADOX), the
// reduction interleaved; the same result as mul_wide + reduce_p256. Six
// registers hold the running limbs, position i in t(i mod 6). Straight-line
// code: the only choice, the final subtraction, is a CMOV. (Valgrind hides
// ADX from the CPU it shows, so the constant-time check runs the portable
// product; this one has nothing for it to find.)
// One row, t[i..i+5] += a * b[i] (T0..T5 name the registers of positions
// i..i+5; the xor clears T5 and both carry flags), and one reduction step,
// t += q p for q = t[i].
#define KV_P256_ROW(B, T0, T1, T2, T3, T4, T5) \
    "movq %[" B "], %%rdx\n\t"                 \
    "xor %[" T5 "], %[" T5 "]\n\t"             \
    "mulxq %[a0], %[lo], %[hi]\n\t"            \
    "adcxq %[lo], %[" T0 "]\n\t"               \
    "adoxq %[hi], %[" T1 "]\n\t"               \
    "mulxq %[a1], %[lo], %[hi]\n\t"            \
    "adcxq %[lo], %[" T1 "]\n\t"               \
    "adoxq %[hi], %[" T2 "]\n\t"               \
    "mulxq %[a2], %[lo], %[hi]\n\t"            \
    "adcxq %[lo], %[" T2 "]\n\t"               \
    "adoxq %[hi], %[" T3 "]\n\t"               \
    "mulxq %[a3], %[lo], %[hi]\n\t"            \
    "adcxq %[lo], %[" T3 "]\n\t"               \
    "adoxq %[hi], %[" T4 "]\n\t"               \
    "adcxq %[zero], %[" T4 "]\n\t"             \
    "adoxq %[zero], %[" T5 "]\n\t"             \
    "adcxq %[zero], %[" T5 "]\n\t"
// q p0 plus t[i] is q 2^64, plus q p1 that is q 2^32 at position i + 1;
// q p3 by MULX.
#define KV_P256_REDUCE(T0, T1, T2, T3, T4, T5) \
    "movq %[" T0 "], %%rdx\n\t"               \
    "mulxq %[p3], %[lo], %[hi]\n\t"           \
    "movq %%rdx, %[" T0 "]\n\t"               \
    "shlq $32, %[" T0 "]\n\t"                 \
    "shrq $32, %%rdx\n\t"                     \
    "addq %[" T0 "], %[" T1 "]\n\t"           \
    "adcq %%rdx, %[" T2 "]\n\t"               \
    "adcq %[lo], %[" T3 "]\n\t"               \
    "adcq %[hi], %[" T4 "]\n\t"               \
    "adcq $0, %[" T5 "]\n\t"

inline void mul_p256_mulx(limbs<4>& r, const limbs<4>& a, const limbs<4>& b) {
    static const uint64_t p1 = 0x00000000ffffffffu, p3 = 0xffffffff00000001u, zero = 0;
    uint64_t t0, t1, t2, t3, t4, t5, lo, hi, dx;
    __asm__(
        "xor %[t0], %[t0]\n\t"
        "xor %[t1], %[t1]\n\t"
        "xor %[t2], %[t2]\n\t"
        "xor %[t3], %[t3]\n\t"
        "xor %[t4], %[t4]\n\t"
        KV_P256_ROW("b0", "t0", "t1", "t2", "t3", "t4", "t5") KV_P256_REDUCE("t0", "t1", "t2", "t3", "t4", "t5")
        KV_P256_ROW("b1", "t1", "t2", "t3", "t4", "t5", "t0") KV_P256_REDUCE("t1", "t2", "t3", "t4", "t5", "t0")
        KV_P256_ROW("b2", "t2", "t3", "t4", "t5", "t0", "t1") KV_P256_REDUCE("t2", "t3", "t4", "t5", "t0", "t1")
        KV_P256_ROW("b3", "t3", "t4", "t5", "t0", "t1", "t2") KV_P256_REDUCE("t3", "t4", "t5", "t0", "t1", "t2")
        // t[4..8] (t4 t5 t0 t1 t2) - p, kept unless it borrows.
        "movq %[t4], %[lo]\n\t"
        "movq %[t5], %[hi]\n\t"
        "movq %[t0], %%rdx\n\t"
        "movq %[t1], %[t3]\n\t"
        "subq $-1, %[lo]\n\t"
        "sbbq %[p1], %[hi]\n\t"
        "sbbq $0, %%rdx\n\t"
        "sbbq %[p3], %[t3]\n\t"
        "sbbq $0, %[t2]\n\t"
        "cmovcq %[t4], %[lo]\n\t"
        "cmovcq %[t5], %[hi]\n\t"
        "cmovcq %[t0], %%rdx\n\t"
        "cmovcq %[t1], %[t3]\n\t"
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
          [lo] "=&r"(lo), [hi] "=&r"(hi), "=&d"(dx)
        : [a0] "m"(a.v[0]), [a1] "m"(a.v[1]), [a2] "m"(a.v[2]), [a3] "m"(a.v[3]), [b0] "m"(b.v[0]),
          [b1] "m"(b.v[1]), [b2] "m"(b.v[2]), [b3] "m"(b.v[3]), [p1] "m"(p1), [p3] "m"(p3), [zero] "m"(zero)
        : "cc");
    r.v[0] = lo;
    r.v[1] = hi;
    r.v[2] = dx;
    r.v[3] = t3;
}

#undef KV_P256_ROW
#undef KV_P256_REDUCE
#endif

// Whether the CPU has MULX and ADX and the portable switch is off.
KV_EC_INLINE bool use_mulx() {
#if defined(__x86_64__)
    return x86::mulx_in_use.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

}  // namespace field4

// A four-limb mont_field with the products and sums written out; Special
// selects the P-256 prime's reduction (only valid for that modulus).
template <bool Special>
struct mont_field4 : mont_field<4> {
    using lv = limbs<4>;

    KV_EC_INLINE void mul(lv& r, const lv& a, const lv& b) const {
        if constexpr (Special) {
#if defined(__x86_64__)
            if (field4::use_mulx()) {
                field4::mul_p256_mulx(r, a, b);
                return;
            }
#endif
        }
        uint64_t t[8];
        field4::mul_wide(t, a, b);
        reduce(r, t);
    }

    KV_EC_INLINE void sqr(lv& r, const lv& a) const {
        uint64_t t[8];
        if constexpr (Special) {
#if defined(__x86_64__)
            if (field4::use_mulx()) {
                field4::mul_p256_mulx(r, a, a);
                return;
            }
#endif
        }
        field4::sqr_wide(t, a);
        reduce(r, t);
    }

    KV_EC_INLINE void add(lv& r, const lv& a, const lv& b) const {
        uint64_t t[4];
        uint8_t c = 0;
#pragma GCC unroll 4
        for (size_t i = 0; i < 4; i++) c = field4::adc(c, a.v[i], b.v[i], &t[i]);
        field4::final_sub(r, t, c, m);
    }

    KV_EC_INLINE void sub(lv& r, const lv& a, const lv& b) const {
        lv t;
        uint8_t c = 0;
#pragma GCC unroll 4
        for (size_t i = 0; i < 4; i++) c = field4::sbb(c, a.v[i], b.v[i], &t.v[i]);
        uint64_t mask = uint64_t(0) - c;
        c = 0;
#pragma GCC unroll 4
        for (size_t i = 0; i < 4; i++) c = field4::adc(c, t.v[i], m.v[i] & mask, &r.v[i]);
    }

    void to_mont(lv& r, const lv& a) const { mul(r, a, r2); }
    void from_mont(lv& r, const lv& a) const {
        lv unit{};
        unit.v[0] = 1;
        mul(r, a, unit);
    }

    void inv(lv& r, const lv& a) const {
        if constexpr (Special) inv_p256(r, a);
        else fermat_inverse(*this, r, a);
    }

private:
    KV_EC_INLINE void reduce(lv& r, uint64_t t[8]) const {
        if constexpr (Special) field4::reduce_p256(r, t, m);
        else field4::reduce_any(r, t, m, m0inv);
    }

    // r = a^k for k = 2^n a^(2^n - 1)-style steps: x squared n times, times y.
    void sqr_n_mul(lv& r, const lv& x, int n, const lv& y) const {
        lv t = x;
        for (int i = 0; i < n; i++) sqr(t, t);
        mul(r, t, y);
        smemclr(&t, sizeof t);
    }

    // a^(p-2) by the addition chain over the runs of ones of
    // p - 2 = ffffffff 00000001 0...0 (96 zero bits) ffffffff ffffffff fffffffd:
    // 255 squarings and 13 products.
    void inv_p256(lv& r, const lv& a) const {
        lv x[6];  // x[i] = a^(2^(2^i) - 1)
        x[0] = a;
        for (int i = 1; i < 6; i++) sqr_n_mul(x[i], x[i - 1], 1 << (i - 1), x[i - 1]);
        lv t;
        sqr_n_mul(t, x[5], 32, a);
        sqr_n_mul(t, t, 128, x[5]);
        sqr_n_mul(t, t, 32, x[5]);
        for (int i = 4; i >= 1; i--) sqr_n_mul(t, t, 1 << i, x[i]);
        sqr_n_mul(r, t, 2, a);
        smemclr(x, sizeof x);
        smemclr(&t, sizeof t);
    }
};

using p256_field = mont_field4<true>;
using field4_any = mont_field4<false>;

#undef KV_EC_INLINE

}  // namespace kv::ec
