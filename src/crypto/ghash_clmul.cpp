// GHASH on PCLMULQDQ: four blocks multiplied by H^4..H and summed before one
// reduction (the reduction is linear, so it can wait), done on the vector
// registers.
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

// The 256-bit product hi:lo reduced modulo GCM's polynomial, the same steps
// as gf128_reduce on vector lanes: shift left by one (the bit-reflected
// product is one short), then fold the low half in by x^127, x^126, x^121
// and x^0, x^-1, x^-2, x^-7.
KV_CLMUL inline __m128i reduce(__m128i lo, __m128i hi) {
    __m128i c_lo = _mm_srli_epi32(lo, 31), c_hi = _mm_srli_epi32(hi, 31);
    lo = _mm_slli_epi32(lo, 1);
    hi = _mm_slli_epi32(hi, 1);
    hi = _mm_or_si128(_mm_or_si128(hi, _mm_slli_si128(c_hi, 4)), _mm_srli_si128(c_lo, 12));
    lo = _mm_or_si128(lo, _mm_slli_si128(c_lo, 4));
    __m128i a = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
    __m128i carry = _mm_srli_si128(a, 4);
    lo = _mm_xor_si128(lo, _mm_slli_si128(a, 12));
    __m128i b = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
    b = _mm_xor_si128(b, carry);
    return _mm_xor_si128(hi, _mm_xor_si128(lo, b));
}

KV_CLMUL inline __m128i finish(const partial& p) {
    return reduce(_mm_xor_si128(p.lo, _mm_slli_si128(p.mid, 8)), _mm_xor_si128(p.hi, _mm_srli_si128(p.mid, 8)));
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
        acc = finish(s);
    }
    for (; n; n--, p += 16) {
        partial s{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
        mul_add(s, _mm_xor_si128(acc, load_be(p)), h1);
        acc = finish(s);
    }
    return to_u128(acc);
}

}  // namespace kv::x86
#endif
