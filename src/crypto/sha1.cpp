// SHA-1 (FIPS 180-4).
#include <cstring>

#include "common/bytes.h"
#include "common/wipe.h"
#include "crypto/accel_x86.h"
#include "crypto/burn.h"
#include "crypto/cpu_accel.h"
#include "crypto/hash.h"
#include "crypto/md_common.h"

namespace kv {

using md::rol;

// Rounds unrolled with the five working words renamed instead of moved; the
// message schedule rolls through sixteen words.
#define SHA1_W(t) (w[(t) & 15] = rol(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))
// Only e and b change: e becomes the next A and b is rotated in place, so the following step
// passes the names shifted by one instead of moving words. wt has to be expanded exactly once,
// because SHA1_W writes the schedule as it is read.
#define SHA1_STEP(a, b, c, d, e, f, k, wt)       \
    do {                                         \
        e += rol(a, 5) + (f) + (k) + (wt);       \
        b = rol(b, 30);                          \
    } while (0)
// Selects c where a bit of b is 1 and d where it is 0. The arguments are not parenthesised, so
// pass plain names.
#define SHA1_CH(b, c, d) (d ^ (b & (c ^ d)))
#define SHA1_PAR(b, c, d) (b ^ c ^ d)
#define SHA1_MAJ(b, c, d) ((b & c) | (d & (b | c)))
// After five steps each name is back in its starting role, so groups chain without any moves.
#define SHA1_FIVE(F, k, t, W)                        \
    SHA1_STEP(a, b, c, d, e, F(b, c, d), k, W(t));     \
    SHA1_STEP(e, a, b, c, d, F(a, b, c), k, W(t + 1)); \
    SHA1_STEP(d, e, a, b, c, F(e, a, b), k, W(t + 2)); \
    SHA1_STEP(c, d, e, a, b, F(d, e, a), k, W(t + 3)); \
    SHA1_STEP(b, c, d, e, a, F(c, d, e), k, W(t + 4))
#define SHA1_WIN(t) w[t]
#define SHA1_TWENTY(F, k, t, W) \
    SHA1_FIVE(F, k, t, W); SHA1_FIVE(F, k, t + 5, W); SHA1_FIVE(F, k, t + 10, W); SHA1_FIVE(F, k, t + 15, W)

// Takes sixteen words already in native order and updates h in place. The window is copied because
// the schedule overwrites it from round 16 on.
void sha1_block(uint32_t h[5], const uint32_t win[16]) {
    uint32_t w[16];
    std::memcpy(w, win, sizeof w);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    SHA1_FIVE(SHA1_CH, 0x5a827999, 0, SHA1_WIN);
    SHA1_FIVE(SHA1_CH, 0x5a827999, 5, SHA1_WIN);
    SHA1_FIVE(SHA1_CH, 0x5a827999, 10, SHA1_WIN);
    // This group is spelled out because the word source changes inside it: round 15 takes the last
    // message word, round 16 the first computed one. SHA1_W(16) rewrites w[0] from w[13], w[8],
    // w[2] and w[0].
    SHA1_STEP(a, b, c, d, e, SHA1_CH(b, c, d), 0x5a827999, w[15]);
    SHA1_STEP(e, a, b, c, d, SHA1_CH(a, b, c), 0x5a827999, SHA1_W(16));
    SHA1_STEP(d, e, a, b, c, SHA1_CH(e, a, b), 0x5a827999, SHA1_W(17));
    SHA1_STEP(c, d, e, a, b, SHA1_CH(d, e, a), 0x5a827999, SHA1_W(18));
    SHA1_STEP(b, c, d, e, a, SHA1_CH(c, d, e), 0x5a827999, SHA1_W(19));
    SHA1_TWENTY(SHA1_PAR, 0x6ed9eba1, 20, SHA1_W);
    SHA1_TWENTY(SHA1_MAJ, 0x8f1bbcdc, 40, SHA1_W);
    SHA1_TWENTY(SHA1_PAR, 0xca62c1d6, 60, SHA1_W);
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
    // Any sixteen consecutive schedule words determine the message block, so w is as sensitive as
    // the input.
    burn(w, sizeof w);
}

static void sha1_compress(uint32_t h[5], const uint8_t* p) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++) w[i] = get_u32_be(p + 4 * i);
    sha1_block(h, w);
}

// The SHA instructions where the CPU has them; the pool's sha1_block above
// stays portable, as it takes native words.
static void sha1_blocks(uint32_t h[5], const uint8_t* p, size_t n) {
#if defined(__x86_64__)
    if (crypto_accel_active().sha) {
        x86::shani_sha1_blocks(h, p, n);
        return;
    }
#endif
    // n counts 64-byte blocks, not bytes; zero leaves h unchanged.
    for (; n; n--, p += 64) sha1_compress(h, p);
}

void sha1_init(sha1_state& s) {
    static const uint32_t iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    std::memcpy(s.h, iv, sizeof iv);
    s.blkused = 0;
    s.lenhi = s.lenlo = 0;
}

void sha1_update(sha1_state& s, const void* data, size_t len) {
    md::add_length(s.lenhi, s.lenlo, len);
    md::absorb(s.block, s.blkused, static_cast<const uint8_t*>(data), len,
               [&s](const uint8_t* p, size_t n) { sha1_blocks(s.h, p, n); });
}

void sha1_final(sha1_state& s, uint8_t out[20]) {
    uint8_t lenfield[8];
    // The byte count becomes a bit count by a 3-bit shift across both words: lenlo = 0x20000000
    // gives a high word of 1 and a low word of 0.
    put_u32_be(lenfield, (s.lenhi << 3) | (s.lenlo >> 29));
    put_u32_be(lenfield + 4, s.lenlo << 3);
    md::pad(s.block, s.blkused, lenfield, 8, [&s](const uint8_t* p, size_t n) { sha1_blocks(s.h, p, n); });
    for (int i = 0; i < 5; i++) put_u32_be(out + 4 * i, s.h[i]);
    // Wiping also clears the chaining words, so the state needs sha1_init before it is used again.
    smemclr(&s, sizeof s);
}

}  // namespace kv
