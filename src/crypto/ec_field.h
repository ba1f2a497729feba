// Internal to the elliptic-curve code: arithmetic modulo an odd prime in
// Montgomery form over a fixed number of 64-bit limbs, least significant
// first. Every operation runs the same instructions and touches the same
// memory whatever the values: no branch and no index depends on them. Only
// exponents (the fixed inversion exponent) steer control flow, and those are
// constants of the curve. The field operations leave their stack temporaries
// to be overwritten by the next one; the point operations above wipe what
// they hold when they finish.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/wipe.h"

namespace kv::ec {

using u128 = unsigned __int128;

template <size_t N>
struct limbs {
    uint64_t v[N];
};

// All ones when a != 0, else zero; without a branch.
constexpr uint64_t ct_nonzero_mask(uint64_t a) { return uint64_t(0) - ((a | (uint64_t(0) - a)) >> 63); }

template <size_t N>
uint64_t ct_is_zero_mask(const limbs<N>& a) {
    uint64_t acc = 0;
    for (size_t i = 0; i < N; i++) acc |= a.v[i];
    return ~ct_nonzero_mask(acc);
}

template <size_t N>
uint64_t ct_equal_mask(const limbs<N>& a, const limbs<N>& b) {
    uint64_t acc = 0;
    for (size_t i = 0; i < N; i++) acc |= a.v[i] ^ b.v[i];
    return ~ct_nonzero_mask(acc);
}

// r = mask ? b : a (mask all ones or zero).
template <size_t N>
constexpr void ct_select(limbs<N>& r, const limbs<N>& a, const limbs<N>& b, uint64_t mask) {
    for (size_t i = 0; i < N; i++) r.v[i] = a.v[i] ^ (mask & (a.v[i] ^ b.v[i]));
}

// r = a - b over N limbs; returns the borrow (0 or 1).
template <size_t N>
constexpr uint64_t sub_borrow(limbs<N>& r, const limbs<N>& a, const limbs<N>& b) {
    uint64_t borrow = 0;
    for (size_t i = 0; i < N; i++) {
        u128 d = u128(a.v[i]) - b.v[i] - borrow;
        r.v[i] = uint64_t(d);
        borrow = uint64_t(d >> 64) & 1;
    }
    return borrow;
}

template <size_t N>
constexpr uint64_t add_carry(limbs<N>& r, const limbs<N>& a, const limbs<N>& b) {
    uint64_t carry = 0;
    for (size_t i = 0; i < N; i++) {
        u128 s = u128(a.v[i]) + b.v[i] + carry;
        r.v[i] = uint64_t(s);
        carry = uint64_t(s >> 64);
    }
    return carry;
}

// All ones when a < b.
template <size_t N>
uint64_t ct_less_mask(const limbs<N>& a, const limbs<N>& b) {
    limbs<N> t;
    uint64_t borrow = sub_borrow(t, a, b);
    smemclr(&t, sizeof t);
    return uint64_t(0) - borrow;
}

// Big-endian bytes (exactly len of them, len <= 8N) to limbs and back.
template <size_t N>
limbs<N> from_be(const uint8_t* p, size_t len) {
    limbs<N> r{};
    for (size_t i = 0; i < len; i++) {
        size_t bit = 8 * (len - 1 - i);
        r.v[bit / 64] |= uint64_t(p[i]) << (bit % 64);
    }
    return r;
}

template <size_t N>
void to_be(uint8_t* p, size_t len, const limbs<N>& a) {
    for (size_t i = 0; i < len; i++) {
        size_t bit = 8 * (len - 1 - i);
        p[i] = uint8_t(a.v[bit / 64] >> (bit % 64));
    }
}

// r = a^(m-2) = a^-1 (m prime), 0 for 0, through any field type F with
// F::mul, F::sqr, F::one and F::m_minus_2. The exponent is public, so its
// 4-bit windows may pick the power to multiply by; a is not, and every step
// is a full product either way.
template <class F, size_t N>
void fermat_inverse(const F& f, limbs<N>& r, const limbs<N>& a) {
    limbs<N> pow[16];
    pow[0] = f.one;
    pow[1] = a;
    for (int i = 2; i < 16; i++) f.mul(pow[i], pow[i - 1], a);
    limbs<N> acc = f.one;
    bool started = false;
    for (size_t w = 16 * N; w-- > 0;) {
        if (started)
            for (int j = 0; j < 4; j++) f.sqr(acc, acc);
        unsigned digit = unsigned(f.m_minus_2.v[w / 16] >> (4 * (w % 16))) & 15;
        if (digit) {
            f.mul(acc, acc, pow[digit]);
            started = true;
        }
    }
    r = acc;
    smemclr(&acc, sizeof acc);
    smemclr(pow, sizeof pow);
}

// A modulus and its Montgomery constants (R = 2^(64N)).
template <size_t N>
struct mont_field {
    limbs<N> m;
    uint64_t m0inv;   // -m^-1 mod 2^64
    limbs<N> one;     // R mod m
    limbs<N> r2;      // R^2 mod m
    limbs<N> m_minus_2;

    // r = 2a mod m, for a < m.
    constexpr void dbl(limbs<N>& r, const limbs<N>& a) const {
        limbs<N> t{}, u{};
        uint64_t carry = add_carry(t, a, a);
        uint64_t borrow = sub_borrow(u, t, m);
        uint64_t keep = uint64_t(0) - (borrow & (carry ^ 1));  // t < m
        for (size_t i = 0; i < N; i++) r.v[i] = u.v[i] ^ (keep & (u.v[i] ^ t.v[i]));
    }

    static constexpr mont_field make(const limbs<N>& mod) {
        mont_field f{};
        f.m = mod;
        // Newton's iteration for the inverse modulo 2^64, then negated.
        uint64_t inv = 1;
        for (int i = 0; i < 7; i++) inv *= 2 - mod.v[0] * inv;
        f.m0inv = uint64_t(0) - inv;
        // 1 doubled 64N times is R mod m; 64N more make R^2 mod m.
        limbs<N> x{};
        x.v[0] = 1;
        for (size_t i = 0; i < 64 * N; i++) f.dbl(x, x);
        f.one = x;
        for (size_t i = 0; i < 64 * N; i++) f.dbl(x, x);
        f.r2 = x;
        limbs<N> two{};
        two.v[0] = 2;
        sub_borrow(f.m_minus_2, mod, two);
        return f;
    }

    // Montgomery product a * b / R mod m (CIOS), for a, b < m.
    constexpr void mul(limbs<N>& r, const limbs<N>& a, const limbs<N>& b) const {
        uint64_t t[N + 2] = {};
#pragma GCC unroll 16
        for (size_t i = 0; i < N; i++) {
            uint64_t c = 0;
#pragma GCC unroll 16
            for (size_t j = 0; j < N; j++) {
                u128 p = u128(a.v[j]) * b.v[i] + t[j] + c;
                t[j] = uint64_t(p);
                c = uint64_t(p >> 64);
            }
            u128 s = u128(t[N]) + c;
            t[N] = uint64_t(s);
            t[N + 1] = uint64_t(s >> 64);
            uint64_t q = t[0] * m0inv;
            u128 p = u128(q) * m.v[0] + t[0];
            c = uint64_t(p >> 64);
#pragma GCC unroll 16
            for (size_t j = 1; j < N; j++) {
                p = u128(q) * m.v[j] + t[j] + c;
                t[j - 1] = uint64_t(p);
                c = uint64_t(p >> 64);
            }
            s = u128(t[N]) + c;
            t[N - 1] = uint64_t(s);
            t[N] = t[N + 1] + uint64_t(s >> 64);
        }
        // t < 2m: subtract m unless that borrows past the top limb.
        limbs<N> lo{}, u{};
        for (size_t i = 0; i < N; i++) lo.v[i] = t[i];
        uint64_t borrow = sub_borrow(u, lo, m);
        uint64_t keep = uint64_t(0) - (borrow & (t[N] ^ 1));
        ct_select(r, u, lo, keep);
    }

    constexpr void sqr(limbs<N>& r, const limbs<N>& a) const { mul(r, a, a); }

    constexpr void add(limbs<N>& r, const limbs<N>& a, const limbs<N>& b) const {
        limbs<N> t{}, u{};
        uint64_t carry = add_carry(t, a, b);
        uint64_t borrow = sub_borrow(u, t, m);
        uint64_t keep = uint64_t(0) - (borrow & (carry ^ 1));
        ct_select(r, u, t, keep);
    }

    constexpr void sub(limbs<N>& r, const limbs<N>& a, const limbs<N>& b) const {
        limbs<N> t{}, back{};
        uint64_t borrow = sub_borrow(t, a, b);
        uint64_t mask = uint64_t(0) - borrow;
        for (size_t i = 0; i < N; i++) back.v[i] = m.v[i] & mask;
        add_carry(r, t, back);
    }

    constexpr void to_mont(limbs<N>& r, const limbs<N>& a) const { mul(r, a, r2); }
    void from_mont(limbs<N>& r, const limbs<N>& a) const {
        limbs<N> unit{};
        unit.v[0] = 1;
        mul(r, a, unit);
    }

    void inv(limbs<N>& r, const limbs<N>& a) const { fermat_inverse(*this, r, a); }
};

}  // namespace kv::ec
