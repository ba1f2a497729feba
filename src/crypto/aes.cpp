// AES (FIPS 197) with 32-bit round tables, and its CBC and SDCTR modes.
#include "crypto/aes.h"

#include <cstring>

#include "common/bytes.h"
#include "common/wipe.h"
#include "crypto/accel_x86.h"
#include "crypto/aes_tables.h"
#include "crypto/check.h"
#include "crypto/cpu_accel.h"

namespace kv {

namespace {

constexpr aes_detail::tables T = aes_detail::make_tables();

inline uint32_t b0(uint32_t x) { return x >> 24; }
inline uint32_t b1(uint32_t x) { return (x >> 16) & 0xff; }
inline uint32_t b2(uint32_t x) { return (x >> 8) & 0xff; }
inline uint32_t b3(uint32_t x) { return x & 0xff; }

// Nr is a template argument so each key size gets its own unrolled routine.
// L blocks go through the rounds side by side: CTR and CBC decryption have
// independent blocks, and interleaving them hides the table-load latency.
// Decryption is the equivalent inverse cipher: the same shape with the
// inverse tables, its columns taken the other way round.
template <bool Decrypt, int Nr, int L>
inline void cipher_lanes(uint32_t (&st)[L][4], const uint32_t* rk) {
    constexpr int o1 = Decrypt ? 3 : 1, o3 = Decrypt ? 1 : 3;
    const auto& tt = Decrypt ? T.td : T.te;
    const auto &t0 = tt[0], &t1 = tt[1], &t2 = tt[2], &t3 = tt[3];
    for (int l = 0; l < L; l++)
        for (int i = 0; i < 4; i++) st[l][i] ^= rk[i];
#pragma GCC unroll 16
    for (int r = 1; r < Nr; r++) {
        rk += 4;
        for (int l = 0; l < L; l++) {
            const uint32_t s[4] = {st[l][0], st[l][1], st[l][2], st[l][3]};
            for (int i = 0; i < 4; i++)
                st[l][i] = t0[b0(s[i])] ^ t1[b1(s[(i + o1) & 3])] ^ t2[b2(s[(i + 2) & 3])] ^
                           t3[b3(s[(i + o3) & 3])] ^ rk[i];
        }
    }
    rk += 4;
    const auto& S = Decrypt ? T.inv_sbox : T.sbox;
    for (int l = 0; l < L; l++) {
        const uint32_t s[4] = {st[l][0], st[l][1], st[l][2], st[l][3]};
        for (int i = 0; i < 4; i++)
            st[l][i] = (uint32_t(S[b0(s[i])]) << 24 | uint32_t(S[b1(s[(i + o1) & 3])]) << 16 |
                        uint32_t(S[b2(s[(i + 2) & 3])]) << 8 | S[b3(s[(i + o3) & 3])]) ^
                       rk[i];
    }
}

template <int Nr, int L>
inline void encrypt_lanes(uint32_t (&st)[L][4], const uint32_t* rk) {
    cipher_lanes<false, Nr, L>(st, rk);
}

template <int Nr, int L>
inline void decrypt_lanes(uint32_t (&st)[L][4], const uint32_t* rk) {
    cipher_lanes<true, Nr, L>(st, rk);
}

template <int Nr>
void encrypt_block(uint32_t blk[4], const aes_ctx& ctx) {
    uint32_t st[1][4] = {{blk[0], blk[1], blk[2], blk[3]}};
    encrypt_lanes<Nr, 1>(st, ctx.keysched);
    std::memcpy(blk, st[0], 16);
}

template <int Nr>
void decrypt_block(uint32_t blk[4], const aes_ctx& ctx) {
    uint32_t st[1][4] = {{blk[0], blk[1], blk[2], blk[3]}};
    decrypt_lanes<Nr, 1>(st, ctx.invkeysched);
    std::memcpy(blk, st[0], 16);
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
    ctx.accel = crypto_accel_active().aes;
}

void aes_setiv(aes_ctx& ctx, const uint8_t iv[16]) { load_block(ctx.iv, iv); }

void aes_free(aes_ctx& ctx) { smemclr(&ctx, sizeof ctx); }

// Hands the call to the AES-instruction routine when aes_setup chose those.
#if defined(__x86_64__)
#define KV_AES_ACCEL(ctx, call) \
    if ((ctx).accel) {          \
        x86::call;              \
        return;                 \
    }
#else
#define KV_AES_ACCEL(ctx, call)
#endif

void aes_encrypt_block(aes_ctx& ctx, uint8_t blk[16]) {
    KV_AES_ACCEL(ctx, aesni_encrypt_blocks(ctx, blk, 1));
    uint32_t w[4];
    load_block(w, blk);
    ctx.encrypt(w, ctx);
    store_block(blk, w);
}

void aes_decrypt_block(aes_ctx& ctx, uint8_t blk[16]) {
    KV_AES_ACCEL(ctx, aesni_decrypt_blocks(ctx, blk, 1));
    uint32_t w[4];
    load_block(w, blk);
    ctx.decrypt(w, ctx);
    store_block(blk, w);
}

void aes_encrypt_cbc(uint8_t* blk, size_t len, aes_ctx& ctx) {
    KV_CRYPTO_ASSERT((len & 15) == 0, "aes_encrypt_cbc");
    KV_AES_ACCEL(ctx, aesni_encrypt_cbc(blk, len, ctx));
    uint32_t iv[4];
    std::memcpy(iv, ctx.iv, sizeof iv);
    for (; len; len -= 16, blk += 16) {
        for (int i = 0; i < 4; i++) iv[i] ^= get_u32_be(blk + 4 * i);
        ctx.encrypt(iv, ctx);
        store_block(blk, iv);
    }
    std::memcpy(ctx.iv, iv, sizeof iv);
}

namespace {

constexpr int lanes = 2;

template <int Nr>
void decrypt_cbc(uint8_t* blk, size_t len, aes_ctx& ctx) {
    uint32_t iv[4], st[lanes][4], ct[lanes][4];
    std::memcpy(iv, ctx.iv, sizeof iv);
    for (; len >= 16 * lanes; len -= 16 * lanes, blk += 16 * lanes) {
        for (int l = 0; l < lanes; l++) load_block(ct[l], blk + 16 * l);
        std::memcpy(st, ct, sizeof st);
        decrypt_lanes<Nr, lanes>(st, ctx.invkeysched);
        for (int l = 0; l < lanes; l++) {
            const uint32_t* prev = l ? ct[l - 1] : iv;
            for (int i = 0; i < 4; i++) put_u32_be(blk + 16 * l + 4 * i, st[l][i] ^ prev[i]);
        }
        std::memcpy(iv, ct[lanes - 1], sizeof iv);
    }
    for (; len; len -= 16, blk += 16) {
        uint32_t one[1][4];
        load_block(ct[0], blk);
        std::memcpy(one[0], ct[0], 16);
        decrypt_lanes<Nr, 1>(one, ctx.invkeysched);
        for (int i = 0; i < 4; i++) put_u32_be(blk + 4 * i, one[0][i] ^ iv[i]);
        std::memcpy(iv, ct[0], sizeof iv);
        smemclr(one, sizeof one);
    }
    std::memcpy(ctx.iv, iv, sizeof iv);
    smemclr(st, sizeof st);
}

// 128-bit big-endian increment, least significant word last.
inline void next_counter(uint32_t c[4]) {
    for (int i = 3; i >= 0 && ++c[i] == 0; i--) {
    }
}

template <int Nr>
void sdctr(uint8_t* blk, size_t len, aes_ctx& ctx) {
    uint32_t ks[lanes][4];
    for (; len >= 16 * lanes; len -= 16 * lanes, blk += 16 * lanes) {
        for (int l = 0; l < lanes; l++) {
            std::memcpy(ks[l], ctx.iv, 16);
            next_counter(ctx.iv);
        }
        encrypt_lanes<Nr, lanes>(ks, ctx.keysched);
        for (int l = 0; l < lanes; l++)
            for (int i = 0; i < 4; i++) {
                uint8_t* p = blk + 16 * l + 4 * i;
                put_u32_be(p, get_u32_be(p) ^ ks[l][i]);
            }
    }
    for (; len; len -= 16, blk += 16) {
        uint32_t one[1][4];
        std::memcpy(one[0], ctx.iv, 16);
        next_counter(ctx.iv);
        encrypt_lanes<Nr, 1>(one, ctx.keysched);
        for (int i = 0; i < 4; i++) put_u32_be(blk + 4 * i, get_u32_be(blk + 4 * i) ^ one[0][i]);
        smemclr(one, sizeof one);
    }
    smemclr(ks, sizeof ks);
}

}  // namespace

void aes_decrypt_cbc(uint8_t* blk, size_t len, aes_ctx& ctx) {
    KV_CRYPTO_ASSERT((len & 15) == 0, "aes_decrypt_cbc");
    KV_AES_ACCEL(ctx, aesni_decrypt_cbc(blk, len, ctx));
    switch (ctx.nr) {
    case 10: decrypt_cbc<10>(blk, len, ctx); break;
    case 12: decrypt_cbc<12>(blk, len, ctx); break;
    default: decrypt_cbc<14>(blk, len, ctx); break;
    }
}

void aes_sdctr(uint8_t* blk, size_t len, aes_ctx& ctx) {
    KV_CRYPTO_ASSERT((len & 15) == 0, "aes_sdctr");
    KV_AES_ACCEL(ctx, aesni_sdctr(blk, len, ctx));
    switch (ctx.nr) {
    case 10: sdctr<10>(blk, len, ctx); break;
    case 12: sdctr<12>(blk, len, ctx); break;
    default: sdctr<14>(blk, len, ctx); break;
    }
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
