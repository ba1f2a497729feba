// Modular exponentiation. Odd moduli (every RSA, DSA and DH modulus) use
// Montgomery multiplication on 32-bit limbs with a fixed window; even ones
// fall back to square-and-multiply with long division.
//
// The exponent is a secret (an RSA or DSA private value, a DH private
// exponent): on the Montgomery path its bits choose no branch and no memory
// address. Every window multiplies, the table entry is read by scanning the
// whole table under a mask, and the final subtraction of each product is done
// always and kept by mask. Only the exponent's bit length shows.
#include <cstring>

#include "crypto/bignum.h"
#include "crypto/bignum_limbs.h"
#include "common/wipe.h"
#include "crypto/ct.h"

namespace kv {

namespace {

using limbs::vec;

struct montgomery {
    const vec& m;
    size_t n;
    uint32_t minv;  // -m^-1 mod 2^32
    vec t;          // n + 2 limbs of product scratch

    explicit montgomery(const vec& mod) : m(mod), n(mod.size()), t(mod.size() + 2) {
        uint32_t inv = 1;  // Newton: each step doubles the correct low bits
        for (int i = 0; i < 5; i++) inv *= 2 - m[0] * inv;
        minv = uint32_t(0) - inv;
    }

    // out = a * b / R mod m; a, b, out hold n limbs each (out may alias).
    void mul(const uint32_t* a, const uint32_t* b, uint32_t* out) {
        uint32_t* tp = t.data();
        std::memset(tp, 0, (n + 2) * sizeof(uint32_t));
        for (size_t i = 0; i < n; i++) {
            uint64_t c = 0, bi = b[i];
            for (size_t j = 0; j < n; j++) {
                uint64_t s = uint64_t(a[j]) * bi + tp[j] + c;
                tp[j] = uint32_t(s);
                c = s >> 32;
            }
            uint64_t s = uint64_t(tp[n]) + c;
            tp[n] = uint32_t(s);
            tp[n + 1] = uint32_t(s >> 32);

            uint64_t q = uint32_t(tp[0] * minv);
            c = (uint64_t(m[0]) * q + tp[0]) >> 32;
            for (size_t j = 1; j < n; j++) {
                uint64_t s2 = uint64_t(m[j]) * q + tp[j] + c;
                tp[j - 1] = uint32_t(s2);
                c = s2 >> 32;
            }
            s = uint64_t(tp[n]) + c;
            tp[n - 1] = uint32_t(s);
            tp[n] = tp[n + 1] + uint32_t(s >> 32);
        }
        // The result is below 2m: subtract m, and keep the difference
        // unless it borrowed past the top limb.
        uint64_t borrow = 0;
        for (size_t j = 0; j < n; j++) {
            uint64_t d = uint64_t(tp[j]) - m[j] - borrow;
            out_scratch(j) = uint32_t(d);
            borrow = (d >> 32) & 1;
        }
        uint32_t keep_diff = uint32_t(0) - uint32_t(((uint64_t(tp[n]) - borrow) >> 32 & 1) ^ 1);
        for (size_t j = 0; j < n; j++) out[j] = (out_scratch(j) & keep_diff) | (tp[j] & ~keep_diff);
    }

    uint32_t& out_scratch(size_t j) { return d[j]; }
    vec d = vec(n);  // the difference of the final subtraction

    // a * R mod m, padded to n limbs.
    vec to_mont(const vec& a) const {
        vec r;
        limbs::divmod(limbs::shift_left(a, 32 * n), m, nullptr, r);
        r.resize(n, 0);
        return r;
    }
};

// out = table[index] (n limbs), reading every entry so that the index
// chooses no address.
void select_entry(const vec& table, size_t n, size_t entries, size_t index, uint32_t* out) {
    std::memset(out, 0, n * sizeof(uint32_t));
    for (size_t i = 0; i < entries; i++) {
        size_t diff = i ^ index;
        // all ones when diff == 0
        uint32_t mask = uint32_t(0) - uint32_t(((diff | (0 - diff)) >> (sizeof(size_t) * 8 - 1)) ^ 1);
        const uint32_t* e = &table[i * n];
        for (size_t j = 0; j < n; j++) out[j] |= e[j] & mask;
    }
}

size_t window_bits(size_t exp_bits) {
    if (exp_bits > 768) return 6;
    if (exp_bits > 240) return 5;
    if (exp_bits > 80) return 4;
    if (exp_bits > 24) return 3;
    return 1;
}

bignum modpow_montgomery(const vec& base, const_bignum exp, const vec& m) {
    montgomery mont(m);
    const size_t n = m.size(), ebits = bn_bit_count(exp), w = window_bits(ebits);
    const size_t entries = size_t(1) << w;

    // table[i] = base^i in Montgomery form.
    vec table(entries * n, 0);
    vec one{1};
    vec r1 = mont.to_mont(one);
    std::memcpy(&table[0], r1.data(), n * sizeof(uint32_t));
    vec bm = mont.to_mont(base);
    std::memcpy(&table[n], bm.data(), n * sizeof(uint32_t));
    for (size_t i = 2; i < entries; i++) mont.mul(&table[(i - 1) * n], &table[n], &table[i * n]);

    vec acc = r1, entry(n);
    size_t top = (ebits + w - 1) / w * w;  // bits, rounded up to whole windows
    for (size_t pos = top; pos > 0; pos -= w) {
        size_t chunk = 0;
        for (size_t b = 0; b < w; b++) chunk = (chunk << 1) | size_t(bn_get_bit(exp, pos - 1 - b));
        if (pos != top)
            for (size_t b = 0; b < w; b++) mont.mul(acc.data(), acc.data(), acc.data());
        select_entry(table, n, entries, chunk, entry.data());
        mont.mul(acc.data(), entry.data(), acc.data());
    }
    smemclr(entry.data(), n * sizeof(uint32_t));
    smemclr(table.data(), table.size() * sizeof(uint32_t));
    // Leave Montgomery form: multiply by plain 1.
    vec plain1(n, 0);
    plain1[0] = 1;
    mont.mul(acc.data(), plain1.data(), acc.data());
    // The result leaves as a trimmed number: its length shows, as it does in
    // the SSH encoding (an mpint) that every caller gives it.
    ct_public(acc.data(), n * sizeof(uint32_t));
    limbs::trim(acc);
    return limbs::to_bn(acc);
}

bignum modpow_plain(const vec& base, const_bignum exp, const vec& m) {
    vec acc{1}, r;
    limbs::divmod(acc, m, nullptr, acc);
    for (size_t i = bn_bit_count(exp); i-- > 0;) {
        limbs::divmod(limbs::mul(acc, acc), m, nullptr, r);
        acc.swap(r);
        if (bn_get_bit(exp, i)) {
            limbs::divmod(limbs::mul(acc, base), m, nullptr, r);
            acc.swap(r);
        }
    }
    return limbs::to_bn(acc);
}

}  // namespace

bignum modpow(const_bignum base, const_bignum exp, const_bignum mod) {
    vec m = limbs::from_bn(mod);
    if (m.empty()) return nullptr;  // no modulus: refuse rather than divide by zero
    vec b;
    limbs::divmod(limbs::from_bn(base), m, nullptr, b);
    if (m.size() == 1 && m[0] == 1) return bn_new(1);
    if (m[0] & 1) return modpow_montgomery(b, exp, m);
    return modpow_plain(b, exp, m);
}

}  // namespace kv
