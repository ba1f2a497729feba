// AES on the AES-NI instructions, from the same schedules as aes.cpp (native
// words, byte-swapped into round keys at the start of each call). CTR and CBC decryption keep eight independent blocks in flight, as
// the round instruction's latency is several times its issue rate; CBC
// encryption is a chain and goes one block at a time.
#if defined(__x86_64__)
#include <immintrin.h>

#include "crypto/accel_x86.h"

#define KV_AESNI __attribute__((target("aes,sse4.1")))

namespace kv::x86 {

namespace {

constexpr int lanes = 8;

struct round_keys {
    __m128i k[15];
};

// Decrypt runs the equivalent inverse cipher on the decryption schedule.
template <bool Dec>
KV_AESNI inline __m128i middle_round(__m128i x, __m128i k) {
    return Dec ? _mm_aesdec_si128(x, k) : _mm_aesenc_si128(x, k);
}
template <bool Dec>
KV_AESNI inline __m128i last_round(__m128i x, __m128i k) {
    return Dec ? _mm_aesdeclast_si128(x, k) : _mm_aesenclast_si128(x, k);
}

template <int Nr, bool Dec, int L>
KV_AESNI inline void rounds(__m128i (&x)[L], const round_keys& rk) {
    // Every loop unrolled, so the blocks stay in registers.
#pragma GCC unroll 8
    for (int l = 0; l < L; l++) x[l] = _mm_xor_si128(x[l], rk.k[0]);
#pragma GCC unroll 16
    for (int r = 1; r < Nr; r++) {
        const __m128i k = rk.k[r];
#pragma GCC unroll 8
        for (int l = 0; l < L; l++) x[l] = middle_round<Dec>(x[l], k);
    }
#pragma GCC unroll 8
    for (int l = 0; l < L; l++) x[l] = last_round<Dec>(x[l], rk.k[Nr]);
}

template <int Nr, bool Dec>
KV_AESNI inline __m128i one_block(__m128i x, const round_keys& rk) {
    __m128i b[1] = {x};
    rounds<Nr, Dec, 1>(b, rk);
    return b[0];
}

KV_AESNI inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
KV_AESNI inline void store(uint8_t* p, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }

// ctx.iv holds four native words, most significant first; the block is those
// words big-endian, so each 32-bit lane is byte-swapped.
KV_AESNI inline __m128i word_swap_mask() {
    return _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
}
KV_AESNI inline __m128i load_iv(const uint32_t iv[4]) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(iv)), word_swap_mask());
}
KV_AESNI inline void store_iv(uint32_t iv[4], __m128i x) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), _mm_shuffle_epi8(x, word_swap_mask()));
}

// The schedule's words are stored the same way as the IV.
template <int Nr>
KV_AESNI inline void load_keys(round_keys& rk, const uint32_t* sched) {
    for (int r = 0; r <= Nr; r++) rk.k[r] = load_iv(sched + 4 * r);
}

template <int Nr>
KV_AESNI void ecb(const uint32_t* keys, bool enc, uint8_t* blk, size_t n) {
    round_keys rk;
    load_keys<Nr>(rk, keys);
    for (; n; n--, blk += 16) store(blk, enc ? one_block<Nr, false>(load(blk), rk) : one_block<Nr, true>(load(blk), rk));
}

template <int Nr>
KV_AESNI void cbc_encrypt(uint8_t* blk, size_t len, aes_ctx& ctx) {
    round_keys rk;
    load_keys<Nr>(rk, ctx.keysched);
    __m128i iv = load_iv(ctx.iv);
    for (; len; len -= 16, blk += 16) {
        iv = one_block<Nr, false>(_mm_xor_si128(iv, load(blk)), rk);
        store(blk, iv);
    }
    store_iv(ctx.iv, iv);
}

template <int Nr>
KV_AESNI void cbc_decrypt(uint8_t* blk, size_t len, aes_ctx& ctx) {
    round_keys rk;
    load_keys<Nr>(rk, ctx.invkeysched);
    __m128i iv = load_iv(ctx.iv);
    for (; len >= 16 * lanes; len -= 16 * lanes, blk += 16 * lanes) {
        __m128i ct[lanes], x[lanes];
#pragma GCC unroll 8
        for (int l = 0; l < lanes; l++) x[l] = ct[l] = load(blk + 16 * l);
        rounds<Nr, true, lanes>(x, rk);
        store(blk, _mm_xor_si128(x[0], iv));
#pragma GCC unroll 8
        for (int l = 1; l < lanes; l++) store(blk + 16 * l, _mm_xor_si128(x[l], ct[l - 1]));
        iv = ct[lanes - 1];
    }
    for (; len; len -= 16, blk += 16) {
        __m128i ct = load(blk);
        store(blk, _mm_xor_si128(one_block<Nr, true>(ct, rk), iv));
        iv = ct;
    }
    store_iv(ctx.iv, iv);
}

// The counter is a 128-bit big-endian number: kept here as two 64-bit halves
// so the carry out of the low half is one compare.
KV_AESNI inline __m128i counter_block(uint64_t hi, uint64_t lo) {
    return _mm_set_epi64x(int64_t(__builtin_bswap64(lo)), int64_t(__builtin_bswap64(hi)));
}

template <int Nr>
KV_AESNI void sdctr(uint8_t* blk, size_t len, aes_ctx& ctx) {
    round_keys rk;
    load_keys<Nr>(rk, ctx.keysched);
    uint64_t hi = uint64_t(ctx.iv[0]) << 32 | ctx.iv[1];
    uint64_t lo = uint64_t(ctx.iv[2]) << 32 | ctx.iv[3];
    for (; len >= 16 * lanes; len -= 16 * lanes, blk += 16 * lanes) {
        __m128i x[lanes];
#pragma GCC unroll 8
        for (auto& b : x) {
            b = counter_block(hi, lo);
            hi += ++lo == 0;
        }
        rounds<Nr, false, lanes>(x, rk);
#pragma GCC unroll 8
        for (int l = 0; l < lanes; l++) store(blk + 16 * l, _mm_xor_si128(load(blk + 16 * l), x[l]));
    }
    for (; len; len -= 16, blk += 16) {
        __m128i x = one_block<Nr, false>(counter_block(hi, lo), rk);
        hi += ++lo == 0;
        store(blk, _mm_xor_si128(load(blk), x));
    }
    ctx.iv[0] = uint32_t(hi >> 32);
    ctx.iv[1] = uint32_t(hi);
    ctx.iv[2] = uint32_t(lo >> 32);
    ctx.iv[3] = uint32_t(lo);
}

}  // namespace

// One instantiation per key size, picked by the round count.
void aesni_encrypt_blocks(const aes_ctx& ctx, uint8_t* blk, size_t n) {
    switch (ctx.nr) {
    case 10: ecb<10>(ctx.keysched, true, blk, n); break;
    case 12: ecb<12>(ctx.keysched, true, blk, n); break;
    default: ecb<14>(ctx.keysched, true, blk, n); break;
    }
}

void aesni_decrypt_blocks(const aes_ctx& ctx, uint8_t* blk, size_t n) {
    switch (ctx.nr) {
    case 10: ecb<10>(ctx.invkeysched, false, blk, n); break;
    case 12: ecb<12>(ctx.invkeysched, false, blk, n); break;
    default: ecb<14>(ctx.invkeysched, false, blk, n); break;
    }
}

void aesni_encrypt_cbc(uint8_t* blk, size_t len, aes_ctx& ctx) {
    switch (ctx.nr) {
    case 10: cbc_encrypt<10>(blk, len, ctx); break;
    case 12: cbc_encrypt<12>(blk, len, ctx); break;
    default: cbc_encrypt<14>(blk, len, ctx); break;
    }
}

void aesni_decrypt_cbc(uint8_t* blk, size_t len, aes_ctx& ctx) {
    switch (ctx.nr) {
    case 10: cbc_decrypt<10>(blk, len, ctx); break;
    case 12: cbc_decrypt<12>(blk, len, ctx); break;
    default: cbc_decrypt<14>(blk, len, ctx); break;
    }
}

void aesni_sdctr(uint8_t* blk, size_t len, aes_ctx& ctx) {
    switch (ctx.nr) {
    case 10: sdctr<10>(blk, len, ctx); break;
    case 12: sdctr<12>(blk, len, ctx); break;
    default: sdctr<14>(blk, len, ctx); break;
    }
}

}  // namespace kv::x86
#endif
