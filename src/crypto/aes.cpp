// AES (FIPS 197) with 32-bit round tables, and its CBC and SDCTR modes.
#include "crypto/aes.h"

#include <cstring>

#include "common/bytes.h"
#include "common/wipe.h"
#include "crypto/aes_tables.h"
#include "crypto/check.h"

namespace kv {

namespace {

constexpr aes_detail::tables T = aes_detail::make_tables();

inline uint32_t b0(uint32_t x) { return x >> 24; }
inline uint32_t b1(uint32_t x) { return (x >> 16) & 0xff; }
inline uint32_t b2(uint32_t x) { return (x >> 8) & 0xff; }
inline uint32_t b3(uint32_t x) { return x & 0xff; }

// Nr is a template argument so each key size gets its own unrolled routine.
template <int Nr>
void encrypt_block(uint32_t blk[4], const aes_ctx& ctx) {
    const uint32_t* rk = ctx.keysched;
    const auto &t0 = T.te[0], &t1 = T.te[1], &t2 = T.te[2], &t3 = T.te[3];
    uint32_t s0 = blk[0] ^ rk[0], s1 = blk[1] ^ rk[1], s2 = blk[2] ^ rk[2], s3 = blk[3] ^ rk[3];
#pragma GCC unroll 16
    for (int r = 1; r < Nr; r++) {
        rk += 4;
        uint32_t u0 = t0[b0(s0)] ^ t1[b1(s1)] ^ t2[b2(s2)] ^ t3[b3(s3)] ^ rk[0];
        uint32_t u1 = t0[b0(s1)] ^ t1[b1(s2)] ^ t2[b2(s3)] ^ t3[b3(s0)] ^ rk[1];
        uint32_t u2 = t0[b0(s2)] ^ t1[b1(s3)] ^ t2[b2(s0)] ^ t3[b3(s1)] ^ rk[2];
        uint32_t u3 = t0[b0(s3)] ^ t1[b1(s0)] ^ t2[b2(s1)] ^ t3[b3(s2)] ^ rk[3];
        s0 = u0; s1 = u1; s2 = u2; s3 = u3;
    }
    rk += 4;
    const auto& S = T.sbox;
    blk[0] = (uint32_t(S[b0(s0)]) << 24 | uint32_t(S[b1(s1)]) << 16 | uint32_t(S[b2(s2)]) << 8 | S[b3(s3)]) ^ rk[0];
    blk[1] = (uint32_t(S[b0(s1)]) << 24 | uint32_t(S[b1(s2)]) << 16 | uint32_t(S[b2(s3)]) << 8 | S[b3(s0)]) ^ rk[1];
    blk[2] = (uint32_t(S[b0(s2)]) << 24 | uint32_t(S[b1(s3)]) << 16 | uint32_t(S[b2(s0)]) << 8 | S[b3(s1)]) ^ rk[2];
    blk[3] = (uint32_t(S[b0(s3)]) << 24 | uint32_t(S[b1(s0)]) << 16 | uint32_t(S[b2(s1)]) << 8 | S[b3(s2)]) ^ rk[3];
}

// The equivalent inverse cipher: same shape, inverse tables, the columns
// taken the other way round.
template <int Nr>
void decrypt_block(uint32_t blk[4], const aes_ctx& ctx) {
    const uint32_t* rk = ctx.invkeysched;
    const auto &t0 = T.td[0], &t1 = T.td[1], &t2 = T.td[2], &t3 = T.td[3];
    uint32_t s0 = blk[0] ^ rk[0], s1 = blk[1] ^ rk[1], s2 = blk[2] ^ rk[2], s3 = blk[3] ^ rk[3];
#pragma GCC unroll 16
    for (int r = 1; r < Nr; r++) {
        rk += 4;
        uint32_t u0 = t0[b0(s0)] ^ t1[b1(s3)] ^ t2[b2(s2)] ^ t3[b3(s1)] ^ rk[0];
        uint32_t u1 = t0[b0(s1)] ^ t1[b1(s0)] ^ t2[b2(s3)] ^ t3[b3(s2)] ^ rk[1];
        uint32_t u2 = t0[b0(s2)] ^ t1[b1(s1)] ^ t2[b2(s0)] ^ t3[b3(s3)] ^ rk[2];
        uint32_t u3 = t0[b0(s3)] ^ t1[b1(s2)] ^ t2[b2(s1)] ^ t3[b3(s0)] ^ rk[3];
        s0 = u0; s1 = u1; s2 = u2; s3 = u3;
    }
    rk += 4;
    const auto& S = T.inv_sbox;
    blk[0] = (uint32_t(S[b0(s0)]) << 24 | uint32_t(S[b1(s3)]) << 16 | uint32_t(S[b2(s2)]) << 8 | S[b3(s1)]) ^ rk[0];
    blk[1] = (uint32_t(S[b0(s1)]) << 24 | uint32_t(S[b1(s0)]) << 16 | uint32_t(S[b2(s3)]) << 8 | S[b3(s2)]) ^ rk[1];
    blk[2] = (uint32_t(S[b0(s2)]) << 24 | uint32_t(S[b1(s1)]) << 16 | uint32_t(S[b2(s0)]) << 8 | S[b3(s3)]) ^ rk[2];
    blk[3] = (uint32_t(S[b0(s3)]) << 24 | uint32_t(S[b1(s2)]) << 16 | uint32_t(S[b2(s1)]) << 8 | S[b3(s0)]) ^ rk[3];
}

uint32_t sub_word(uint32_t w) {
    const auto& S = T.sbox;
    return uint32_t(S[b0(w)]) << 24 | uint32_t(S[b1(w)]) << 16 | uint32_t(S[b2(w)]) << 8 | S[b3(w)];
}

// InvMixColumns of one word: undo the S-box that the decryption tables fold in.
uint32_t inv_mix_column(uint32_t w) {
    const auto& S = T.sbox;
    return T.td[0][S[b0(w)]] ^ T.td[1][S[b1(w)]] ^ T.td[2][S[b2(w)]] ^ T.td[3][S[b3(w)]];
}

inline void load_block(uint32_t w[4], const uint8_t* p) {
    for (int i = 0; i < 4; i++) w[i] = get_u32_be(p + 4 * i);
}
inline void store_block(uint8_t* p, const uint32_t w[4]) {
    for (int i = 0; i < 4; i++) put_u32_be(p + 4 * i, w[i]);
}

}  // namespace

void aes_setup(aes_ctx& ctx, int blocklen, const uint8_t* key, int keylen) {
    KV_CRYPTO_ASSERT(blocklen == 16 || blocklen == 24 || blocklen == 32, "aes_setup");
    KV_CRYPTO_ASSERT(keylen == 16 || keylen == 24 || keylen == 32, "aes_setup");
    // Only 128-bit blocks are AES; the wider Rijndael blocks are never used.
    KV_CRYPTO_ASSERT(blocklen == 16, "aes_setup");
    const int nk = keylen / 4;
    ctx.nb = 4;
    ctx.nr = (nk > 4 ? nk : 4) + 6;
    const int total = 4 * (ctx.nr + 1);
    uint32_t* w = ctx.keysched;
    for (int i = 0; i < nk; i++) w[i] = get_u32_be(key + 4 * i);
    uint8_t rcon = 1;
    for (int i = nk; i < total; i++) {
        uint32_t temp = w[i - 1];
        if (i % nk == 0) {
            temp = sub_word((temp << 8) | (temp >> 24)) ^ (uint32_t(rcon) << 24);
            rcon = aes_detail::xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            temp = sub_word(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    // Decryption schedule: rounds in reverse, InvMixColumns on the inner ones.
    for (int r = 0; r <= ctx.nr; r++) {
        for (int j = 0; j < 4; j++) {
            uint32_t k = w[4 * (ctx.nr - r) + j];
            ctx.invkeysched[4 * r + j] = (r == 0 || r == ctx.nr) ? k : inv_mix_column(k);
        }
    }
    switch (ctx.nr) {
    case 10: ctx.encrypt = encrypt_block<10>; ctx.decrypt = decrypt_block<10>; break;
    case 12: ctx.encrypt = encrypt_block<12>; ctx.decrypt = decrypt_block<12>; break;
    default: ctx.encrypt = encrypt_block<14>; ctx.decrypt = decrypt_block<14>; break;
    }
    std::memset(ctx.iv, 0, sizeof ctx.iv);
}

void aes_setiv(aes_ctx& ctx, const uint8_t iv[16]) { load_block(ctx.iv, iv); }

void aes_free(aes_ctx& ctx) { smemclr(&ctx, sizeof ctx); }

void aes_encrypt_block(aes_ctx& ctx, uint8_t blk[16]) {
    uint32_t w[4];
    load_block(w, blk);
    ctx.encrypt(w, ctx);
    store_block(blk, w);
}

void aes_decrypt_block(aes_ctx& ctx, uint8_t blk[16]) {
    uint32_t w[4];
    load_block(w, blk);
    ctx.decrypt(w, ctx);
    store_block(blk, w);
}

void aes_encrypt_cbc(uint8_t* blk, size_t len, aes_ctx& ctx) {
    KV_CRYPTO_ASSERT((len & 15) == 0, "aes_encrypt_cbc");
    uint32_t iv[4];
    std::memcpy(iv, ctx.iv, sizeof iv);
    for (; len; len -= 16, blk += 16) {
        for (int i = 0; i < 4; i++) iv[i] ^= get_u32_be(blk + 4 * i);
        ctx.encrypt(iv, ctx);
        store_block(blk, iv);
    }
    std::memcpy(ctx.iv, iv, sizeof iv);
}

void aes_decrypt_cbc(uint8_t* blk, size_t len, aes_ctx& ctx) {
    KV_CRYPTO_ASSERT((len & 15) == 0, "aes_decrypt_cbc");
    uint32_t iv[4], ct[4], x[4];
    std::memcpy(iv, ctx.iv, sizeof iv);
    for (; len; len -= 16, blk += 16) {
        load_block(ct, blk);
        std::memcpy(x, ct, sizeof x);
        ctx.decrypt(x, ctx);
        for (int i = 0; i < 4; i++) put_u32_be(blk + 4 * i, x[i] ^ iv[i]);
        std::memcpy(iv, ct, sizeof iv);
    }
    std::memcpy(ctx.iv, iv, sizeof iv);
    smemclr(x, sizeof x);
}

void aes_sdctr(uint8_t* blk, size_t len, aes_ctx& ctx) {
    KV_CRYPTO_ASSERT((len & 15) == 0, "aes_sdctr");
    uint32_t ks[4];
    for (; len; len -= 16, blk += 16) {
        std::memcpy(ks, ctx.iv, sizeof ks);
        ctx.encrypt(ks, ctx);
        for (int i = 0; i < 4; i++) put_u32_be(blk + 4 * i, get_u32_be(blk + 4 * i) ^ ks[i]);
        // 128-bit big-endian increment, least significant word last.
        for (int i = 3; i >= 0 && ++ctx.iv[i] == 0; i--) {
        }
    }
    smemclr(ks, sizeof ks);
}

void aes256_encrypt_key_blob(const uint8_t key[32], uint8_t* blk, size_t len) {
    aes_ctx ctx;
    wipe_on_exit wipe(ctx);
    aes_setup(ctx, 16, key, 32);
    aes_encrypt_cbc(blk, len, ctx);
}

void aes256_decrypt_key_blob(const uint8_t key[32], uint8_t* blk, size_t len) {
    aes_ctx ctx;
    wipe_on_exit wipe(ctx);
    aes_setup(ctx, 16, key, 32);
    aes_decrypt_cbc(blk, len, ctx);
}

}  // namespace kv
