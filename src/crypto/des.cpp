// DES (FIPS 46-3), triple DES, and their CBC and SDCTR modes.
#include "crypto/des.h"

#include <cstring>

#include "common/bytes.h"
#include "common/wipe.h"
#include "crypto/block64_modes.h"
#include "crypto/check.h"
#include "crypto/des_tables.h"

namespace kv {

namespace {

using namespace des_detail;

constexpr perm64_table ip_table = make_perm64(IP, false);
constexpr perm64_table fp_table = make_perm64(IP, true);
constexpr sp_table sp = make_sp();

// Each input byte picks a ready-made 64-bit pattern from its own table, byte 0 being the top one.
// A permutation sends each input bit to its own output place, so the eight patterns can simply be
// ORed.
inline uint64_t permute64(const perm64_table& t, uint64_t x) {
    uint64_t r = 0;
    for (int b = 0; b < 8; b++) r |= t[b][(x >> (56 - 8 * b)) & 0xff];
    return r;
}

// Generic permutation for the key schedule: output bit j takes input bit table[j].
uint64_t permute_bits(uint64_t in, int inbits, const uint8_t* table, int outbits) {
    // Table entries count from 1 at the top bit: with inbits 64, entry 1 shifts by 63 and entry 64
    // by 0. The first entry ends up as the highest of the outbits result bits.
    uint64_t out = 0;
    for (int j = 0; j < outbits; j++)
        out = (out << 1) | ((in >> (inbits - table[j])) & 1);
    return out;
}

// f(R, K): the expansion E picks overlapping six-bit groups of R, which the
// 34-bit value e (R with its end bits copied round) lays out four bits apart.
inline uint32_t feistel(uint32_t r, uint32_t k0246, uint32_t k1357) {
    // group(0) is bits 33 to 28 of e, that is r's bit 0 followed by bits 31 to 27; group(7) is r's
    // bits 4 to 0 followed by bit 31.
    uint64_t e = (uint64_t(r & 1) << 33) | (uint64_t(r) << 1) | (r >> 31);
    auto group = [e](int i) { return uint32_t(e >> (28 - 4 * i)) & 0x3f; };
    // The >> 24 terms need no mask because des_setkey leaves the top two bits of each subkey word
    // clear, which keeps these indexes below 64.
    return sp[0][group(0) ^ (k0246 >> 24)] ^ sp[1][group(1) ^ (k1357 >> 24)] ^
           sp[2][group(2) ^ ((k0246 >> 16) & 0x3f)] ^ sp[3][group(3) ^ ((k1357 >> 16) & 0x3f)] ^
           sp[4][group(4) ^ ((k0246 >> 8) & 0x3f)] ^ sp[5][group(5) ^ ((k1357 >> 8) & 0x3f)] ^
           sp[6][group(6) ^ (k0246 & 0x3f)] ^ sp[7][group(7) ^ (k1357 & 0x3f)];
}

// Sixteen rounds on the permuted halves; decryption runs the subkeys backwards.
inline void rounds(const des_ctx& c, uint32_t& l, uint32_t& r, bool decrypt) {
    for (int i = 0; i < 16; i++) {
        int k = decrypt ? 15 - i : i;
        uint32_t t = l ^ feistel(r, c.k0246[k], c.k1357[k]);
        l = r;
        r = t;
    }
    uint32_t t = l;  // undo the last swap
    l = r;
    r = t;
}

inline void split(uint64_t x, uint32_t& l, uint32_t& r) { l = uint32_t(x >> 32); r = uint32_t(x); }
inline uint64_t join(uint32_t l, uint32_t r) { return (uint64_t(l) << 32) | r; }

// One DES on a block given as two words; IP and FP around the rounds.
inline void des_words(const des_ctx& c, uint32_t& hi, uint32_t& lo, bool decrypt) {
    uint32_t l, r;
    split(permute64(ip_table, join(hi, lo)), l, r);
    rounds(c, l, r, decrypt);
    split(permute64(fp_table, join(l, r)), hi, lo);
}

// EDE in one go: FP and IP between the stages cancel, so only the outer pair runs.
inline void des3_words(const des_ctx c[3], uint32_t& hi, uint32_t& lo, bool decrypt) {
    uint32_t l, r;
    split(permute64(ip_table, join(hi, lo)), l, r);
    if (!decrypt) {
        rounds(c[0], l, r, false);
        rounds(c[1], l, r, true);
        rounds(c[2], l, r, false);
    } else {
        // Undoing E(K1) D(K2) E(K3) takes the stages last to first with each direction flipped.
        // With three equal keys two stages cancel and the result is single DES.
        rounds(c[2], l, r, true);
        rounds(c[1], l, r, false);
        rounds(c[0], l, r, true);
    }
    split(permute64(fp_table, join(l, r)), hi, lo);
}

}  // namespace

void des_setkey(des_ctx& ctx, const uint8_t key[8]) {
    uint64_t cd = permute_bits(get_u64_be(key), 64, PC1, 56);
    uint32_t c = uint32_t(cd >> 28) & 0x0fffffff, d = uint32_t(cd) & 0x0fffffff;
    for (int i = 0; i < 16; i++) {
        // c and d carry over from round to round, so the rotations add up. The mask keeps them at
        // 28 bits: 0x8000000 rotated once gives 0x0000001.
        for (int s = 0; s < SHIFTS[i]; s++) {
            c = ((c << 1) | (c >> 27)) & 0x0fffffff;
            d = ((d << 1) | (d >> 27)) & 0x0fffffff;
        }
        uint64_t k = permute_bits((uint64_t(c) << 28) | d, 56, PC2, 48);
        // g(0) is the top six bits of the 48-bit subkey. Even groups go in one word and odd groups
        // in the other, a byte apart, in the positions feistel takes them from.
        auto g = [k](int n) { return uint32_t(k >> (42 - 6 * n)) & 0x3f; };
        ctx.k0246[i] = g(0) << 24 | g(2) << 16 | g(4) << 8 | g(6);
        ctx.k1357[i] = g(1) << 24 | g(3) << 16 | g(5) << 8 | g(7);
    }
    // The IV is cleared here, so des_setiv has to come after des_setkey.
    ctx.iv0 = ctx.iv1 = 0;
}

void des_setiv(des_ctx& ctx, const uint8_t iv[8]) {
    ctx.iv0 = get_u32_be(iv);
    ctx.iv1 = get_u32_be(iv + 4);
}

void des_encrypt_block(const des_ctx& ctx, uint8_t blk[8]) {
    uint32_t hi = get_u32_be(blk), lo = get_u32_be(blk + 4);
    des_words(ctx, hi, lo, false);
    put_u32_be(blk, hi);
    put_u32_be(blk + 4, lo);
}

void des_decrypt_block(const des_ctx& ctx, uint8_t blk[8]) {
    uint32_t hi = get_u32_be(blk), lo = get_u32_be(blk + 4);
    des_words(ctx, hi, lo, true);
    put_u32_be(blk, hi);
    put_u32_be(blk + 4, lo);
}

void des_cbc_encrypt(uint8_t* blk, size_t len, des_ctx& ctx) {
    KV_CRYPTO_ASSERT((len & 7) == 0, "des_cbc_encrypt");
    block64::cbc_encrypt<get_u32_be, put_u32_be>(blk, len, ctx.iv0, ctx.iv1,
                [&ctx](uint32_t& a, uint32_t& b) { des_words(ctx, a, b, false); });
}

void des_cbc_decrypt(uint8_t* blk, size_t len, des_ctx& ctx) {
    KV_CRYPTO_ASSERT((len & 7) == 0, "des_cbc_decrypt");
    block64::cbc_decrypt<get_u32_be, put_u32_be>(blk, len, ctx.iv0, ctx.iv1,
                [&ctx](uint32_t& a, uint32_t& b) { des_words(ctx, a, b, true); });
}

void des_cbc3_encrypt(uint8_t* blk, size_t len, des_ctx ctx[3]) {
    KV_CRYPTO_ASSERT((len & 7) == 0, "des_cbc3_encrypt");
    block64::cbc_encrypt<get_u32_be, put_u32_be>(blk, len, ctx[0].iv0, ctx[0].iv1,
                [ctx](uint32_t& a, uint32_t& b) { des3_words(ctx, a, b, false); });
}

void des_cbc3_decrypt(uint8_t* blk, size_t len, des_ctx ctx[3]) {
    KV_CRYPTO_ASSERT((len & 7) == 0, "des_cbc3_decrypt");
    block64::cbc_decrypt<get_u32_be, put_u32_be>(blk, len, ctx[0].iv0, ctx[0].iv1,
                [ctx](uint32_t& a, uint32_t& b) { des3_words(ctx, a, b, true); });
}

// Counter mode encrypts the counter and XORs the result into the data, so this one function both
// encrypts and decrypts.
void des_sdctr3(uint8_t* blk, size_t len, des_ctx ctx[3]) {
    KV_CRYPTO_ASSERT((len & 7) == 0, "des_sdctr3");
    block64::sdctr<get_u32_be, put_u32_be>(blk, len, ctx[0].iv0, ctx[0].iv1,
                   [ctx](uint32_t& a, uint32_t& b) { des3_words(ctx, a, b, false); });
}

// Each pass runs over the whole buffer before the next one starts, and the middle one decrypts
// with chaining of its own, so for longer data the output generally differs from des_cbc3_encrypt
// under the same keys.
void des_3cbc_encrypt(uint8_t* blk, size_t len, des_ctx ctx[3]) {
    KV_CRYPTO_ASSERT((len & 7) == 0, "des_3cbc_encrypt");
    des_cbc_encrypt(blk, len, ctx[0]);
    des_cbc_decrypt(blk, len, ctx[1]);
    des_cbc_encrypt(blk, len, ctx[2]);
}

void des_3cbc_decrypt(uint8_t* blk, size_t len, des_ctx ctx[3]) {
    KV_CRYPTO_ASSERT((len & 7) == 0, "des_3cbc_decrypt");
    des_cbc_decrypt(blk, len, ctx[2]);
    des_cbc_encrypt(blk, len, ctx[1]);
    des_cbc_decrypt(blk, len, ctx[0]);
}

namespace {

// K1 is expanded twice, because each pass takes its IV from its own context.
void ssh1_key_contexts(des_ctx ctx[3], const uint8_t key[16]) {
    des_setkey(ctx[0], key);
    des_setkey(ctx[1], key + 8);
    des_setkey(ctx[2], key);
}

// Keys go first, as des_setkey would zero an IV set earlier.
void pem_contexts(des_ctx ctx[3], const uint8_t key[24], const uint8_t iv[8]) {
    for (int i = 0; i < 3; i++) des_setkey(ctx[i], key + 8 * i);
    des_setiv(ctx[0], iv);
}

}  // namespace

void des3_encrypt_ssh1_key(const uint8_t key[16], uint8_t* blk, size_t len) {
    des3_ctx c;
    // The guard is in place before the subkeys are filled in, so they are cleared when the
    // function returns.
    wipe_on_exit wipe(c);
    ssh1_key_contexts(c.k, key);
    des_3cbc_encrypt(blk, len, c.k);
}

void des3_decrypt_ssh1_key(const uint8_t key[16], uint8_t* blk, size_t len) {
    des3_ctx c;
    wipe_on_exit wipe(c);
    ssh1_key_contexts(c.k, key);
    des_3cbc_decrypt(blk, len, c.k);
}

// The context lives for one call, so a repeated call starts again from iv rather than carrying on
// the chain; long data has to go in one piece.
void des3_encrypt_pem(const uint8_t key[24], const uint8_t iv[8], uint8_t* blk, size_t len) {
    des3_ctx c;
    wipe_on_exit wipe(c);
    pem_contexts(c.k, key, iv);
    des_cbc3_encrypt(blk, len, c.k);
}

void des3_decrypt_pem(const uint8_t key[24], const uint8_t iv[8], uint8_t* blk, size_t len) {
    des3_ctx c;
    wipe_on_exit wipe(c);
    pem_contexts(c.k, key, iv);
    des_cbc3_decrypt(blk, len, c.k);
}

}  // namespace kv
