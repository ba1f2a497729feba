// GHASH on PCLMULQDQ: four blocks multiplied by H^4..H and summed before one
// reduction (the reduction is linear, so it can wait).
#if defined(__x86_64__)
#include <immintrin.h>

#include "crypto/accel_x86.h"

#define KV_CLMUL __attribute__((target("pclmul,ssse3,sse4.1")))

namespace kv::x86 {

namespace {

KV_CLMUL inline __m128i from_u128(u128 v) {
    return _mm_set_epi64x(int64_t(uint64_t(v >> 64)), int64_t(uint64_t(v)));
}
KV_CLMUL inline u128 to_u128(__m128i v) {
    return (u128(uint64_t(_mm_extract_epi64(v, 1))) << 64) | uint64_t(_mm_cvtsi128_si64(v));
}
// A big-endian block as a number in two little-endian lanes.
KV_CLMUL inline __m128i load_be(const uint8_t* p) {
    const __m128i rev = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), rev);
}

struct partial {
    __m128i lo, mid, hi;
};

// Karatsuba: lo, hi and the middle term, summed into acc.
KV_CLMUL inline void mul_add(partial& acc, __m128i a, __m128i b) {
    __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
    __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
    __m128i as = _mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4e));
    __m128i bs = _mm_xor_si128(b, _mm_shuffle_epi32(b, 0x4e));
    __m128i mid = _mm_clmulepi64_si128(as, bs, 0x00);
    acc.lo = _mm_xor_si128(acc.lo, lo);
    acc.hi = _mm_xor_si128(acc.hi, hi);
    acc.mid = _mm_xor_si128(acc.mid, _mm_xor_si128(mid, _mm_xor_si128(lo, hi)));
}

KV_CLMUL inline u128 finish(const partial& p) {
    u128 lo = to_u128(p.lo), hi = to_u128(p.hi), mid = to_u128(p.mid);
    return gf128_reduce(hi ^ (mid >> 64), lo ^ (mid << 64));
}

}  // namespace

KV_CLMUL u128 clmul_ghash_blocks(u128 y, const u128 h[4], const uint8_t* p, size_t n) {
    const __m128i h1 = from_u128(h[0]), h2 = from_u128(h[1]), h3 = from_u128(h[2]), h4 = from_u128(h[3]);
    __m128i acc = from_u128(y);
    for (; n >= 4; n -= 4, p += 64) {
        partial s{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
        mul_add(s, _mm_xor_si128(acc, load_be(p)), h4);
        mul_add(s, load_be(p + 16), h3);
        mul_add(s, load_be(p + 32), h2);
        mul_add(s, load_be(p + 48), h1);
        acc = from_u128(finish(s));
    }
    for (; n; n--, p += 16) {
        partial s{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
        mul_add(s, _mm_xor_si128(acc, load_be(p)), h1);
        acc = from_u128(finish(s));
    }
    return to_u128(acc);
}

}  // namespace kv::x86
#endif
