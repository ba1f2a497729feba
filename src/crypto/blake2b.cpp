// BLAKE2b after RFC 7693 section 3: the compression function F with its
// twelve rounds of the mixing function G over the message schedule SIGMA.
#include "crypto/blake2b.h"

#include <cstring>

#include "common/wipe.h"

namespace kv {

namespace {

// Starting chain value, and also the upper half of the work vector in every compress call.
constexpr uint64_t iv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// Each row is the order in which one round takes the sixteen message words, two for each g call.
constexpr uint8_t sigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// n must be 1 to 63, since 0 would shift by 64; g uses 32, 24, 16 and 63.
inline uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Reads little-endian whatever the byte order of the machine.
inline uint64_t load64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

// Mixes two message words into four words of v. Additions wrap mod 2^64, and each line uses the
// result of the one before, so the order is fixed.
inline void g(uint64_t* v, int a, int b, int c, int d, uint64_t x, uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 63);
}

// Folds one full block into s.h. The byte counter enters the mix, so count must already have
// included this block; last inverts a word so that a final block differs from an inner one.
void compress(blake2b_state& s, const uint8_t* block, bool last) {
    uint64_t m[16], v[16];
    for (int i = 0; i < 16; i++) m[i] = load64(block + 8 * i);
    for (int i = 0; i < 8; i++) { v[i] = s.h[i]; v[i + 8] = iv[i]; }
    v[12] ^= s.t[0];
    v[13] ^= s.t[1];
    if (last) v[14] = ~v[14];
    for (const auto& sg : sigma) {
        // Four calls on the columns of the 4 by 4 work vector, then four on its diagonals, so that
        // each round spreads changes across all of it.
        g(v, 0, 4, 8, 12, m[sg[0]], m[sg[1]]);
        g(v, 1, 5, 9, 13, m[sg[2]], m[sg[3]]);
        g(v, 2, 6, 10, 14, m[sg[4]], m[sg[5]]);
        g(v, 3, 7, 11, 15, m[sg[6]], m[sg[7]]);
        g(v, 0, 5, 10, 15, m[sg[8]], m[sg[9]]);
        g(v, 1, 6, 11, 12, m[sg[10]], m[sg[11]]);
        g(v, 2, 7, 8, 13, m[sg[12]], m[sg[13]]);
        g(v, 3, 4, 9, 14, m[sg[14]], m[sg[15]]);
    }
    for (int i = 0; i < 8; i++) s.h[i] ^= v[i] ^ v[i + 8];
    smemclr(m, sizeof m);
    smemclr(v, sizeof v);
}

void count(blake2b_state& s, size_t n) {
    s.t[0] += n;
    // An unsigned sum smaller than what was added has wrapped, so the carry goes to the high word.
    if (s.t[0] < n) s.t[1]++;
}

}  // namespace

bool blake2b_init(blake2b_state& s, size_t outlen, const void* key, size_t keylen) {
    if (outlen == 0 || outlen > blake2b_max_out || keylen > 64) return false;
    std::memset(&s, 0, sizeof s);
    for (int i = 0; i < 8; i++) s.h[i] = iv[i];
    // Digest and key lengths become part of the start value, so a shorter digest is not a prefix
    // of a longer one. An unkeyed 32-byte digest xors in 0x01010020.
    s.h[0] ^= 0x01010000ULL ^ (uint64_t(keylen) << 8) ^ outlen;
    s.outlen = outlen;
    if (keylen) {
        std::memcpy(s.buf, key, keylen);
        // Marking the buffer full makes update compress the key block once data arrives, or final
        // compress it as the last block if none does.
        s.buflen = blake2b_block;  // the key block is a whole (zero-padded) block
    }
    return true;
}

void blake2b_update(blake2b_state& s, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        // The last block is compressed only at final, with its flag set.
        if (s.buflen == blake2b_block) {
            // Counted before compress, which reads the counter. For 200 bytes the first 128 are
            // counted here when the other 72 arrive, and final adds those 72.
            count(s, blake2b_block);
            compress(s, s.buf, false);
            s.buflen = 0;
        }
        size_t take = blake2b_block - s.buflen;
        if (take > len) take = len;
        std::memcpy(s.buf + s.buflen, p, take);
        s.buflen += take;
        p += take;
        len -= take;
    }
}

void blake2b_final(blake2b_state& s, uint8_t* out) {
    // Counts only the bytes present, before the zero padding is added. An empty unkeyed message is
    // thus one zero block with counter 0.
    count(s, s.buflen);
    std::memset(s.buf + s.buflen, 0, blake2b_block - s.buflen);
    compress(s, s.buf, true);
    for (size_t i = 0; i < s.outlen; i++) out[i] = uint8_t(s.h[i / 8] >> (8 * (i % 8)));
    // The wipe clears outlen and the chain value too, so the state needs blake2b_init before it is
    // used again.
    smemclr(&s, sizeof s);
}

bool blake2b_digest(const void* data, size_t len, uint8_t* out, size_t outlen) {
    blake2b_state s;
    // A refused output length returns before out is written.
    if (!blake2b_init(s, outlen)) return false;
    blake2b_update(s, data, len);
    blake2b_final(s, out);
    return true;
}

}  // namespace kv
