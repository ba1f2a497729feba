// ChaCha20 eight blocks at a time on AVX2: each register holds one state word
// of eight consecutive blocks; the result is transposed back to block order.
#if defined(__x86_64__)
#include <immintrin.h>

#include "crypto/accel_x86.h"

// Enables AVX2 per function, so the rest of the program needs no AVX2 build flag. The CPU must be
// checked before entry, as chacha20_xor does.
#define KV_AVX2 __attribute__((target("avx2")))

namespace kv::x86 {

namespace {

// AVX2 has no 32-bit rotate, so this takes two shifts and an OR.
KV_AVX2 inline __m256i rotl(__m256i x, int n) {
    return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}
// Rotations by whole bytes need just one shuffle. The indices repeat because the shuffle works
// within each 128-bit half. 0x11223344 is stored as 44 33 22 11, becomes 22 11 44 33 and reads
// back as 0x33441122.
KV_AVX2 inline __m256i rotl16(__m256i x) {
    const __m256i m = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                       2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(x, m);
}
KV_AVX2 inline __m256i rotl8(__m256i x) {
    const __m256i m = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
                                       3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    return _mm256_shuffle_epi8(x, m);
}

KV_AVX2 inline void quarter(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    a = _mm256_add_epi32(a, b); d = rotl16(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d); b = rotl(_mm256_xor_si256(b, c), 12);
    a = _mm256_add_epi32(a, b); d = rotl8(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d); b = rotl(_mm256_xor_si256(b, c), 7);
}

// Rows are eight state words, lanes the eight blocks; afterwards row j holds
// those eight words of block j.
KV_AVX2 inline void transpose(__m256i (&a)[8]) {
    __m256i b[8], c[8];
#pragma GCC unroll 4
    // Interleaves neighbouring rows: b[0] holds words 0 and 1 of blocks 0 and 1 in its low half,
    // and of blocks 4 and 5 in its high half.
    for (int i = 0; i < 8; i += 2) {
        b[i] = _mm256_unpacklo_epi32(a[i], a[i + 1]);
        b[i + 1] = _mm256_unpackhi_epi32(a[i], a[i + 1]);
    }
#pragma GCC unroll 2
    // Now c[0] to c[3] hold the first four words of blocks 0 to 3 in their low halves and of
    // blocks 4 to 7 in their high halves; c[4] to c[7] hold the last four words likewise.
    for (int i = 0; i < 8; i += 4) {
        c[i] = _mm256_unpacklo_epi64(b[i], b[i + 2]);
        c[i + 1] = _mm256_unpackhi_epi64(b[i], b[i + 2]);
        c[i + 2] = _mm256_unpacklo_epi64(b[i + 1], b[i + 3]);
        c[i + 3] = _mm256_unpackhi_epi64(b[i + 1], b[i + 3]);
    }
#pragma GCC unroll 4
    // 0x20 joins the two low halves, giving blocks 0 to 3, and 0x31 the two high halves, giving
    // blocks 4 to 7.
    for (int i = 0; i < 4; i++) {
        a[i] = _mm256_permute2x128_si256(c[i], c[i + 4], 0x20);
        a[i + 4] = _mm256_permute2x128_si256(c[i], c[i + 4], 0x31);
    }
}

// Loads and stores are the unaligned kind, so data may start at any address.
KV_AVX2 inline void xor_out(uint8_t* p, __m256i ks) {
    __m256i* q = reinterpret_cast<__m256i*>(p);
    _mm256_storeu_si256(q, _mm256_xor_si256(_mm256_loadu_si256(q), ks));
}

}  // namespace

KV_AVX2 size_t avx2_chacha20_xor(uint32_t s[16], uint8_t* data, size_t len) {
    size_t done = 0;
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // A tail under 512 bytes is left alone, and the returned count tells the caller where to go
    // on.
    for (; len - done >= 512; done += 512) {
        __m256i in[16], x[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; i++) in[i] = _mm256_set1_epi32(int(s[i]));
        // Lane j works on counter s[12] + j. The addition wraps at 32 bits with no carry into word
        // 13.
        in[12] = _mm256_add_epi32(in[12], lanes);
#pragma GCC unroll 16
        for (int i = 0; i < 16; i++) x[i] = in[i];
        for (int r = 0; r < 10; r++) {
            quarter(x[0], x[4], x[8], x[12]);
            quarter(x[1], x[5], x[9], x[13]);
            quarter(x[2], x[6], x[10], x[14]);
            quarter(x[3], x[7], x[11], x[15]);
            quarter(x[0], x[5], x[10], x[15]);
            quarter(x[1], x[6], x[11], x[12]);
            quarter(x[2], x[7], x[8], x[13]);
            quarter(x[3], x[4], x[9], x[14]);
        }
        // lo collects state words 0 to 7 and hi words 8 to 15, the two 32-byte halves of each
        // block.
        __m256i lo[8], hi[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++) {
            lo[i] = _mm256_add_epi32(x[i], in[i]);
            hi[i] = _mm256_add_epi32(x[i + 8], in[i + 8]);
        }
        transpose(lo);
        transpose(hi);
        uint8_t* p = data + done;
#pragma GCC unroll 8
        // Block 3, for example, covers bytes 192..255: lo[3] the first 32 and hi[3] the rest.
        for (int j = 0; j < 8; j++) {
            xor_out(p + 64 * j, lo[j]);
            xor_out(p + 64 * j + 32, hi[j]);
        }
        // s is the caller's array, so the scalar loop picks up at the right block.
        s[12] += 8;
    }
    // Clears the upper register halves, which avoids a slowdown in SSE code that runs next.
    _mm256_zeroupper();
    return done;
}

}  // namespace kv::x86
#endif
