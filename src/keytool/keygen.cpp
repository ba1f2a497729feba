// Probable primes (sieve over the small primes, then Miller-Rabin) and the
// RSA and DSA generators.
#include "keytool/keygen.h"

#include <array>
#include <utility>
#include <vector>

#include "common/wipe.h"
#include "crypto/random_pool.h"

namespace kv {

namespace {

constexpr size_t small_prime_count = 6541;  // odd primes below 65536

const std::array<uint16_t, small_prime_count>& small_primes() {
    static const auto table = [] {
        std::array<uint16_t, small_prime_count> t{};
        std::vector<bool> composite(65536, false);
        size_t n = 0;
        for (uint32_t i = 3; i < 65536; i += 2) {
            if (composite[i]) continue;
            t[n++] = uint16_t(i);
            // Striking starts at i * i because smaller multiples already fell to smaller primes.
            // The largest prime here, 65521, squares to 4293001441, which still fits in 32 bits,
            // so j cannot wrap round to a low index.
            for (uint32_t j = i * i; j < 65536; j += 2 * i) composite[j] = true;
        }
        return t;
    }();
    return table;
}

// Random bits from pool bytes, least significant bit first; leftover bits
// carry over to the next number drawn.
struct bit_supply {
    ::entropy_pool* pool;
    uint8_t byte = 0;
    int left = 0;
    int next() {
        if (!left) { byte = pool_byte(pool); left = 8; }
        int b = byte & 1;
        byte >>= 1;
        left--;
        return b;
    }
    ~bit_supply() { smemclr(&byte, sizeof byte); }
};

// A number from a bit rule: bit i is rule(i) for i in 0..bits-1.
template <class Rule>
bn_ptr number_from_bits(int bits, Rule rule) {
    // Big-endian bytes, rounded up, so bit 0 sits in the last one. With 12 bits there are two
    // bytes, and bit 9 becomes mask 2 in be[0].
    secret_bytes be((size_t(bits) + 7) / 8, 0);
    for (int i = 0; i < bits; i++)
        if (rule(i)) be[be.size() - 1 - size_t(i) / 8] |= uint8_t(1u << (i % 8));
    return bn_ptr(bn_from_bytes(be.data(), be.size()));
}

// Large random composites slip through a round far less often, so fewer rounds do. The rows fall
// in size and the first match wins: 1024 bits take the 850 row and 3 rounds, 160 bits take 18.
int miller_rabin_rounds(int bits) {
    static const std::pair<int, int> table[] = {
        {1300, 2}, {850, 3}, {650, 4}, {550, 5}, {450, 6}, {400, 7},
        {350, 8},  {300, 9}, {250, 12}, {200, 15}, {150, 18},
    };
    for (auto [min_bits, rounds] : table)
        if (bits >= min_bits) return rounds;
    return 27;
}

// The first acceptable even offset, or -1 when none up to 65536 is.
long sieve_offset(const_bignum t, const_bignum factor, uint32_t modulus, uint32_t residue) {
    const auto& primes = small_primes();
    constexpr size_t n = small_prime_count + 1;
    // The residues give the prime away (by the Chinese remainder theorem):
    // wiped when freed.
    using wiped = std::vector<uint32_t, wiping_allocator<uint32_t>>;
    wiped div(n), rem(n), mul(n);
    // Bignum division happens once per prime here; each offset is then tested with 32-bit
    // arithmetic alone. If t mod 3 is 1 and there is no factor, delta 2 gives (2 + 1) % 3 == 0 and
    // is refused, while delta 4 leaves 2 and passes.
    for (size_t i = 0; i < small_prime_count; i++) {
        div[i] = primes[i];
        rem[i] = bn_mod_uint16(t, primes[i]);
        mul[i] = factor ? bn_mod_uint16(factor, primes[i]) : 1;
    }
    div[small_prime_count] = modulus;
    // The extra slot refuses candidates equal to residue modulo modulus. For 37 and 1 with t mod
    // 37 == 36 it holds 36 + 37 - 1 = 72, so delta 2 sums to 74, a multiple of 37: that candidate
    // is 1 modulo 37.
    rem[small_prime_count] = bn_mod_uint16(t, uint16_t(modulus)) + modulus - residue;
    mul[small_prime_count] = factor ? bn_mod_uint16(factor, uint16_t(modulus)) : 1;
    // With delta at most 65536 the sum for the largest prime cannot overflow: 65536 * 65520 +
    // 65520 is still below 2^32.
    for (uint32_t delta = 0; delta <= 65536; delta += 2) {
        size_t i = 0;
        while (i < n && (delta * mul[i] + rem[i]) % div[i] != 0) i++;
        if (i == n) return long(delta);
    }
    return -1;
}

// One Miller-Rabin round with witness w; p - 1 = q * 2^k.
bool mr_round(const_bignum w, const_bignum p, const_bignum pm1, const_bignum q, size_t k) {
    bn_ptr x(modpow(w, q, p));
    if (!x) return false;
    // For a prime p, w^q is 1 or p - 1, or squaring it up to k - 1 times reaches p - 1. With p =
    // 13, q = 3, k = 2 and w = 2, x is 8, and its square 64 is 12 modulo 13, so the round passes.
    if (bn_compare(x.get(), bn_one) == 0 || bn_compare(x.get(), pm1) == 0) return true;
    for (size_t i = 1; i < k; i++) {
        x.reset(bn_mod_mul(x.get(), x.get(), p));
        if (!x) return false;
        if (bn_compare(x.get(), pm1) == 0) return true;
    }
    return false;
}

}  // namespace

bignum primegen(int bits, uint32_t modulus, uint32_t residue, const_bignum factor, int phase,
                progress_fn progress, void* ctx, ::entropy_pool* pool, bool top_two) {
    bit_supply supply{pool};
    int counter = 0;
    const int rounds = miller_rabin_rounds(bits);
    for (;;) {
        progress(ctx, progress_progress, phase, ++counter);
        bn_ptr t = number_from_bits(bits, [&](int i) {
            if (i == bits - 1 || (top_two && i == bits - 2)) return 1;
            // Keeps candidates odd, since sieve_offset gives even offsets only. With a factor t
            // must be even, as it is multiplied and 1 added: t = 6 and factor 11 give 67, and
            // delta 2 gives 67 + 22 = 89, both 1 modulo 11.
            if (i == 0) return factor ? 0 : 1;
            return supply.next();
        });
        if (!t) return nullptr;
        if (factor) {
            t.reset(bn_mul(t.get(), factor));
            if (!t) return nullptr;
            bn_ptr t1(bn_add_uint32(t.get(), 1));
            t = std::move(t1);
            if (!t) return nullptr;
        }
        long delta = sieve_offset(t.get(), factor, modulus, residue);
        if (delta < 0) continue;
        bn_ptr d(bn_from_uint32(uint32_t(delta)));
        bn_ptr p(factor ? bn_mul_add(d.get(), factor, t.get()) : bn_add(t.get(), d.get()));
        if (!p) return nullptr;
        // A delta that carried past the top bit: start again. The sieve passes
        // no prime below 65536, so sizes up to 16 bits keep what it gives.
        if (top_two && bits > 16 && bn_bit_count(p.get()) != size_t(bits)) continue;
        bn_ptr pm1(bn_sub(p.get(), bn_one));
        if (!pm1) return nullptr;
        size_t k = 0;
        while (!bn_get_bit(pm1.get(), k)) k++;
        bn_ptr q(bn_shift_right(pm1.get(), k));
        if (!q) return nullptr;
        bool prime = true;
        for (int r = 0; r < rounds && prime; r++) {
            bn_ptr w;
            do {
                w = number_from_bits(bits, [&](int) { return supply.next(); });
                if (!w) return nullptr;
            } while (bn_is_zero(w.get()) || bn_compare(w.get(), p.get()) >= 0);
            progress(ctx, progress_progress, phase, ++counter);
            prime = mr_round(w.get(), p.get(), pm1.get(), q.get(), k);
        }
        if (prime) return p.release();
    }
}

int rsa_generate(rsa_key* key, int bits, progress_fn progress, void* ctx, ::entropy_pool* pool) {
    const int pbits = bits / 2, qbits = bits - bits / 2;
    progress(ctx, progress_phase_size, 1, 0x10000);
    progress(ctx, progress_exponential, 1, -1923012 / (pbits ? pbits : 1));
    progress(ctx, progress_phase_size, 2, 0x10000);
    progress(ctx, progress_exponential, 2, -1923012 / (qbits ? qbits : 1));
    progress(ctx, progress_phase_size, 3, 0x4000);
    progress(ctx, progress_linear, 3, 5);
    progress(ctx, progress_ready, 0, 0);

    // 37 is prime and both primegen calls refuse primes that are 1 modulo 37, so e shares no
    // factor with (p - 1)(q - 1) and the inverse d exists.
    bn_ptr e(bn_from_uint32(37));
    // Both primes start with 11, so n = p * q has exactly `bits` bits.
    bn_ptr p(primegen(pbits, 37, 1, nullptr, 1, progress, ctx, pool, true));
    bn_ptr q(primegen(qbits, 37, 1, nullptr, 2, progress, ctx, pool, true));
    if (!e || !p || !q) return 0;
    // Must come before iqmp, which is the inverse of q modulo the larger prime p.
    if (bn_compare(p.get(), q.get()) < 0) std::swap(p, q);

    progress(ctx, progress_progress, 3, 1);
    bn_ptr n(bn_mul(p.get(), q.get()));
    progress(ctx, progress_progress, 3, 2);
    bn_ptr pm1(bn_sub(p.get(), bn_one)), qm1(bn_sub(q.get(), bn_one));
    if (!n || !pm1 || !qm1) return 0;
    bn_ptr phi(bn_mul(pm1.get(), qm1.get()));
    progress(ctx, progress_progress, 3, 3);
    if (!phi) return 0;
    bn_ptr d(bn_mod_inverse(e.get(), phi.get()));
    progress(ctx, progress_progress, 3, 4);
    bn_ptr iqmp(bn_mod_inverse(q.get(), p.get()));
    progress(ctx, progress_progress, 3, 5);
    if (!d || !iqmp) return 0;

    // The caller's key stays untouched until every number exists; from here on it owns them.
    rsa_free_key(key);
    key->bits = int32_t(bn_bit_count(n.get()));
    key->bytes = (key->bits + 7) / 8;
    key->modulus = n.release();
    key->exponent = e.release();
    key->private_exponent = d.release();
    key->p = p.release();
    key->q = q.release();
    key->iqmp = iqmp.release();
    return 1;
}

int dsa_generate(dss_key* key, int bits, progress_fn progress, void* ctx, ::entropy_pool* pool) {
    progress(ctx, progress_phase_size, 1, 10240);
    progress(ctx, progress_exponential, 1, -12018);
    progress(ctx, progress_phase_size, 2, bits * 64);
    progress(ctx, progress_exponential, 2, -1923012 / (bits ? bits : 1));
    progress(ctx, progress_phase_size, 3, 8192);
    progress(ctx, progress_exponential, 3, -32768);
    progress(ctx, progress_phase_size, 4, 8192);
    progress(ctx, progress_exponential, 4, -49152);
    progress(ctx, progress_ready, 0, 0);

    // A number modulo 2 is never 2, so this pair places no extra demand on the prime.
    bn_ptr q(primegen(160, 2, 2, nullptr, 1, progress, ctx, pool));
    if (!q) return 0;
    bn_ptr p(primegen(bits - 160, 2, 2, q.get(), 2, progress, ctx, pool));
    if (!p) return 0;
    // p is 1 modulo q, so the division drops exactly that 1 and gives (p - 1) / q; with p = 89 and
    // q = 11 it is 8.
    bn_ptr power(bn_div(p.get(), q.get()));
    if (!power) return 0;

    bn_ptr g;
    for (uint32_t h = 1;; h++) {
        progress(ctx, progress_progress, 3, int(h));
        bn_ptr hb(bn_from_uint32(h));
        if (!hb) return 0;
        g.reset(modpow(hb.get(), power.get(), p.get()));
        if (!g) return 0;
        // h = 1 gives 1 and is passed over. A g above 1 has order q, because g^q = h^(p - 1) = 1
        // modulo p and q is prime.
        if (bn_compare(g.get(), bn_one) > 0) break;
    }

    bn_ptr qm1(bn_sub(q.get(), bn_one));
    if (!qm1) return 0;
    bn_ptr x;
    for (int attempt = 1;; attempt++) {
        progress(ctx, progress_progress, 4, attempt);
        // 160 bits use up exactly 20 bytes: nothing carries to the next try.
        bit_supply bits160{pool};
        x = number_from_bits(160, [&](int) { return bits160.next(); });
        if (!x) return 0;
        // An x outside 2..q - 2 is drawn afresh rather than reduced, which keeps the accepted
        // values equally likely.
        if (bn_compare(x.get(), bn_one) > 0 && bn_compare(x.get(), qm1.get()) < 0) break;
    }
    bn_ptr y(modpow(g.get(), x.get(), p.get()));
    if (!y) return 0;

    dss_free_key(key);
    key->p = p.release();
    key->q = q.release();
    key->g = g.release();
    key->y = y.release();
    key->x = x.release();
    return 1;
}

}  // namespace kv
