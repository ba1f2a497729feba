// AES (FIPS 197) without lookup tables, and its CBC and SDCTR modes.
#include "crypto/aes.h"

#include <cstring>

#include "common/bytes.h"
#include "common/wipe.h"
#include "crypto/accel_x86.h"
#include "crypto/aes_ct_sbox.h"
#include "crypto/check.h"
#include "crypto/cpu_accel.h"

namespace kv {

namespace {

// The portable rounds run on columns as 32-bit words (row 0 in the top
// byte), L blocks side by side, and take the S-box from the computed one, so
// neither key nor data chooses a table address: CTR and CBC decryption hand
// four independent blocks to each S-box pass.
constexpr uint32_t rotl8(uint32_t w) { return w << 8 | w >> 24; }
constexpr uint32_t rotl16(uint32_t w) { return w << 16 | w >> 16; }
constexpr uint32_t rotl24(uint32_t w) { return w << 24 | w >> 8; }
// Doubling in GF(2^8) of each byte of a word.
constexpr uint32_t xtime4(uint32_t w) { return ((w & 0x7f7f7f7fu) << 1) ^ (((w >> 7) & 0x01010101u) * 0x1b); }

// For bytes a0..a3 from the top, the top byte becomes 2(a0^a1) ^ a1 ^ a2 ^ a3, which is 2*a0 ^
// 3*a1 ^ a2 ^ a3, with a single doubling per word. Column db135345 gives 8e4da1bc: for the top
// byte, db^13 is c8, doubled 8b, then ^13 ^53 ^45 is 8e.
constexpr uint32_t mix_column(uint32_t w) {
    uint32_t r = rotl8(w);
    return xtime4(w ^ r) ^ r ^ rotl16(w) ^ rotl24(w);
}

// InvMixColumns as MixColumns after a fold of opposite bytes times 4.
constexpr uint32_t inv_mix_column(uint32_t w) {
    // The fold turns the top byte into 5*a0 ^ 4*a2 and the others likewise; mix_column then yields
    // 14*a0 ^ 11*a1 ^ 13*a2 ^ 9*a3, the inverse matrix row.
    return mix_column(w ^ xtime4(xtime4(w ^ rotl16(w))));
}

// SubBytes, then (Inv)ShiftRows: row r of column c comes from column c + r
// (decryption: c - r).
template <bool Decrypt, int L>
inline void sub_shift(uint32_t (&st)[L][4]) {
    // Room for four blocks, so L may not exceed 4.
    uint8_t b[64];
    for (int l = 0; l < L; l++)
        for (int i = 0; i < 4; i++) put_u32_be(b + 16 * l + 4 * i, st[l][i]);
    aes_detail::sub_bytes_ct(b, 16 * L, Decrypt);
    for (int l = 0; l < L; l++)
        for (int c = 0; c < 4; c++) {
            uint32_t w = 0;
            for (int r = 0; r < 4; r++) {
                // The mask wraps the column, also for negative differences: for c = 0, r = 1
                // encryption reads column 1 and decryption reads column 3, since -1 & 3 is 3.
                int from = Decrypt ? (c - r) & 3 : (c + r) & 3;
                w |= uint32_t(b[16 * l + 4 * from + r]) << (24 - 8 * r);
            }
            st[l][c] = w;
        }
    smemclr(b, sizeof b);
}

// Decryption is the equivalent inverse cipher, on the schedule aes_setup
// makes for it (and for the AES instructions).
template <bool Decrypt, int Nr, int L>
inline void cipher_lanes(uint32_t (&st)[L][4], const uint32_t* rk) {
    // Round key 0 goes in before the first round, so Nr rounds consume 4 * (Nr + 1) schedule
    // words.
    for (int l = 0; l < L; l++)
        for (int i = 0; i < 4; i++) st[l][i] ^= rk[i];
    for (int r = 1; r <= Nr; r++) {
        rk += 4;
        sub_shift<Decrypt, L>(st);
        for (int l = 0; l < L; l++)
            for (int i = 0; i < 4; i++) {
                uint32_t w = st[l][i];
                // The last round has no column mixing, in either direction.
                if (r < Nr) w = Decrypt ? inv_mix_column(w) : mix_column(w);
                st[l][i] = w ^ rk[i];
            }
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
    smemclr(st, sizeof st);
}

template <int Nr>
void decrypt_block(uint32_t blk[4], const aes_ctx& ctx) {
    uint32_t st[1][4] = {{blk[0], blk[1], blk[2], blk[3]}};
    decrypt_lanes<Nr, 1>(st, ctx.invkeysched);
    std::memcpy(blk, st[0], 16);
    smemclr(st, sizeof st);
}

// Uses the same computed S-box as the rounds, so expanding the key does not index memory by key
// bytes either.
uint32_t sub_word(uint32_t w) {
    uint8_t b[4];
    put_u32_be(b, w);
    aes_detail::sub_bytes_ct(b, 4, false);
    uint32_t out = get_u32_be(b);
    smemclr(b, sizeof b);
    return out;
}

constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x >> 7) * 0x1b)); }

inline void load_block(uint32_t w[4], const uint8_t* p) {
    for (int i = 0; i < 4; i++) w[i] = get_u32_be(p + 4 * i);
}
inline void store_block(uint8_t* p, const uint32_t w[4]) {
    for (int i = 0; i < 4; i++) put_u32_be(p + 4 * i, w[i]);
}

}  // namespace

// Must run before any other use of the context. It also zeroes the IV, so aes_setiv has to come
// after it.
void aes_setup(aes_ctx& ctx, int blocklen, const uint8_t* key, int keylen) {
    KV_CRYPTO_ASSERT(blocklen == 16 || blocklen == 24 || blocklen == 32, "aes_setup");
    KV_CRYPTO_ASSERT(keylen == 16 || keylen == 24 || keylen == 32, "aes_setup");
    // Only 128-bit blocks are AES; the wider Rijndael blocks are never used.
    KV_CRYPTO_ASSERT(blocklen == 16, "aes_setup");
    const int nk = keylen / 4;
    ctx.nb = 4;
    // Keys of 16, 24 and 32 bytes give 10, 12 and 14 rounds, and so 44, 52 and 60 schedule words.
    ctx.nr = (nk > 4 ? nk : 4) + 6;
    const int total = 4 * (ctx.nr + 1);
    uint32_t* w = ctx.keysched;
    for (int i = 0; i < nk; i++) w[i] = get_u32_be(key + 4 * i);
    uint8_t rcon = 1;
    for (int i = nk; i < total; i++) {
        uint32_t temp = w[i - 1];
        // The first word of each nk-word group is rotated, substituted and given the round
        // constant. A 16-byte key gets here ten times, with rcon running 01, 02, 04 up to 80, then
        // 1b and 36.
        if (i % nk == 0) {
            temp = sub_word((temp << 8) | (temp >> 24)) ^ (uint32_t(rcon) << 24);
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            temp = sub_word(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    // Decryption schedule: rounds in reverse, InvMixColumns on the inner ones.
    for (int r = 0; r <= ctx.nr; r++) {
        for (int j = 0; j < 4; j++) {
            uint32_t k = w[4 * (ctx.nr - r) + j];
            // The decryption rounds mix columns before adding the round key. InvMixColumns is
            // linear, so the inner keys must be mixed too for the result to match. For ten rounds,
            // r = 0 takes words 40 to 43 unchanged.
            ctx.invkeysched[4 * r + j] = (r == 0 || r == ctx.nr) ? k : inv_mix_column(k);
        }
    }
    switch (ctx.nr) {
    case 10: ctx.encrypt = encrypt_block<10>; ctx.decrypt = decrypt_block<10>; break;
    case 12: ctx.encrypt = encrypt_block<12>; ctx.decrypt = decrypt_block<12>; break;
    default: ctx.encrypt = encrypt_block<14>; ctx.decrypt = decrypt_block<14>; break;
    }
    std::memset(ctx.iv, 0, sizeof ctx.iv);
    // Read once per setup, so a context already set up does not follow a later change of the
    // active features.
    ctx.accel = crypto_accel_active().aes;
}

void aes_setiv(aes_ctx& ctx, const uint8_t iv[16]) { load_block(ctx.iv, iv); }

// Clears the contents, schedules and IV included, but does not release the memory; the context
// needs aes_setup before it is used again.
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
    // The macro contains the return, so the code below it is the portable path only.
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

// Each block is XORed with the previous ciphertext before it is encrypted, so blocks cannot run
// side by side here. The last ciphertext is kept in ctx.iv, so two calls of 16 bytes give the same
// output as one of 32.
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

constexpr int lanes = 4;  // blocks per pass of the computed S-box

template <int Nr>
void decrypt_cbc(uint8_t* blk, size_t len, aes_ctx& ctx) {
    uint32_t iv[4], st[lanes][4], ct[lanes][4];
    std::memcpy(iv, ctx.iv, sizeof iv);
    for (; len >= 16 * lanes; len -= 16 * lanes, blk += 16 * lanes) {
        // The ciphertext is saved first because the output overwrites it in place, while each
        // block still needs its predecessor's ciphertext for the XOR.
        for (int l = 0; l < lanes; l++) load_block(ct[l], blk + 16 * l);
        std::memcpy(st, ct, sizeof st);
        decrypt_lanes<Nr, lanes>(st, ctx.invkeysched);
        for (int l = 0; l < lanes; l++) {
            const uint32_t* prev = l ? ct[l - 1] : iv;
            for (int i = 0; i < 4; i++) put_u32_be(blk + 16 * l + 4 * i, st[l][i] ^ prev[i]);
        }
        std::memcpy(iv, ct[lanes - 1], sizeof iv);
    }
    // Takes the zero to three blocks left over: 80 bytes make one pass of 64 and one single block.
    // The length must be a multiple of 16, or the subtraction would wrap past zero.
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
    // Moves on to the next higher word only when the current one wraps to zero: 0, 0, 0, ffffffff
    // becomes 0, 0, 1, 0. All ones wraps to zero.
    for (int i = 3; i >= 0 && ++c[i] == 0; i--) {
    }
}

// Encrypts successive counter values and XORs them into the data, so the same call encrypts and
// decrypts.
template <int Nr>
void sdctr(uint8_t* blk, size_t len, aes_ctx& ctx) {
    uint32_t ks[lanes][4];
    for (; len >= 16 * lanes; len -= 16 * lanes, blk += 16 * lanes) {
        for (int l = 0; l < lanes; l++) {
            std::memcpy(ks[l], ctx.iv, 16);
            // Stepped once per block and in order, so ctx.iv holds the next unused counter when
            // the call ends.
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
    // Leftover keystream together with the ciphertext would give back the plaintext.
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

// Runs CBC from the zero IV that aes_setup leaves. len must be a multiple of 16, and blk is
// overwritten in place.
void aes256_encrypt_key_blob(const uint8_t key[32], uint8_t* blk, size_t len) {
    aes_ctx ctx;
    wipe_on_exit wipe(ctx);
    aes_setup(ctx, 16, key, 32);
    aes_encrypt_cbc(blk, len, ctx);
}

void aes256_decrypt_key_blob(const uint8_t key[32], uint8_t* blk, size_t len) {
    aes_ctx ctx;
    // Declared ahead of the setup, so the expanded key is wiped when the function returns.
    wipe_on_exit wipe(ctx);
    aes_setup(ctx, 16, key, 32);
    aes_decrypt_cbc(blk, len, ctx);
}

}  // namespace kv
