// Scratch arithmetic on 32-bit limbs for the big-integer operations.
#include "crypto/bignum_limbs.h"

#include <bit>

#include "common/alloc.h"

namespace kv::limbs {

// Packs two 16-bit digits into each limb, low one first: {1, 2, 3} becomes 0x00020001, 0x00000003.
// The trim makes zero the empty vector, which the emptiness tests in the callers depend on.
vec from_bn(const_bignum a) {
    size_t n = a[0];
    vec v((n + 1) / 2, 0);
    for (size_t i = 0; i < n; i++) v[i / 2] |= uint32_t(a[i + 1]) << (16 * (i % 2));
    trim(v);
    return v;
}

// Skips leading zero digits one 16-bit half at a time, so v need not be trimmed. An empty v
// becomes one zero digit, and a value above bn_max_digits gives nullptr just as a failed
// allocation does.
bignum to_bn(const vec& v) {
    size_t n = v.size() * 2;
    while (n > 1 && ((v[(n - 1) / 2] >> (16 * ((n - 1) % 2))) & 0xFFFF) == 0) n--;
    if (n == 0) n = 1;
    if (n > bn_max_digits) return nullptr;
    bignum r = bn_new(n);
    if (!r) return nullptr;
    for (size_t i = 0; i < n && i / 2 < v.size(); i++) r[i + 1] = uint16_t(v[i / 2] >> (16 * (i % 2)));
    return r;
}

void trim(vec& v) {
    while (!v.empty() && v.back() == 0) v.pop_back();
}

// Both must be trimmed, because a longer vector counts as larger without a look at its limbs.
int compare(const vec& a, const vec& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (size_t i = a.size(); i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// Needs a trimmed vector, as only the top limb is searched for its highest set bit.
size_t bit_count(const vec& a) {
    if (a.empty()) return 0;
    return 32 * (a.size() - 1) + (32 - size_t(std::countl_zero(a.back())));
}

vec mul(const vec& a, const vec& b) {
    if (a.empty() || b.empty()) return {};
    vec r(a.size() + b.size(), 0);
    for (size_t i = 0; i < a.size(); i++) {
        uint64_t carry = 0, ai = a[i];
        for (size_t j = 0; j < b.size(); j++) {
            // Cannot overflow: (2^32 - 1)^2 + 2 * (2^32 - 1) is exactly 2^64 - 1.
            uint64_t t = ai * b[j] + r[i + j] + carry;
            r[i + j] = uint32_t(t);
            carry = t >> 32;
        }
        r[i + b.size()] = uint32_t(carry);
    }
    trim(r);
    return r;
}

void sub_in_place(vec& a, const vec& b) {
    uint64_t borrow = 0;
    for (size_t i = 0; i < a.size(); i++) {
        uint64_t t = uint64_t(a[i]) - (i < b.size() ? b[i] : 0) - borrow;
        a[i] = uint32_t(t);
        // A limb that went below zero wraps in 64 bits, which sets bit 32. For 2^32 - 1 the low
        // limb becomes 0xFFFFFFFF and the borrow clears the top limb, which trim then removes.
        borrow = (t >> 32) & 1;
    }
    trim(a);
}

void add_in_place(vec& a, const vec& b) {
    if (a.size() < b.size()) a.resize(b.size(), 0);
    uint64_t carry = 0;
    for (size_t i = 0; i < a.size(); i++) {
        uint64_t t = uint64_t(a[i]) + (i < b.size() ? b[i] : 0) + carry;
        a[i] = uint32_t(t);
        carry = t >> 32;
    }
    if (carry) a.push_back(uint32_t(carry));
}

vec shift_left(const vec& a, size_t bits) {
    size_t limbs = bits / 32, s = bits % 32;
    vec r(a.size() + limbs + 1, 0);
    for (size_t i = 0; i < a.size(); i++) {
        r[i + limbs] |= a[i] << s;
        // Skipped for whole-limb shifts, where a shift by 32 would be undefined. The extra limb in
        // r takes the bits pushed out of the top one.
        if (s) r[i + limbs + 1] |= a[i] >> (32 - s);
    }
    trim(r);
    return r;
}

namespace {

void short_divmod(const vec& a, uint32_t d, vec* q, vec& r) {
    uint64_t rem = 0;
    if (q) q->assign(a.size(), 0);
    for (size_t i = a.size(); i-- > 0;) {
        // rem is below d, so cur / d fits one limb.
        uint64_t cur = (rem << 32) | a[i];
        if (q) (*q)[i] = uint32_t(cur / d);
        rem = cur % d;
    }
    if (q) trim(*q);
    r.assign(1, uint32_t(rem));
    trim(r);
}

}  // namespace

void divmod(const vec& a_in, const vec& m_in, vec* q, vec& r) {
    // Working on copies lets q or r be the same vector as an input.
    vec a = a_in, m = m_in;
    trim(a);
    trim(m);
    if (m.empty()) {  // no divisor: callers refuse it before getting here
        if (q) q->clear();
        r.clear();
        return;
    }
    if (compare(a, m) < 0) {
        if (q) q->clear();
        r = a;
        return;
    }
    // The estimate below reads d[n - 2], so a one-limb divisor has to take the short path.
    if (m.size() == 1) return short_divmod(a, m[0], q, r);

    // Normalise so the divisor's top bit is set, then Algorithm D.
    const int s = std::countl_zero(m.back());
    const size_t n = m.size();
    vec d(n, 0), u(a.size() + 1, 0);
    for (size_t i = n; i-- > 0;)
        d[i] = (m[i] << s) | (s && i ? m[i - 1] >> (32 - s) : 0);
    u[a.size()] = s ? a.back() >> (32 - s) : 0;
    for (size_t i = a.size(); i-- > 0;)
        u[i] = (a[i] << s) | (s && i ? a[i - 1] >> (32 - s) : 0);

    const size_t qn = a.size() - n + 1;
    if (q) q->assign(qn, 0);
    const uint64_t b = uint64_t(1) << 32;
    for (size_t j = qn; j-- > 0;) {
        // Estimates a quotient limb from the top two limbs of the remainder. With the divisor's
        // top bit set the estimate is close, and the test against the next limb leaves it at most
        // one too large.
        uint64_t num = (uint64_t(u[j + n]) << 32) | u[j + n - 1];
        uint64_t qhat = num / d[n - 1], rhat = num % d[n - 1];
        while (qhat >= b || qhat * d[n - 2] > ((rhat << 32) | u[j + n - 2])) {
            qhat--;
            rhat += d[n - 1];
            // Once rhat reaches 2^32 the test can no longer hold, and rhat << 32 would overflow.
            if (rhat >= b) break;
        }
        int64_t borrow = 0;
        uint64_t carry = 0;
        // Subtracts qhat * d from the current window of u; carry holds the product's high half and
        // borrow the subtraction's, so each step fits 64 bits.
        for (size_t i = 0; i < n; i++) {
            uint64_t p = qhat * d[i] + carry;
            carry = p >> 32;
            int64_t t = int64_t(u[i + j]) - borrow - int64_t(p & 0xFFFFFFFFu);
            u[i + j] = uint32_t(t);
            borrow = t < 0 ? 1 : 0;
        }
        int64_t t = int64_t(u[j + n]) - borrow - int64_t(carry);
        u[j + n] = uint32_t(t);
        if (t < 0) {  // one too many: add the divisor back
            qhat--;
            uint64_t c = 0;
            for (size_t i = 0; i < n; i++) {
                uint64_t sum = uint64_t(u[i + j]) + d[i] + c;
                u[i + j] = uint32_t(sum);
                c = sum >> 32;
            }
            // The carry out of this addition cancels the earlier borrow, and the wrap-around is
            // intended.
            u[j + n] = uint32_t(u[j + n] + c);
        }
        if (q) (*q)[j] = uint32_t(qhat);
    }
    if (q) trim(*q);
    r.assign(n, 0);
    // What is left in the low n limbs of u is the remainder shifted left by s, so it is shifted
    // back.
    for (size_t i = 0; i < n; i++)
        r[i] = (u[i] >> s) | (s ? uint32_t(uint64_t(u[i + 1]) << (32 - s)) : 0);
    trim(r);
}

}  // namespace kv::limbs
