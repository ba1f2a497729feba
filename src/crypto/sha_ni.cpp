// SHA-1 and SHA-256 compression on the SHA extensions. The chaining words stay
// in the state record's order between calls; each call rearranges them into
// the lanes the round instructions expect, runs every block, and puts them
// back.
#if defined(__x86_64__)
#include <immintrin.h>

#include <utility>

#include "crypto/accel_x86.h"
#include "crypto/sha256_k.h"

#define KV_SHANI __attribute__((target("sha,sse4.1")))

namespace kv::x86 {

namespace {


KV_SHANI inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// SHA-256: four rounds per group; group G first extends the schedule (from
// the fifth group on) with W[t-16..t-13], W[t-15..t-12] via msg1, W[t-7..t-4]
// and W[t-4..t-1] via msg2, then runs two double rounds.
struct s256 {
    __m128i abef, cdgh;
    __m128i m[4];
};

template <int G>
KV_SHANI inline void s256_group(s256& s) {
    __m128i& w = s.m[G & 3];
    if constexpr (G >= 4) {
        const __m128i next = s.m[(G + 1) & 3], w7 = s.m[(G + 2) & 3], last = s.m[(G + 3) & 3];
        w = _mm_add_epi32(_mm_sha256msg1_epu32(w, next), _mm_alignr_epi8(last, w7, 4));
        w = _mm_sha256msg2_epu32(w, last);
    }
    __m128i wk = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_k + 4 * G)));
    s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, wk);
    // The first double round's input ABEF is now C D G H: the roles swap back.
    s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, _mm_shuffle_epi32(wk, 0x0e));
}

template <int... G>
KV_SHANI inline void s256_rounds(s256& s, std::integer_sequence<int, G...>) {
    (s256_group<G>(s), ...);
}

// SHA-1: five groups of four rounds per round function; nexte turns the A of
// four rounds back into the next group's E and adds it to the message words.
struct s1 {
    __m128i abcd, prev, e;
    __m128i m[4];
};

template <int G>
KV_SHANI inline void s1_group(s1& s) {
    __m128i& w = s.m[G & 3];
    if constexpr (G >= 4)
        w = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w, s.m[(G + 1) & 3]), s.m[(G + 2) & 3]),
                               s.m[(G + 3) & 3]);
    __m128i ew;
    if constexpr (G == 0)
        ew = _mm_add_epi32(s.e, w);
    else
        ew = _mm_sha1nexte_epu32(s.prev, w);
    s.prev = s.abcd;
    s.abcd = _mm_sha1rnds4_epu32(s.abcd, ew, G / 5);
}

template <int... G>
KV_SHANI inline void s1_rounds(s1& s, std::integer_sequence<int, G...>) {
    (s1_group<G>(s), ...);
}

}  // namespace

KV_SHANI void shani_sha256_blocks(uint32_t h[8], const uint8_t* p, size_t n) {
    const __m128i bswap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    // h[0..3] = A B C D, h[4..7] = E F G H (lane 0 first); the rounds want
    // A B E F and C D G H with A and C in the top lane.
    __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xb1);
    __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1b);
    s256 s;
    s.abef = _mm_alignr_epi8(dcba, hgfe, 8);
    s.cdgh = _mm_blend_epi16(hgfe, dcba, 0xf0);
    for (; n; n--, p += 64) {
        const __m128i abef0 = s.abef, cdgh0 = s.cdgh;
        for (int i = 0; i < 4; i++) s.m[i] = _mm_shuffle_epi8(load(p + 16 * i), bswap);
        s256_rounds(s, std::make_integer_sequence<int, 16>());
        s.abef = _mm_add_epi32(s.abef, abef0);
        s.cdgh = _mm_add_epi32(s.cdgh, cdgh0);
    }
    const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1b), dchg = _mm_shuffle_epi32(s.cdgh, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

KV_SHANI void shani_sha1_blocks(uint32_t h[5], const uint8_t* p, size_t n) {
    // W0 goes in the top lane: the whole block is byte-reversed.
    const __m128i rev = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    s1 s;
    s.abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1b);
    __m128i e = _mm_set_epi32(int(h[4]), 0, 0, 0);
    for (; n; n--, p += 64) {
        const __m128i abcd0 = s.abcd, e0 = e;
        s.e = e;
        for (int i = 0; i < 4; i++) s.m[i] = _mm_shuffle_epi8(load(p + 16 * i), rev);
        s1_rounds(s, std::make_integer_sequence<int, 20>());
        e = _mm_sha1nexte_epu32(s.prev, e0);
        s.abcd = _mm_add_epi32(s.abcd, abcd0);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(s.abcd, 0x1b));
    h[4] = uint32_t(_mm_extract_epi32(e, 3));
}

}  // namespace kv::x86
#endif
