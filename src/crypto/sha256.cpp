// SHA-256 (FIPS 180-4).
#include <cstring>

#include "common/bytes.h"
#include "common/wipe.h"
#include "crypto/accel_x86.h"
#include "crypto/burn.h"
#include "crypto/cpu_accel.h"
#include "crypto/hash.h"
#include "crypto/md_common.h"
#include "crypto/sha256_k.h"

namespace kv {

using md::ror;

// The 16-byte alignment is required by the SHA-instruction path, which reads four constants at a
// time with the aligned load _mm_load_si128.
alignas(16) const uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

const uint32_t* const K = sha256_k;

// Fully unrolled; the schedule rolls through sixteen words, each computed in
// the round that first needs it.
#define S256_S0(x) (ror(x, 7) ^ ror(x, 18) ^ ((x) >> 3))
#define S256_S1(x) (ror(x, 17) ^ ror(x, 19) ^ ((x) >> 10))
// Before the update w[i & 15] still holds W[i-16], which is why += completes the recurrence. For i
// = 16 it adds terms from w[14], w[9] and w[1] to w[0]. Rounds must run in ascending order and
// expand this once each, or later words are built from the wrong inputs.
#define S256_W(i) (w[(i) & 15] += S256_S1(w[((i) - 2) & 15]) + w[((i) - 7) & 15] + S256_S0(w[((i) - 15) & 15]))
#define S256_WIN(i) w[i]
// Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and b ^ c is the previous round's
// a ^ b: the two alternate in x and y.
#define S256_ROUND(a, b, c, d, e, f, g, h, i, W, ab, bc)                               \
    do {                                                                             \
        uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + (g ^ (e & (f ^ g))) + \
                      K[i] + W(i);                                                   \
        ab = a ^ b;                                                                  \
        uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + (b ^ (ab & bc));        \
        d += t1;                                                                     \
        h = t1 + t2;                                                                 \
    } while (0)

// Eight rounds bring the eight names back to their starting roles. As eight is even, x and y are
// back in theirs too, so the next group can read y as the previous a ^ b.
#define S256_EIGHT(i, W)                                        \
    S256_ROUND(a, b, c, d, e, f, g, h, i + 0, W, x, y);        \
    S256_ROUND(h, a, b, c, d, e, f, g, i + 1, W, y, x);        \
    S256_ROUND(g, h, a, b, c, d, e, f, i + 2, W, x, y);        \
    S256_ROUND(f, g, h, a, b, c, d, e, i + 3, W, y, x);        \
    S256_ROUND(e, f, g, h, a, b, c, d, i + 4, W, x, y);        \
    S256_ROUND(d, e, f, g, h, a, b, c, i + 5, W, y, x);        \
    S256_ROUND(c, d, e, f, g, h, a, b, i + 6, W, x, y);        \
    S256_ROUND(b, c, d, e, f, g, h, a, i + 7, W, y, x)

// Compresses one 64-byte block into hs. Message words are read big-endian whatever the byte order
// of the host.
void sha256_compress(uint32_t hs[8], const uint8_t* p) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++) w[i] = get_u32_be(p + 4 * i);
    uint32_t a = hs[0], b = hs[1], c = hs[2], d = hs[3], e = hs[4], f = hs[5], g = hs[6], h = hs[7];
    // The first round has no predecessor to supply its b ^ c, so y is seeded by hand; x is written
    // before it is read.
    uint32_t x, y = b ^ c;
    // Rounds 0 to 15 use the message words as loaded; from round 16 on each round computes its
    // word in place.
    S256_EIGHT(0, S256_WIN); S256_EIGHT(8, S256_WIN);
    S256_EIGHT(16, S256_W); S256_EIGHT(24, S256_W); S256_EIGHT(32, S256_W);
    S256_EIGHT(40, S256_W); S256_EIGHT(48, S256_W); S256_EIGHT(56, S256_W);
    // Adding the old chaining value makes the compression one-way; the rounds alone could be run
    // backwards.
    hs[0] += a; hs[1] += b; hs[2] += c; hs[3] += d; hs[4] += e; hs[5] += f; hs[6] += g; hs[7] += h;
    burn(w, sizeof w);
}

// Both paths take and leave h in the same A to H order, so the state does not depend on which one
// ran.
void sha256_blocks(uint32_t h[8], const uint8_t* p, size_t n) {
#if defined(__x86_64__)
    if (crypto_accel_active().sha) {
        x86::shani_sha256_blocks(h, p, n);
        return;
    }
#endif
    for (; n; n--, p += 64) sha256_compress(h, p);
}

}  // namespace

void sha256_init(sha256_state& s) {
    static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // Loads the starting chaining value; blkused = 0 marks the block buffer empty, so its old
    // bytes need no clearing.
    std::memcpy(s.h, iv, sizeof iv);
    s.blkused = 0;
    s.lenhi = s.lenlo = 0;
}

void sha256_update(sha256_state& s, const void* data, size_t len) {
    // The length is kept in bytes over two 32-bit words and turned into bits only in sha256_final.
    md::add_length(s.lenhi, s.lenlo, len);
    md::absorb(s.block, s.blkused, static_cast<const uint8_t*>(data), len,
               [&s](const uint8_t* p, size_t n) { sha256_blocks(s.h, p, n); });
}

void sha256_final(sha256_state& s, uint8_t out[32]) {
    uint8_t lenfield[8];
    // Multiplies the 64-bit byte count by 8: the top three bits of lenlo move into the high word.
    // A 3-byte message gives 0 and 24.
    put_u32_be(lenfield, (s.lenhi << 3) | (s.lenlo >> 29));
    put_u32_be(lenfield + 4, s.lenlo << 3);
    // The length field is built first and then handed to the padding, which runs the last
    // compression; s.h is the digest only after this call.
    md::pad(s.block, s.blkused, lenfield, 8, [&s](const uint8_t* p, size_t n) { sha256_blocks(s.h, p, n); });
    for (int i = 0; i < 8; i++) put_u32_be(out + 4 * i, s.h[i]);
    smemclr(&s, sizeof s);
}

}  // namespace kv
