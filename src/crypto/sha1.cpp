// SHA-1 (FIPS 180-4).
#include <cstring>

#include "common/bytes.h"
#include "common/wipe.h"
#include "crypto/hash.h"
#include "crypto/md_common.h"

namespace kv {

using md::rol;

void sha1_block(uint32_t h[5], const uint32_t win[16]) {
    uint32_t w[16];
    std::memcpy(w, win, sizeof w);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    // Rolling 16-word schedule: word t lives in w[t & 15].
    auto next = [&w](int t) {
        uint32_t x = w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15];
        return w[t & 15] = rol(x, 1);
    };
    auto round = [&](uint32_t f, uint32_t k, uint32_t wt) {
        uint32_t tmp = rol(a, 5) + f + e + k + wt;
        e = d; d = c; c = rol(b, 30); b = a; a = tmp;
    };
    for (int t = 0; t < 16; t++) round((b & c) | (~b & d), 0x5a827999, w[t]);
    for (int t = 16; t < 20; t++) round((b & c) | (~b & d), 0x5a827999, next(t));
    for (int t = 20; t < 40; t++) round(b ^ c ^ d, 0x6ed9eba1, next(t));
    for (int t = 40; t < 60; t++) round((b & c) | (b & d) | (c & d), 0x8f1bbcdc, next(t));
    for (int t = 60; t < 80; t++) round(b ^ c ^ d, 0xca62c1d6, next(t));
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
    smemclr(w, sizeof w);
}

static void sha1_compress(uint32_t h[5], const uint8_t* p) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++) w[i] = get_u32_be(p + 4 * i);
    sha1_block(h, w);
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
               [&s](const uint8_t* p) { sha1_compress(s.h, p); });
}

void sha1_final(sha1_state& s, uint8_t out[20]) {
    uint8_t lenfield[8];
    put_u32_be(lenfield, (s.lenhi << 3) | (s.lenlo >> 29));
    put_u32_be(lenfield + 4, s.lenlo << 3);
    md::pad(s.block, s.blkused, lenfield, 8, [&s](const uint8_t* p) { sha1_compress(s.h, p); });
    for (int i = 0; i < 5; i++) put_u32_be(out + 4 * i, s.h[i]);
    smemclr(&s, sizeof s);
}

}  // namespace kv
