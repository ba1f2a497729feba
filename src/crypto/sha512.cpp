// SHA-512 and SHA-384 (FIPS 180-4).
#include <cstring>

#include "common/bytes.h"
#include "common/wipe.h"
#include "crypto/burn.h"
#include "crypto/hash.h"
#include "crypto/md_common.h"

namespace kv {

using md::ror64;

namespace {

// One constant per round, indexed by the round number 0 to 79.
const uint64_t K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

// Fully unrolled, with the schedule rolling through sixteen words.
#define S512_S0(x) (ror64(x, 1) ^ ror64(x, 8) ^ ((x) >> 7))
#define S512_S1(x) (ror64(x, 19) ^ ror64(x, 61) ^ ((x) >> 6))
// The slot still holds W[i-16] when += adds the other three terms. For i = 16, w[0] gains
// S512_S1(w[14]), w[9] and S512_S0(w[1]). Each round must expand this once and in ascending order,
// as it overwrites the schedule.
#define S512_W(i) (w[(i) & 15] += S512_S1(w[((i) - 2) & 15]) + w[((i) - 7) & 15] + S512_S0(w[((i) - 15) & 15]))
#define S512_WIN(i) w[i]
// Only d and h are assigned: d becomes the next E and h the next A. t1 and t2 are both taken
// before h is overwritten, as t1 needs its old value. W(i) appears once because S512_W has a side
// effect.
#define S512_ROUND(a, b, c, d, e, f, g, h, i, W)                                            \
    do {                                                                                  \
        uint64_t t1 = h + (ror64(e, 14) ^ ror64(e, 18) ^ ror64(e, 41)) + (g ^ (e & (f ^ g))) + \
                      K[i] + W(i);                                                        \
        uint64_t t2 = (ror64(a, 28) ^ ror64(a, 34) ^ ror64(a, 39)) + ((a & b) | (c & (a | b))); \
        d += t1;                                                                          \
        h = t1 + t2;                                                                      \
    } while (0)

// The names shift by one each round and are back in place after eight, so groups follow each other
// without moving words.
#define S512_EIGHT(i, W)                              \
    S512_ROUND(a, b, c, d, e, f, g, h, i + 0, W);    \
    S512_ROUND(h, a, b, c, d, e, f, g, i + 1, W);    \
    S512_ROUND(g, h, a, b, c, d, e, f, i + 2, W);    \
    S512_ROUND(f, g, h, a, b, c, d, e, i + 3, W);    \
    S512_ROUND(e, f, g, h, a, b, c, d, i + 4, W);    \
    S512_ROUND(d, e, f, g, h, a, b, c, i + 5, W);    \
    S512_ROUND(c, d, e, f, g, h, a, b, i + 6, W);    \
    S512_ROUND(b, c, d, e, f, g, h, a, i + 7, W)

// Compresses one 128-byte block into hs; its sixteen words are big-endian.
void sha512_compress(uint64_t hs[8], const uint8_t* p) {
    uint64_t w[16];
    for (int i = 0; i < 16; i++) w[i] = get_u64_be(p + 8 * i);
    uint64_t a = hs[0], b = hs[1], c = hs[2], d = hs[3], e = hs[4], f = hs[5], g = hs[6], h = hs[7];
    // The first sixteen rounds read the block as loaded. The other sixty-four compute their words
    // in place, which makes 80 in all.
    S512_EIGHT(0, S512_WIN); S512_EIGHT(8, S512_WIN);
    S512_EIGHT(16, S512_W); S512_EIGHT(24, S512_W); S512_EIGHT(32, S512_W); S512_EIGHT(40, S512_W);
    S512_EIGHT(48, S512_W); S512_EIGHT(56, S512_W); S512_EIGHT(64, S512_W); S512_EIGHT(72, S512_W);
    hs[0] += a; hs[1] += b; hs[2] += c; hs[3] += d; hs[4] += e; hs[5] += f; hs[6] += g; hs[7] += h;
    // The last sixteen schedule words are enough to work back to the message block, so they are
    // not left on the stack.
    burn(w, sizeof w);
}

// Taking the array by reference keeps its length in the type: sizeof iv is 64 here, where a
// pointer parameter would give only the pointer's size.
void start_from(sha512_state& s, const uint64_t (&iv)[8]) {
    std::memcpy(s.h, iv, sizeof iv);
    s.blkused = 0;
    std::memset(s.len, 0, sizeof s.len);
}

}  // namespace

void sha512_init(sha512_state& s) {
    static const uint64_t iv[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                   0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                   0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    start_from(s, iv);
}

// SHA-384 is SHA-512 from its own initial value, cut to 48 bytes.
void sha384_init(sha512_state& s) {
    // Updates go through sha512_update as for SHA-512; what differs is this starting value and the
    // shorter final.
    static const uint64_t iv[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                   0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                   0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
    start_from(s, iv);
}

void sha384_final(sha512_state& s, uint8_t out[48]) {
    // sha512_final writes 64 bytes and out has room for 48, so the digest goes through a local
    // buffer. The 16 bytes cut off are not part of a SHA-384 digest and are wiped with the rest. s
    // itself is cleared by sha512_final.
    uint8_t full[64];
    sha512_final(s, full);
    std::memcpy(out, full, 48);
    smemclr(full, sizeof full);
}

void sha512_update(sha512_state& s, const void* data, size_t len) {
    // 128-bit byte count, most significant word first.
    uint64_t add = uint64_t(len);
    // Adds from the least significant word s.len[3] upwards and stops once nothing is left to
    // carry. With s.len[3] = 0xffffffff and one more byte, sum is 0x100000000: the word becomes 0
    // and 1 carries into s.len[2].
    for (int i = 3; i >= 0 && add; i--) {
        uint64_t sum = uint64_t(s.len[i]) + (add & 0xffffffffu);
        s.len[i] = uint32_t(sum);
        // The upper half of a long length and the carry move on together to the next word.
        add = (add >> 32) + (sum >> 32);
    }
    // sha512_compress handles a single block, so each_block<128> wraps it for runs of blocks.
    md::absorb(s.block, s.blkused, static_cast<const uint8_t*>(data), len,
               md::each_block<128>([&s](const uint8_t* p) { sha512_compress(s.h, p); }));
}

void sha512_final(sha512_state& s, uint8_t out[64]) {
    uint8_t lenfield[16];
    for (int i = 0; i < 4; i++) {
        // Turns bytes into bits by shifting the 128-bit count left by 3, each word taking the top
        // three bits of the one below. A count of 0x20000000 bytes yields the words 0, 0, 1, 0.
        // The last word has no lower neighbour, so i < 3 keeps the read inside s.len.
        uint32_t bits = (s.len[i] << 3) | (i < 3 ? s.len[i + 1] >> 29 : 0);
        put_u32_be(lenfield + 4 * i, bits);
    }
    // The length field is 16 bytes here, against 8 in SHA-1 and SHA-256.
    md::pad(s.block, s.blkused, lenfield, 16, md::each_block<128>([&s](const uint8_t* p) { sha512_compress(s.h, p); }));
    for (int i = 0; i < 8; i++) put_u64_be(out + 8 * i, s.h[i]);
    // The state is unusable after this until one of the init functions runs again.
    smemclr(&s, sizeof s);
}

}  // namespace kv
