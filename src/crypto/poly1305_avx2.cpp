// Poly1305 four blocks at a time on AVX2, in radix 2^26: lane j takes blocks
// j, j + 4, j + 8, ... with h = (h + m) r^4, and the last round multiplies
// the lanes by r^4, r^3, r^2, r so that their sum is the serial result.
// Long runs take two such steps at once (below).
// Only additions, multiplications, shifts and masks: nothing depends on the
// values.
#if defined(__x86_64__)
#include <immintrin.h>

#include "crypto/accel_x86.h"

#define KV_AVX2 __attribute__((target("avx2")))
#define KV_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace kv::x86 {

namespace {

constexpr uint64_t m26 = (uint64_t(1) << 26) - 1;

// Four blocks as five limb vectors, with 2^128 added to each.
KV_AVX2_INLINE void load_blocks(__m256i m[5], const uint8_t* p) {
    const __m256i mask = _mm256_set1_epi64x(m26), hibit = _mm256_set1_epi64x(1 << 24);
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    // Low and high 64-bit halves of blocks 0..3, in block order.
    __m256i lo = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xd8);
    __m256i hi = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), 0xd8);
    m[0] = _mm256_and_si256(lo, mask);
    m[1] = _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask);
    m[2] = _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask);
    m[3] = _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask);
    m[4] = _mm256_or_si256(_mm256_srli_epi64(hi, 40), hibit);
}

KV_AVX2_INLINE __m256i mul(__m256i x, __m256i y) { return _mm256_mul_epu32(x, y); }
KV_AVX2_INLINE __m256i add(__m256i x, __m256i y) { return _mm256_add_epi64(x, y); }

// d = h r lane by lane, before reduction: the top limbs wrap around through
// s = 5 r (2^130 = 5 mod p).
KV_AVX2_INLINE void mul_wide(__m256i d[5], const __m256i h[5], const __m256i r[5], const __m256i s[5]) {
    d[0] = add(add(add(mul(h[0], r[0]), mul(h[1], s[4])), add(mul(h[2], s[3]), mul(h[3], s[2]))), mul(h[4], s[1]));
    d[1] = add(add(add(mul(h[0], r[1]), mul(h[1], r[0])), add(mul(h[2], s[4]), mul(h[3], s[3]))), mul(h[4], s[2]));
    d[2] = add(add(add(mul(h[0], r[2]), mul(h[1], r[1])), add(mul(h[2], r[0]), mul(h[3], s[4]))), mul(h[4], s[3]));
    d[3] = add(add(add(mul(h[0], r[3]), mul(h[1], r[2])), add(mul(h[2], r[1]), mul(h[3], r[0]))), mul(h[4], s[4]));
    d[4] = add(add(add(mul(h[0], r[4]), mul(h[1], r[3])), add(mul(h[2], r[2]), mul(h[3], r[1]))), mul(h[4], r[0]));
}

// A partial carry that leaves every limb below 2^27, as two interleaved
// chains (0 to 1 to 2 to 3, and 3 to 4 to 0 to 1), so it costs four steps
// of latency rather than seven.
KV_AVX2_INLINE void carry(__m256i h[5], __m256i d[5]) {
    const __m256i mask = _mm256_set1_epi64x(m26);
    __m256i c0 = _mm256_srli_epi64(d[0], 26), c3 = _mm256_srli_epi64(d[3], 26);
    d[0] = _mm256_and_si256(d[0], mask);
    d[3] = _mm256_and_si256(d[3], mask);
    d[1] = add(d[1], c0);
    d[4] = add(d[4], c3);
    __m256i c1 = _mm256_srli_epi64(d[1], 26), c4 = _mm256_srli_epi64(d[4], 26);
    d[1] = _mm256_and_si256(d[1], mask);
    d[4] = _mm256_and_si256(d[4], mask);
    d[2] = add(d[2], c1);
    d[0] = add(d[0], add(c4, _mm256_slli_epi64(c4, 2)));
    __m256i c2 = _mm256_srli_epi64(d[2], 26);
    c0 = _mm256_srli_epi64(d[0], 26);
    d[2] = _mm256_and_si256(d[2], mask);
    d[0] = _mm256_and_si256(d[0], mask);
    d[3] = add(d[3], c2);
    d[1] = add(d[1], c0);
    c3 = _mm256_srli_epi64(d[3], 26);
    d[3] = _mm256_and_si256(d[3], mask);
    d[4] = add(d[4], c3);
#pragma GCC unroll 5
    for (int i = 0; i < 5; i++) h[i] = d[i];
}

// Each vector holds one limb of r^k for the four lanes, and 5 r^k beside it.
struct lane_powers {
    __m256i r[5], s[5];
};

KV_AVX2_INLINE void set_powers(lane_powers& p, const uint64_t a[5], const uint64_t b[5], const uint64_t c[5],
                               const uint64_t d[5]) {
#pragma GCC unroll 5
    for (int k = 0; k < 5; k++) {
        p.r[k] = _mm256_setr_epi64x(int64_t(a[k]), int64_t(b[k]), int64_t(c[k]), int64_t(d[k]));
        p.s[k] = _mm256_setr_epi64x(int64_t(5 * a[k]), int64_t(5 * b[k]), int64_t(5 * c[k]), int64_t(5 * d[k]));
    }
}

}  // namespace

// Eight blocks a round while more than four follow them: with A the first
// four and B the next, two steps (h + A) r^4 + B, times r^4, are
// (h + A) r^8 + B r^4, two products that do not wait on each other and
// share one carry. Limbs stay below 2^27 before a product, so each sum of
// ten products stays below 2^60.
KV_AVX2 void avx2_poly1305_blocks(uint64_t h[5], const uint64_t rpow[5][5], const uint8_t* p, size_t n) {
    lane_powers p4, p8, last;
    set_powers(p4, rpow[3], rpow[3], rpow[3], rpow[3]);
    set_powers(p8, rpow[4], rpow[4], rpow[4], rpow[4]);
    set_powers(last, rpow[3], rpow[2], rpow[1], rpow[0]);
    __m256i acc[5], m[5], d[5], e[5];
#pragma GCC unroll 5
    for (int k = 0; k < 5; k++) acc[k] = _mm256_setr_epi64x(int64_t(h[k]), 0, 0, 0);
    size_t i = 0;
    for (; i + 8 < n; i += 8, p += 128) {
        load_blocks(m, p);
#pragma GCC unroll 5
        for (int k = 0; k < 5; k++) acc[k] = add(acc[k], m[k]);
        load_blocks(m, p + 64);
        mul_wide(d, acc, p8.r, p8.s);
        mul_wide(e, m, p4.r, p4.s);
#pragma GCC unroll 5
        for (int k = 0; k < 5; k++) d[k] = add(d[k], e[k]);
        carry(acc, d);
    }
    for (; i < n; i += 4, p += 64) {
        load_blocks(m, p);
#pragma GCC unroll 5
        for (int k = 0; k < 5; k++) acc[k] = add(acc[k], m[k]);
        const lane_powers& pw = i + 4 < n ? p4 : last;
        mul_wide(d, acc, pw.r, pw.s);
        carry(acc, d);
    }
    // The four lanes summed, then carried once around.
    alignas(32) uint64_t lane[4];
    for (int k = 0; k < 5; k++) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(lane), acc[k]);
        h[k] = lane[0] + lane[1] + lane[2] + lane[3];
    }
    uint64_t c;
    for (int k = 0; k < 4; k++) {
        c = h[k] >> 26;
        h[k] &= m26;
        h[k + 1] += c;
    }
    c = h[4] >> 26;
    h[4] &= m26;
    h[0] += 5 * c;
    c = h[0] >> 26;
    h[0] &= m26;
    h[1] += c;
    _mm256_zeroupper();
}

}  // namespace kv::x86
#endif
