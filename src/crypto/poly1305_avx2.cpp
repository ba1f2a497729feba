// Poly1305 four blocks at a time on AVX2, in radix 2^26: lane j takes blocks
// j, j + 4, j + 8, ... with h = (h + m) r^4, and the last round multiplies
// the lanes by r^4, r^3, r^2, r so that their sum is the serial result.
// Only additions, multiplications, shifts and masks: nothing depends on the
// values.
#if defined(__x86_64__)
#include <immintrin.h>

#include "crypto/accel_x86.h"

#define KV_AVX2 __attribute__((target("avx2")))

namespace kv::x86 {

namespace {

constexpr uint64_t m26 = (uint64_t(1) << 26) - 1;

// Four blocks as five limb vectors, with 2^128 added to each.
KV_AVX2 inline void load_blocks(__m256i m[5], const uint8_t* p) {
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

KV_AVX2 inline __m256i mul(__m256i x, __m256i y) { return _mm256_mul_epu32(x, y); }
KV_AVX2 inline __m256i add(__m256i x, __m256i y) { return _mm256_add_epi64(x, y); }

// h = h r mod 2^130 - 5 lane by lane (s = 5 r), then a partial carry that
// leaves every limb below 2^27.
KV_AVX2 inline void mul_carry(__m256i h[5], const __m256i r[5], const __m256i s[5]) {
    __m256i d[5];
    d[0] = add(add(add(mul(h[0], r[0]), mul(h[1], s[4])), add(mul(h[2], s[3]), mul(h[3], s[2]))), mul(h[4], s[1]));
    d[1] = add(add(add(mul(h[0], r[1]), mul(h[1], r[0])), add(mul(h[2], s[4]), mul(h[3], s[3]))), mul(h[4], s[2]));
    d[2] = add(add(add(mul(h[0], r[2]), mul(h[1], r[1])), add(mul(h[2], r[0]), mul(h[3], s[4]))), mul(h[4], s[3]));
    d[3] = add(add(add(mul(h[0], r[3]), mul(h[1], r[2])), add(mul(h[2], r[1]), mul(h[3], r[0]))), mul(h[4], s[4]));
    d[4] = add(add(add(mul(h[0], r[4]), mul(h[1], r[3])), add(mul(h[2], r[2]), mul(h[3], r[1]))), mul(h[4], r[0]));
    const __m256i mask = _mm256_set1_epi64x(m26);
    __m256i c;
    for (int i = 0; i < 4; i++) {
        c = _mm256_srli_epi64(d[i], 26);
        d[i] = _mm256_and_si256(d[i], mask);
        d[i + 1] = add(d[i + 1], c);
    }
    c = _mm256_srli_epi64(d[4], 26);
    d[4] = _mm256_and_si256(d[4], mask);
    d[0] = add(d[0], add(c, _mm256_slli_epi64(c, 2)));
    c = _mm256_srli_epi64(d[0], 26);
    d[0] = _mm256_and_si256(d[0], mask);
    d[1] = add(d[1], c);
    for (int i = 0; i < 5; i++) h[i] = d[i];
}

}  // namespace

KV_AVX2 void avx2_poly1305_blocks(uint64_t h[5], const uint64_t rpow[4][5], const uint8_t* p, size_t n) {
    __m256i r4[5], s4[5], rl[5], sl[5], acc[5], m[5];
    for (int k = 0; k < 5; k++) {
        r4[k] = _mm256_set1_epi64x(int64_t(rpow[3][k]));
        s4[k] = _mm256_set1_epi64x(int64_t(5 * rpow[3][k]));
        rl[k] = _mm256_setr_epi64x(int64_t(rpow[3][k]), int64_t(rpow[2][k]), int64_t(rpow[1][k]),
                                   int64_t(rpow[0][k]));
        sl[k] = _mm256_setr_epi64x(int64_t(5 * rpow[3][k]), int64_t(5 * rpow[2][k]), int64_t(5 * rpow[1][k]),
                                   int64_t(5 * rpow[0][k]));
        acc[k] = _mm256_setr_epi64x(int64_t(h[k]), 0, 0, 0);
    }
    for (size_t i = 0; i < n; i += 4, p += 64) {
        load_blocks(m, p);
        for (int k = 0; k < 5; k++) acc[k] = _mm256_add_epi64(acc[k], m[k]);
        if (i + 4 < n) mul_carry(acc, r4, s4);
        else mul_carry(acc, rl, sl);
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
