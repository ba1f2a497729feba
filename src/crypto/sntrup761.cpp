// sntrup761 after the NTRU Prime round-3 description: the ring
// Z[x]/(x^p - x - 1) mod 3 and mod q, inversion by divsteps, the mixed-radix
// encodings, and SHA-512 prefix hashes with their domain bytes.
#include "crypto/sntrup761.h"

#include <cstring>
#include <vector>

#include "common/wipe.h"
#include "crypto/hash.h"

namespace kv {

namespace {

// p is the number of coefficients, q the large modulus, and w the number of non-zero coefficients
// in a short vector.
constexpr int p = 761, q = 4591, w = 286;
// Coefficients mod q are kept centred, from -2295 to 2295.
constexpr int q12 = (q - 1) / 2;
constexpr size_t small_bytes = (p + 3) / 4;  // 191
constexpr size_t rq_bytes = sntrup761_public_key_len;
// Has to equal the number of bytes encode emits for p digits below 1531, because rounded_encode
// copies exactly this many.
constexpr size_t rounded_bytes = 1007;
constexpr size_t hash_bytes = 32;

using small = int8_t;  // -1, 0, 1
using fq = int16_t;    // -q12 .. q12

// x mod m in [0, m) for m < 2^14, without division (its timing can depend
// on the operands): floor(y / m) as a 128-bit product with ceil(2^64 / m).
inline int32_t ct_mod(int32_t x, uint32_t m) {
    // Adding m * 2^31 makes any int32 non-negative without changing its residue. For x = -1, m =
    // 3: y = 6442450943, quot = 2147483647, and the result is 2.
    uint64_t y = uint64_t(int64_t(x) + (int64_t(m) << 31));
    uint64_t minv = ~uint64_t(0) / m + 1;
    // y stays below 2^46, so rounding the reciprocal up adds less than 2^-18 to y / m. That is
    // less than 1 / m, so the floor is exact and no correction step follows.
    uint64_t quot = uint64_t((unsigned __int128)y * minv >> 64);
    return int32_t(y - quot * m);
}

// Centred residue: 2 becomes -1.
inline small f3_freeze(int32_t x) { return small(ct_mod(x + 1, 3) - 1); }
// Centred residue: 2296 becomes -2295. x + q12 must fit in an int32.
inline fq fq_freeze(int32_t x) { return fq(ct_mod(x + q12, q) - q12); }

// -1 when x != 0, else 0; -1 when x < 0, else 0.
inline int nonzero_mask(int32_t x) { return -int((uint32_t(x) | (0u - uint32_t(x))) >> 31); }
inline int negative_mask(int32_t x) { return -int(uint32_t(x) >> 31); }

// 1/x in Z/q as x^(q-2), for a public-independent routine count.
fq fq_recip(fq x) {
    // r starts at x^1 and q - 3 multiplications bring it to x^(q-2). The count does not depend on
    // x, and zero gives zero.
    int32_t r = x;
    for (int i = 1; i < q - 2; i++) r = fq_freeze(r * int32_t(x));
    return fq(r);
}

// Products reduced modulo x^p - x - 1 (x^p = x + 1).
template <typename A, typename B, typename F>
void ring_mult(A* out, const A* a, const B* b, F freeze) {
    // Sums are reduced only at the end. With b small, a product coefficient is at most 761 * 2295,
    // and folding at most triples it, well within int32.
    std::vector<int32_t> ab(2 * p - 1, 0);
    for (int i = 0; i < p; i++)
        for (int j = 0; j < p; j++) ab[i + j] += int32_t(a[i]) * int32_t(b[j]);
    // Folds x^i into x^(i-p) and x^(i-p+1): x^761 becomes 1 + x. Both targets are below p, so one
    // pass is enough.
    for (int i = 2 * p - 2; i >= p; i--) {
        ab[i - p] += ab[i];
        ab[i - p + 1] += ab[i];
    }
    for (int i = 0; i < p; i++) out[i] = A(freeze(ab[i]));
    smemclr(ab.data(), ab.size() * sizeof(int32_t));
}

void r3_mult(small* out, const small* a, const small* b) { ring_mult(out, a, b, f3_freeze); }
void rq_mult_small(fq* out, const fq* a, const small* b) { ring_mult(out, a, b, fq_freeze); }

// 1/in in R/3: 0 when it exists, -1 when in is not invertible. The same
// 2p - 1 divsteps for every input.
int r3_recip(small* out, const small* in) {
    // f and g hold the modulus and the input with coefficients reversed, so f[0] is the
    // coefficient of x^p. v and r track the multiples of the input that go with f and g.
    small f[p + 1], g[p + 1], v[p + 1], r[p + 1];
    std::memset(v, 0, sizeof v);
    std::memset(r, 0, sizeof r);
    r[0] = 1;
    std::memset(f, 0, sizeof f);
    f[0] = 1;
    f[p - 1] = f[p] = -1;
    for (int i = 0; i < p; i++) g[p - 1 - i] = in[i];
    g[p] = 0;
    int delta = 1;
    for (int loop = 0; loop < 2 * p - 1; loop++) {
        for (int i = p; i > 0; i--) v[i] = v[i - 1];
        v[0] = 0;
        // f[0] is 1 or -1, so adding sign * f to g cancels g[0]. The product is symmetric in f and
        // g, so it stays right after the swap below.
        int sign = -g[0] * f[0];
        // Swap when delta > 0 and g[0] != 0. It is done by masks over full arrays, so neither
        // branches nor addresses reveal it.
        int swap = negative_mask(-delta) & nonzero_mask(g[0]);
        // Negates delta under the mask: 3 becomes -3, and then -2 after the increment.
        delta ^= swap & (delta ^ -delta);
        delta += 1;
        for (int i = 0; i < p + 1; i++) {
            int t = swap & (f[i] ^ g[i]);
            f[i] = small(f[i] ^ t);
            g[i] = small(g[i] ^ t);
            t = swap & (v[i] ^ r[i]);
            v[i] = small(v[i] ^ t);
            r[i] = small(r[i] ^ t);
        }
        for (int i = 0; i < p + 1; i++) g[i] = f3_freeze(g[i] + sign * f[i]);
        for (int i = 0; i < p + 1; i++) r[i] = f3_freeze(r[i] + sign * v[i]);
        // g[0] is now zero, so shifting down divides g by x exactly.
        for (int i = 0; i < p; i++) g[i] = g[i + 1];
        g[p] = 0;
    }
    // f[0] is its own inverse mod 3, so multiplying by it normalises the result; the index
    // reversal undoes the reversed storage.
    int sign = f[0];
    for (int i = 0; i < p; i++) out[i] = small(sign * v[p - 1 - i]);
    // delta ends at 0 exactly when the inverse exists. out is written either way, so callers must
    // look at the result before using it.
    int result = nonzero_mask(delta);
    for (auto* a : {f, g, v, r}) smemclr(a, p + 1);
    return result;
}

// 1/(3 in) in R/q, for a small in: 0 when it exists, -1 otherwise.
int rq_recip3(fq* out, const small* in) {
    std::vector<fq> f(p + 1, 0), g(p + 1, 0), v(p + 1, 0), r(p + 1, 0);
    // Starting r at 1/3 instead of 1 carries the factor through to the output, giving 1/(3 in).
    r[0] = fq_recip(3);
    f[0] = 1;
    f[p - 1] = f[p] = -1;
    for (int i = 0; i < p; i++) g[p - 1 - i] = in[i];
    int delta = 1;
    for (int loop = 0; loop < 2 * p - 1; loop++) {
        for (int i = p; i > 0; i--) v[i] = v[i - 1];
        v[0] = 0;
        int swap = negative_mask(-delta) & nonzero_mask(g[0]);
        delta ^= swap & (delta ^ -delta);
        delta += 1;
        for (int i = 0; i < p + 1; i++) {
            int t = swap & (f[i] ^ g[i]);
            f[i] = fq(f[i] ^ t);
            g[i] = fq(g[i] ^ t);
            t = swap & (v[i] ^ r[i]);
            v[i] = fq(v[i] ^ t);
            r[i] = fq(r[i] ^ t);
        }
        // Both leading coefficients are saved first, as the loop overwrites g[0] at i = 0 and
        // still needs it for the rest.
        int32_t f0 = f[0], g0 = g[0];
        // Cross-multiplying cancels g[0] without a modular inverse in every step. The scale
        // factors this leaves behind are removed once at the end through f[0].
        for (int i = 0; i < p + 1; i++) g[i] = fq_freeze(f0 * g[i] - g0 * f[i]);
        for (int i = 0; i < p + 1; i++) r[i] = fq_freeze(f0 * r[i] - g0 * v[i]);
        for (int i = 0; i < p; i++) g[i] = g[i + 1];
        g[p] = 0;
    }
    fq scale = fq_recip(f[0]);
    for (int i = 0; i < p; i++) out[i] = fq_freeze(int32_t(scale) * v[p - 1 - i]);
    int result = nonzero_mask(delta);
    for (auto* a : {&f, &g, &v, &r}) smemclr(a->data(), a->size() * sizeof(fq));
    return result;
}

// Constant-time sort of 32-bit words (a sorting network), for short vectors.
void sort_u32(uint32_t* x, int n) {
    auto minmax = [](uint32_t& a, uint32_t& b) {
        // Bit 63 of d is set only when b < a; the mask then swaps the two, leaving the smaller in
        // a.
        uint64_t d = uint64_t(b) - uint64_t(a);  // borrows when b < a
        uint32_t mask = uint32_t(0) - uint32_t(d >> 63);
        uint32_t t = (a ^ b) & mask;
        a ^= t;
        b ^= t;
    };
    if (n < 2) return;
    // top ends as the largest power of two below n: 512 for n = 761.
    int top = 1;
    while (top < n - top) top += top;
    for (int pp = top; pp > 0; pp >>= 1) {
        for (int i = 0; i < n - pp; i++)
            if (!(i & pp)) minmax(x[i], x[i + pp]);
        // i runs on across the qq passes rather than restarting. Which positions are compared
        // depends on n alone, never on the values.
        int i = 0;
        for (int qq = top; qq > pp; qq >>= 1) {
            for (; i < n - qq; i++) {
                if (!(i & pp)) {
                    uint32_t a = x[i + pp];
                    for (int rr = qq; rr > pp; rr >>= 1) minmax(a, x[i + rr]);
                    x[i + pp] = a;
                }
            }
        }
    }
}

uint32_t random_u32(sntrup761_random_fn random, void* ctx) {
    uint8_t b[4];
    random(ctx, b, 4);
    uint32_t v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    smemclr(b, sizeof b);
    return v;
}

// w non-zero coefficients at random places, by sorting tagged random words.
void short_random(small* out, sntrup761_random_fn random, void* ctx) {
    uint32_t l[p];
    // The upper 30 bits decide the order and the low two bits are a tag. The first w words get tag
    // 0 or 2, the others tag 1, so after sorting the tags sit at random places.
    for (int i = 0; i < p; i++) l[i] = random_u32(random, ctx);
    for (int i = 0; i < w; i++) l[i] &= ~uint32_t(1);
    for (int i = w; i < p; i++) l[i] = (l[i] & ~uint32_t(3)) | 1;
    sort_u32(l, p);
    // Tags 0, 1, 2 become -1, 0, 1; exactly w of them are non-zero.
    for (int i = 0; i < p; i++) out[i] = small((l[i] & 3) - 1);
    smemclr(l, sizeof l);
}

void small_random(small* out, sntrup761_random_fn random, void* ctx) {
    // Scales 30 random bits to 0, 1 or 2 without a division. The largest product, 3 * (2^30 - 1),
    // still fits in 32 bits.
    for (int i = 0; i < p; i++) out[i] = small((((random_u32(random, ctx) & 0x3fffffff) * 3) >> 30) - 1);
}

// 0 when r has weight w, else -1.
int weight_mask(const small* r) {
    int weight = 0;
    // The low bit is set for both 1 and -1, so this counts non-zero coefficients.
    for (int i = 0; i < p; i++) weight += r[i] & 1;
    return nonzero_mask(weight - w);
}

// Mixed-radix encoding of R[i] < M[i] (all public values).
void encode(std::vector<uint8_t>& out, std::vector<uint32_t> r, std::vector<uint32_t> m) {
    while (m.size() > 1) {
        std::vector<uint32_t> r2, m2;
        size_t i = 0;
        for (; i + 1 < m.size(); i += 2) {
            // A pair becomes one digit below m[i] * m[i + 1]. Low bytes are emitted until the
            // radix is under 16384: two digits below 4591 give 21077281, then 82334, then 322, so
            // two bytes go out and a digit below 322 moves to the next level.
            uint32_t rr = r[i] + r[i + 1] * m[i], mm = m[i] * m[i + 1];
            while (mm >= 16384) {
                out.push_back(uint8_t(rr));
                rr >>= 8;
                mm = (mm + 255) >> 8;
            }
            r2.push_back(rr);
            m2.push_back(mm);
        }
        // With an odd count the last digit moves up unchanged.
        if (i < m.size()) {
            r2.push_back(r[i]);
            m2.push_back(m[i]);
        }
        r.swap(r2);
        m.swap(m2);
    }
    if (m.size() == 1) {
        uint32_t rr = r[0], mm = m[0];
        while (mm > 1) {
            out.push_back(uint8_t(rr));
            rr >>= 8;
            mm = (mm + 255) >> 8;
        }
    }
}

// Its inverse; reads stay inside s, and every output is below its M even
// for bytes that no encoder made.
void decode(uint32_t* out, const uint8_t*& s, const uint8_t* end, const std::vector<uint32_t>& m) {
    // Past the end this supplies zeros instead of reading on.
    auto byte = [&]() -> uint32_t { return s < end ? *s++ : 0; };
    size_t len = m.size();
    if (len == 0) return;
    if (len == 1) {
        if (m[0] == 1) out[0] = 0;
        else if (m[0] <= 256) out[0] = byte() % m[0];
        else {
            // The low byte is read in its own statement because C++ leaves the order of two calls
            // within one sum open.
            uint32_t lo = byte();
            out[0] = (lo + (byte() << 8)) % m[0];
        }
        return;
    }
    std::vector<uint32_t> m2, bottom_r, bottom_t;
    size_t i = 0;
    for (; i + 1 < len; i += 2) {
        uint32_t mm = m[i] * m[i + 1];
        // Repeats the encoder's byte count from the radix alone: above 256 * 16383 two bytes were
        // emitted, from 16384 one, below that none. The two must be changed together.
        if (mm > 256 * 16383) {
            bottom_t.push_back(256 * 256);
            uint32_t lo = byte();
            bottom_r.push_back(lo + 256 * byte());
            m2.push_back((((mm + 255) >> 8) + 255) >> 8);
        } else if (mm >= 16384) {
            bottom_t.push_back(256);
            bottom_r.push_back(byte());
            m2.push_back((mm + 255) >> 8);
        } else {
            bottom_t.push_back(1);
            bottom_r.push_back(0);
            m2.push_back(mm);
        }
    }
    if (i < len) m2.push_back(m[i]);
    std::vector<uint32_t> r2(m2.size());
    // This level's bytes are read before the recursion because the encoder wrote them before those
    // of the next level.
    decode(r2.data(), s, end, m2);
    for (i = 0; i + 1 < len; i += 2) {
        // Rebuilds the combined digit and splits it again; the remainders keep both parts in range
        // for arbitrary bytes.
        uint32_t rr = bottom_r[i / 2] + bottom_t[i / 2] * r2[i / 2];
        *out++ = rr % m[i];
        *out++ = (rr / m[i]) % m[i + 1];
    }
    if (i < len) *out++ = r2[i / 2];
}

void rq_encode(uint8_t* out, const fq* h) {
    std::vector<uint32_t> r(p), m(p, q);
    // Shifts the centred range to 0..4590, the digits encode expects.
    for (int i = 0; i < p; i++) r[i] = uint32_t(h[i] + q12);
    std::vector<uint8_t> bytes;
    encode(bytes, r, m);
    std::memcpy(out, bytes.data(), rq_bytes);
}

void rq_decode(fq* h, const uint8_t* in) {
    std::vector<uint32_t> r(p), m(p, q);
    const uint8_t* s = in;
    decode(r.data(), s, in + rq_bytes, m);
    for (int i = 0; i < p; i++) h[i] = fq(int32_t(r[i]) - q12);
}

void rounded_encode(uint8_t* out, const fq* c) {
    std::vector<uint32_t> r(p), m(p, (q + 2) / 3);
    // Divides by 3 with a multiplication, as 3 * 10923 = 2^15 + 1. It is exact because hide has
    // rounded c to multiples of 3 and q12 is one too: 4590 gives 1530, the largest digit.
    for (int i = 0; i < p; i++) r[i] = (uint32_t(c[i] + q12) * 10923) >> 15;
    std::vector<uint8_t> bytes;
    encode(bytes, r, m);
    std::memcpy(out, bytes.data(), rounded_bytes);
    smemclr(r.data(), r.size() * sizeof(uint32_t));
}

void rounded_decode(fq* c, const uint8_t* in) {
    std::vector<uint32_t> r(p), m(p, (q + 2) / 3);
    const uint8_t* s = in;
    decode(r.data(), s, in + rounded_bytes, m);
    for (int i = 0; i < p; i++) c[i] = fq(int32_t(r[i]) * 3 - q12);
}

void small_encode(uint8_t* out, const small* f) {
    for (int i = 0; i < p / 4; i++) {
        uint32_t x = 0;
        // Four coefficients share a byte, lowest first: -1, 0, 1, 0 are stored as 0, 1, 2, 1,
        // which is 0x64. The 761st gets a byte of its own.
        for (int j = 0; j < 4; j++) x |= uint32_t(f[4 * i + j] + 1) << (2 * j);
        out[i] = uint8_t(x);
    }
    out[p / 4] = uint8_t(f[p - 1] + 1);
}

void small_decode(small* f, const uint8_t* in) {
    for (int i = 0; i < p / 4; i++)
        for (int j = 0; j < 4; j++) f[4 * i + j] = small(((in[i] >> (2 * j)) & 3) - 1);
    f[p - 1] = small((in[p / 4] & 3) - 1);
}

// The first 32 bytes of SHA-512(b || in).
void hash_prefix(uint8_t out[hash_bytes], uint8_t b, const uint8_t* in, size_t len) {
    sha512_state s;
    sha512_init(s);
    sha512_update(s, &b, 1);
    sha512_update(s, in, len);
    uint8_t full[64];
    sha512_final(s, full);
    std::memcpy(out, full, hash_bytes);
    smemclr(full, sizeof full);
    smemclr(&s, sizeof s);
}

// Ties the ciphertext to both r and the public key, whose hash is passed in as cache.
void hash_confirm(uint8_t out[hash_bytes], const uint8_t* r_enc, const uint8_t* cache) {
    uint8_t x[2 * hash_bytes];
    hash_prefix(x, 3, r_enc, small_bytes);
    std::memcpy(x + hash_bytes, cache, hash_bytes);
    hash_prefix(out, 2, x, sizeof x);
    smemclr(x, sizeof x);
}

// b separates the two outcomes: 1 for a ciphertext that checks out, 0 for a rejected one.
void hash_session(uint8_t out[hash_bytes], uint8_t b, const uint8_t* r_enc, const uint8_t* ct) {
    uint8_t x[hash_bytes + sntrup761_ciphertext_len];
    hash_prefix(x, 3, r_enc, small_bytes);
    std::memcpy(x + hash_bytes, ct, sntrup761_ciphertext_len);
    hash_prefix(out, b, x, sizeof x);
    smemclr(x, sizeof x);
}

// The ciphertext of r under the public key h (with its hash cache).
void hide(uint8_t* ct, uint8_t* r_enc, const small* r, const fq* h, const uint8_t* cache) {
    small_encode(r_enc, r);
    fq c[p];
    rq_mult_small(c, h, r);
    // Rounding changes each coefficient by at most 1, and that small error is what hides r.
    for (int i = 0; i < p; i++) c[i] = fq(c[i] - f3_freeze(c[i]));  // round to a multiple of 3
    rounded_encode(ct, c);
    hash_confirm(ct + rounded_bytes, r_enc, cache);
    smemclr(c, sizeof c);
}

}  // namespace

void sntrup761_keypair(uint8_t pk[sntrup761_public_key_len], uint8_t sk[sntrup761_secret_key_len],
                       sntrup761_random_fn random, void* random_ctx) {
    small g[p], v[p], f[p];
    // g must be invertible mod 3, so candidates are drawn until r3_recip succeeds; v then holds
    // 1/g.
    do small_random(g, random, random_ctx);
    while (r3_recip(v, g) != 0);
    short_random(f, random, random_ctx);
    fq finv[p], h[p];
    (void)rq_recip3(finv, f);  // f is short, so 3f is invertible mod the prime q
    // h = g / (3f) mod q, the public key.
    rq_mult_small(h, finv, g);
    rq_encode(pk, h);
    // Secret key layout: f, v, the public key, rho, and the cached hash of the public key.
    // sntrup761_decapsulate finds the parts by the same offsets.
    small_encode(sk, f);
    small_encode(sk + small_bytes, v);
    std::memcpy(sk + 2 * small_bytes, pk, rq_bytes);
    random(random_ctx, sk + 2 * small_bytes + rq_bytes, small_bytes);  // rho
    hash_prefix(sk + 2 * small_bytes + rq_bytes + small_bytes, 4, pk, rq_bytes);
    for (auto* a : {g, v, f}) smemclr(a, p);
    smemclr(finv, sizeof finv);
}

void sntrup761_encapsulate(uint8_t ct[sntrup761_ciphertext_len], uint8_t key[sntrup761_shared_len],
                           const uint8_t pk[sntrup761_public_key_len], sntrup761_random_fn random,
                           void* random_ctx) {
    small r[p];
    short_random(r, random, random_ctx);
    fq h[p];
    rq_decode(h, pk);
    uint8_t cache[hash_bytes], r_enc[small_bytes];
    // Hashes the key bytes as received, with the same prefix 4 as in sntrup761_keypair, so both
    // sides get the same cache.
    hash_prefix(cache, 4, pk, rq_bytes);
    hide(ct, r_enc, r, h, cache);
    // ct must be complete, confirmation hash included, as all of it enters the session key.
    hash_session(key, 1, r_enc, ct);
    smemclr(r, sizeof r);
    smemclr(r_enc, sizeof r_enc);
}

void sntrup761_decapsulate(uint8_t key[sntrup761_shared_len], const uint8_t ct[sntrup761_ciphertext_len],
                           const uint8_t sk[sntrup761_secret_key_len]) {
    const uint8_t* pk = sk + 2 * small_bytes;
    const uint8_t* rho = pk + rq_bytes;
    const uint8_t* cache = rho + small_bytes;
    small f[p], v[p], e[p], r[p];
    small_decode(f, sk);
    small_decode(v, sk + small_bytes);
    fq c[p], cf[p];
    rounded_decode(c, ct);
    // r = (3 f c mod q, lifted mod 3) / g, or a fixed weight-w vector when
    // that is not short.
    rq_mult_small(cf, c, f);
    // As h = g / (3f), 3fc equals g r plus a multiple of 3. The reduction mod q has to come before
    // the one mod 3, which then leaves g r, and multiplying by v gives r.
    for (int i = 0; i < p; i++) cf[i] = fq_freeze(3 * int32_t(cf[i]));
    for (int i = 0; i < p; i++) e[i] = f3_freeze(cf[i]);
    r3_mult(r, e, v);
    int bad = weight_mask(r);
    // When bad is -1 this writes w ones followed by zeros, so the steps below run the same way for
    // a malformed ciphertext.
    for (int i = 0; i < p; i++) r[i] = small(r[i] ^ ((r[i] ^ (i < w ? 1 : 0)) & bad));
    // Re-encrypt and compare; on a difference the key comes from rho.
    fq h[p];
    rq_decode(h, pk);
    uint8_t ct2[sntrup761_ciphertext_len], r_enc[small_bytes];
    hide(ct2, r_enc, r, h, cache);
    uint32_t diff = 0;
    // Differences are collected over the full length with no early exit, so timing does not show
    // where the first one is.
    for (size_t i = 0; i < sntrup761_ciphertext_len; i++) diff |= uint32_t(ct[i] ^ ct2[i]);
    int mask = nonzero_mask(int32_t(diff));
    // A mask of 0 keeps r_enc, -1 replaces it with rho. The caller gets no error: a rejected
    // ciphertext yields a key that depends on rho and ct and does not match the sender's.
    for (size_t i = 0; i < small_bytes; i++) r_enc[i] = uint8_t(r_enc[i] ^ ((r_enc[i] ^ rho[i]) & mask));
    hash_session(key, uint8_t(1 + mask), r_enc, ct);
    for (auto* a : {f, v, e, r}) smemclr(a, p);
    smemclr(cf, sizeof cf);
    smemclr(r_enc, sizeof r_enc);
    smemclr(ct2, sizeof ct2);
}

}  // namespace kv
