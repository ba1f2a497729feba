// UMAC: the key derivation, the three hash layers and the pad.
#include "crypto/umac.h"

#include <cstring>

#include "common/bytes.h"
#include "common/wipe.h"

namespace kv {

namespace {

using u128 = unsigned __int128;
constexpr uint64_t p64 = 0xffffffffffffffc5ull;  // 2^64 - 59
constexpr uint64_t p36 = (uint64_t(1) << 36) - 5;

// KDF(K, index, n): AES_K(index || i) for i = 1, 2, ..., both 64-bit big-endian.
void kdf(aes_ctx& aes, uint64_t index, uint8_t* out, size_t n) {
    uint8_t block[16];
    for (uint64_t i = 1; n; i++) {
        put_u64_be(block, index);
        put_u64_be(block + 8, i);
        aes_encrypt_block(aes, block);
        size_t take = n < 16 ? n : 16;
        std::memcpy(out, block, take);
        out += take;
        n -= take;
    }
    smemclr(block, sizeof block);
}

// x mod 2^64 - 59 for any 128-bit x, without branches.
uint64_t reduce64(u128 x) {
    u128 a = (x >> 64) * 59 + uint64_t(x);
    u128 b = (a >> 64) * 59 + uint64_t(a);
    uint64_t c = uint64_t((b >> 64) * 59 + uint64_t(b));
    u128 e = u128(c) + 59;  // carries out exactly when c >= p
    uint64_t take = 0 - uint64_t(e >> 64);
    return (c & ~take) | (uint64_t(e) & take);
}

// One POLY64 step; words from 2^64 - 2^32 up go in as the marker and m - 59.
uint64_t poly64_step(uint64_t y, uint64_t k, uint64_t m) {
    uint64_t plain = reduce64(u128(k) * y + m);
    uint64_t marked = reduce64(u128(k) * reduce64(u128(k) * y + (p64 - 1)) + (m - 59));
    uint64_t big = 0 - uint64_t(m >= 0xffffffff00000000ull);
    return (plain & ~big) | (marked & big);
}

// NH over len bytes (a positive multiple of 32) with key words from k.
uint64_t nh(const uint32_t* k, const uint8_t* m, size_t len) {
    uint64_t y = 0;
    for (size_t off = 0; off < len; off += 32, k += 8) {
        uint32_t w[8];
        for (int j = 0; j < 8; j++) w[j] = get_u32_le(m + off + 4 * j);
        for (int j = 0; j < 4; j++) y += uint64_t(uint32_t(w[j] + k[j])) * uint32_t(w[j + 4] + k[j + 4]);
    }
    return y;
}

// L1 of iteration it over one chunk of at most 1024 bytes.
uint64_t l1_chunk(const umac_ctx& c, int it, const uint8_t* m, size_t len) {
    const uint32_t* k = c.l1key + 4 * it;
    size_t whole = len & ~size_t(31);
    uint64_t y = whole ? nh(k, m, whole) : 0;
    if (len > whole || len == 0) {
        uint8_t last[32] = {};
        std::memcpy(last, m + whole, len - whole);
        y += nh(k + whole / 4, last, 32);
        smemclr(last, sizeof last);
    }
    return y + uint64_t(len) * 8;
}

uint32_t l3(const umac_ctx& c, int it, uint64_t hi, uint64_t lo) {
    uint64_t y = 0;
    for (int i = 0; i < 8; i++) {
        uint64_t word = i < 4 ? hi : lo;
        uint64_t m = (word >> (48 - 16 * (i % 4))) & 0xffff;
        y += m * c.l3key1[it][i];
    }
    // y < 2^55: two folds and a conditional subtraction reach y mod p36.
    y = (y >> 36) * 5 + (y & ((uint64_t(1) << 36) - 1));
    y = (y >> 36) * 5 + (y & ((uint64_t(1) << 36) - 1));
    uint64_t ge = 0 - uint64_t(y >= p36);
    y -= p36 & ge;
    return uint32_t(y) ^ c.l3key2[it];
}

}  // namespace

void umac_setkey(umac_ctx& c, const uint8_t key[16], int taglen) {
    c.iters = taglen / 4;
    aes_ctx aes;
    aes_setup(aes, 16, key, 16);
    uint8_t buf[1024 + 16 * (umac_max_iters - 1)];
    size_t l1bytes = 1024 + 16 * size_t(c.iters - 1);
    kdf(aes, 1, buf, l1bytes);
    for (size_t i = 0; i < l1bytes / 4; i++) c.l1key[i] = get_u32_be(buf + 4 * i);
    kdf(aes, 2, buf, 24 * size_t(c.iters));
    for (int i = 0; i < c.iters; i++) c.l2key[i] = get_u64_be(buf + 24 * i) & 0x01ffffff01ffffffull;
    kdf(aes, 3, buf, 64 * size_t(c.iters));
    for (int i = 0; i < c.iters; i++)
        for (int j = 0; j < 8; j++) {
            uint64_t k = get_u64_be(buf + 64 * i + 8 * j);
            k = (k >> 36) * 5 + (k & ((uint64_t(1) << 36) - 1));  // < 2^37
            k = (k >> 36) * 5 + (k & ((uint64_t(1) << 36) - 1));
            k -= p36 & (0 - uint64_t(k >= p36));
            c.l3key1[i][j] = k;
        }
    kdf(aes, 4, buf, 4 * size_t(c.iters));
    for (int i = 0; i < c.iters; i++) c.l3key2[i] = get_u32_be(buf + 4 * i);
    kdf(aes, 0, buf, 16);
    aes_setup(c.pdf, 16, buf, 16);
    smemclr(buf, sizeof buf);
    aes_free(aes);
}

void umac_tag(const umac_ctx& c, const uint8_t* msg, size_t len, const uint8_t nonce[8], uint8_t* tag) {
    // The pad: for 64-bit tags the nonce's low bit picks a half of the block.
    uint8_t block[16] = {};
    std::memcpy(block, nonce, 8);
    int half = c.iters == 2 ? (nonce[7] & 1) : 0;
    if (c.iters == 2) block[7] &= 0xfe;
    aes_ctx pdf = c.pdf;
    aes_encrypt_block(pdf, block);
    smemclr(&pdf, sizeof pdf);
    uint8_t pad[16];
    // Both halves are read and masked, so the nonce picks no memory address.
    uint8_t sel = uint8_t(0 - half);
    for (int i = 0; i < 8; i++) pad[i] = uint8_t((block[i] & ~sel) | (block[8 + i] & sel));
    std::memcpy(pad + 8, block + 8, 8);
    for (int it = 0; it < c.iters; it++) {
        uint64_t hi = 0, lo;
        if (len <= 1024) {
            lo = l1_chunk(c, it, msg, len);
        } else {
            uint64_t y = 1;
            for (size_t off = 0; off < len; off += 1024)
                y = poly64_step(y, c.l2key[it], l1_chunk(c, it, msg + off, len - off < 1024 ? len - off : 1024));
            lo = y;
        }
        put_u32_be(tag + 4 * it, l3(c, it, hi, lo) ^ get_u32_be(pad + 4 * it));
    }
    smemclr(block, sizeof block);
    smemclr(pad, sizeof pad);
}

}  // namespace kv
