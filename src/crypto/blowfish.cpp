// Blowfish, its key schedule, and the CBC and SDCTR modes in both word orders.
#include "crypto/blowfish.h"

#include <cstring>
#include <initializer_list>

#include "common/bytes.h"
#include "crypto/blowfish_pi.h"
#include "crypto/block64_modes.h"
#include "crypto/check.h"

namespace kv {

namespace {

// The top byte of x picks from s0 and the lowest from s3, so 0x01020304 gives ((s0[1] + s1[2]) ^
// s2[3]) + s3[4]. The sums wrap at 32 bits and the order of add and XOR matters.
inline uint32_t F(const blowfish_ctx& c, uint32_t x) {
    return ((c.s0[x >> 24] + c.s1[(x >> 16) & 0xff]) ^ c.s2[(x >> 8) & 0xff]) + c.s3[x & 0xff];
}

// Each pass does two rounds with l and r trading roles, which saves the swap between rounds. It
// reads only p and the S-boxes, never the IV.
inline void encrypt_words(const blowfish_ctx& c, uint32_t& xl, uint32_t& xr) {
    uint32_t l = xl, r = xr;
#pragma GCC unroll 16
    for (int i = 0; i < 16; i += 2) {
        l ^= c.p[i];
        r ^= F(c, l);
        r ^= c.p[i + 1];
        l ^= F(c, r);
    }
    // The halves cross over here: r leaves as the left word with p[17], l as the right word with
    // p[16]. decrypt_words relies on this when it starts from p[17].
    xl = r ^ c.p[17];
    xr = l ^ c.p[16];
}

inline void decrypt_words(const blowfish_ctx& c, uint32_t& xl, uint32_t& xr) {
    uint32_t l = xl, r = xr;
#pragma GCC unroll 16
    // The same network with the subkeys reversed: the passes use p[17] down to p[2], leaving p[1]
    // and p[0] for the output words.
    for (int i = 17; i > 1; i -= 2) {
        l ^= c.p[i];
        r ^= F(c, l);
        r ^= c.p[i - 1];
        l ^= F(c, r);
    }
    xl = r ^ c.p[0];
    xr = l ^ c.p[1];
}

// The lambda keeps a reference to the context, so it must not outlive it. The mode loops may
// update iv0 and iv1 meanwhile, since the block function doesn't read them.
auto enc(const blowfish_ctx& c) {
    return [&c](uint32_t& l, uint32_t& r) { encrypt_words(c, l, r); };
}
auto dec(const blowfish_ctx& c) {
    return [&c](uint32_t& l, uint32_t& r) { decrypt_words(c, l, r); };
}

}  // namespace

void blowfish_setkey(blowfish_ctx& ctx, const uint8_t* key, size_t keybytes) {
    // With keybytes zero, the modulo that cycles the key would divide by zero.
    KV_CRYPTO_ASSERT(keybytes > 0, "blowfish_setkey");
    std::memcpy(ctx.s0, blowfish_detail::init_s[0], sizeof ctx.s0);
    std::memcpy(ctx.s1, blowfish_detail::init_s[1], sizeof ctx.s1);
    std::memcpy(ctx.s2, blowfish_detail::init_s[2], sizeof ctx.s2);
    std::memcpy(ctx.s3, blowfish_detail::init_s[3], sizeof ctx.s3);
    // k runs on from word to word. With a 16-byte key p[0] to p[3] take bytes 0..15 and p[4]
    // starts again at byte 0. The 18 words take 72 bytes in all, so key bytes past the 72nd have
    // no effect.
    size_t k = 0;
    for (int i = 0; i < 18; i++) {
        uint32_t w = 0;
        for (int b = 0; b < 4; b++, k = (k + 1) % keybytes) w = (w << 8) | key[k];
        ctx.p[i] = blowfish_detail::init_p[i] ^ w;
    }
    // Each encryption takes the previous output as input and runs under the tables as replaced so
    // far, so this order (p, then s0 to s3) can't be changed or run in parallel. It takes 9 + 512
    // = 521 encryptions.
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
        encrypt_words(ctx, l, r);
        ctx.p[i] = l;
        ctx.p[i + 1] = r;
    }
    for (uint32_t* s : {ctx.s0, ctx.s1, ctx.s2, ctx.s3}) {
        for (int i = 0; i < 256; i += 2) {
            encrypt_words(ctx, l, r);
            s[i] = l;
            s[i + 1] = r;
        }
    }
    // Rekeying clears the IV, so blowfish_setiv has to come after this call.
    ctx.iv0 = ctx.iv1 = 0;
}

namespace {

// The next four bytes of data as a big-endian word, wrapping round.
inline uint32_t stream_word(const uint8_t* data, size_t len, size_t& pos) {
    // pos belongs to the caller, so the next word goes on where this one stopped: six bytes of
    // data give bytes 0,1,2,3 and then 4,5,0,1. len must not be zero, as data[pos] is read before
    // the wrap test.
    uint32_t w = 0;
    for (int i = 0; i < 4; i++) {
        w = w << 8 | data[pos];
        if (++pos >= len) pos = 0;
    }
    return w;
}

// Fills P and then the S-boxes from the running encryption, XORing in salt
// words when a salt is given.
void eks_fill(blowfish_ctx& ctx, const uint8_t* salt, size_t saltbytes) {
    // The salt position is not reset between P and the S-boxes. With a 16-byte salt the nine steps
    // over P use 72 bytes, so s0 begins with salt bytes 8..15.
    size_t pos = 0;
    uint32_t l = 0, r = 0;
    auto step = [&](uint32_t* out) {
        if (salt) {
            l ^= stream_word(salt, saltbytes, pos);
            r ^= stream_word(salt, saltbytes, pos);
        }
        // The result goes straight back into the tables that the next step encrypts with.
        encrypt_words(ctx, l, r);
        out[0] = l;
        out[1] = r;
    };
    for (int i = 0; i < 18; i += 2) step(ctx.p + i);
    for (uint32_t* s : {ctx.s0, ctx.s1, ctx.s2, ctx.s3})
        for (int i = 0; i < 256; i += 2) step(s + i);
}

// XORs into whatever P holds now, so repeated calls build on the earlier state instead of starting
// afresh.
void eks_mix_key(blowfish_ctx& ctx, const uint8_t* key, size_t keybytes) {
    size_t pos = 0;
    for (int i = 0; i < 18; i++) ctx.p[i] ^= stream_word(key, keybytes, pos);
}

}  // namespace

// Needed once before the expand calls, which alter the state in place. Followed by a single
// blowfish_expand0state it gives the same tables as blowfish_setkey.
void blowfish_initstate(blowfish_ctx& ctx) {
    std::memcpy(ctx.s0, blowfish_detail::init_s[0], sizeof ctx.s0);
    std::memcpy(ctx.s1, blowfish_detail::init_s[1], sizeof ctx.s1);
    std::memcpy(ctx.s2, blowfish_detail::init_s[2], sizeof ctx.s2);
    std::memcpy(ctx.s3, blowfish_detail::init_s[3], sizeof ctx.s3);
    std::memcpy(ctx.p, blowfish_detail::init_p, sizeof ctx.p);
    ctx.iv0 = ctx.iv1 = 0;
}

void blowfish_expandstate(blowfish_ctx& ctx, const uint8_t* salt, size_t saltbytes, const uint8_t* key,
                          size_t keybytes) {
    KV_CRYPTO_ASSERT(saltbytes > 0 && keybytes > 0, "blowfish_expandstate");
    // The key goes into P first because eks_fill encrypts with P from its first step.
    eks_mix_key(ctx, key, keybytes);
    eks_fill(ctx, salt, saltbytes);
}

void blowfish_expand0state(blowfish_ctx& ctx, const uint8_t* key, size_t keybytes) {
    KV_CRYPTO_ASSERT(keybytes > 0, "blowfish_expand0state");
    eks_mix_key(ctx, key, keybytes);
    // A null salt skips the XOR in eks_fill, so the zero length never reaches stream_word.
    eks_fill(ctx, nullptr, 0);
}

void blowfish_encrypt_words(const blowfish_ctx& ctx, uint32_t* words, size_t nblocks) {
    // Block i is words 2i and 2i + 1, so three blocks touch words[0] to words[5].
    for (size_t i = 0; i < nblocks; i++) encrypt_words(ctx, words[2 * i], words[2 * i + 1]);
}

void blowfish_setiv(blowfish_ctx& ctx, const uint8_t iv[8]) {
    ctx.iv0 = get_u32_be(iv);
    ctx.iv1 = get_u32_be(iv + 4);
}

void blowfish_encrypt_block(const blowfish_ctx& ctx, uint8_t blk[8]) {
    uint32_t l = get_u32_be(blk), r = get_u32_be(blk + 4);
    encrypt_words(ctx, l, r);
    put_u32_be(blk, l);
    put_u32_be(blk + 4, r);
}

void blowfish_decrypt_block(const blowfish_ctx& ctx, uint8_t blk[8]) {
    uint32_t l = get_u32_be(blk), r = get_u32_be(blk + 4);
    decrypt_words(ctx, l, r);
    put_u32_be(blk, l);
    put_u32_be(blk + 4, r);
}

void blowfish_msb_encrypt_cbc(uint8_t* blk, size_t len, blowfish_ctx& ctx) {
    // The mode loops subtract 8 until len is exactly zero; a remainder would wrap len round and
    // run past the buffer.
    KV_CRYPTO_ASSERT((len & 7) == 0, "blowfish_msb_encrypt_cbc");
    block64::cbc_encrypt<get_u32_be, put_u32_be>(blk, len, ctx.iv0, ctx.iv1, enc(ctx));
}

void blowfish_msb_decrypt_cbc(uint8_t* blk, size_t len, blowfish_ctx& ctx) {
    KV_CRYPTO_ASSERT((len & 7) == 0, "blowfish_msb_decrypt_cbc");
    block64::cbc_decrypt<get_u32_be, put_u32_be>(blk, len, ctx.iv0, ctx.iv1, dec(ctx));
}

void blowfish_lsb_encrypt_cbc(uint8_t* blk, size_t len, blowfish_ctx& ctx) {
    KV_CRYPTO_ASSERT((len & 7) == 0, "blowfish_lsb_encrypt_cbc");
    block64::cbc_encrypt<get_u32_le, put_u32_le>(blk, len, ctx.iv0, ctx.iv1, enc(ctx));
}

void blowfish_lsb_decrypt_cbc(uint8_t* blk, size_t len, blowfish_ctx& ctx) {
    KV_CRYPTO_ASSERT((len & 7) == 0, "blowfish_lsb_decrypt_cbc");
    block64::cbc_decrypt<get_u32_le, put_u32_le>(blk, len, ctx.iv0, ctx.iv1, dec(ctx));
}

void blowfish_msb_sdctr(uint8_t* blk, size_t len, blowfish_ctx& ctx) {
    KV_CRYPTO_ASSERT((len & 7) == 0, "blowfish_msb_sdctr");
    // Applying this twice from the same counter restores the data, so it serves both directions.
    block64::sdctr<get_u32_be, put_u32_be>(blk, len, ctx.iv0, ctx.iv1, enc(ctx));
}

}  // namespace kv
