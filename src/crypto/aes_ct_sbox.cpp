#include "crypto/aes_ct_sbox.h"

#include <cstring>

#include "common/wipe.h"

namespace kv::aes_detail {

namespace {

using planes = uint64_t[8];  // plane k holds bit k of each of 64 bytes

// 8x8 bit transpose: bit k of byte j becomes bit j of byte k.
inline uint64_t transpose8(uint64_t x) {
    uint64_t t;
    t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
}

void to_planes(const uint8_t bytes[64], planes& p) {
    for (int k = 0; k < 8; k++) p[k] = 0;
    for (int g = 0; g < 8; g++) {
        uint64_t x = 0;
        for (int j = 0; j < 8; j++) x |= uint64_t(bytes[8 * g + j]) << (8 * j);
        uint64_t t = transpose8(x);
        for (int k = 0; k < 8; k++) p[k] |= ((t >> (8 * k)) & 0xff) << (8 * g);
    }
}

void from_planes(const planes& p, uint8_t bytes[64]) {
    for (int g = 0; g < 8; g++) {
        uint64_t t = 0;
        for (int k = 0; k < 8; k++) t |= ((p[k] >> (8 * g)) & 0xff) << (8 * k);
        uint64_t x = transpose8(t);
        for (int j = 0; j < 8; j++) bytes[8 * g + j] = uint8_t(x >> (8 * j));
    }
}

// out = a * b in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1, plane-wise.
void gf_mul(const planes& a, const planes& b, planes& out) {
    uint64_t c[15] = {};
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++) c[i + j] ^= a[i] & b[j];
    for (int k = 14; k >= 8; k--) {  // x^8 = x^4 + x^3 + x + 1
        c[k - 4] ^= c[k];
        c[k - 5] ^= c[k];
        c[k - 7] ^= c[k];
        c[k - 8] ^= c[k];
    }
    for (int i = 0; i < 8; i++) out[i] = c[i];
    smemclr(c, sizeof c);
}

// x^254: the inverse of every non-zero element, 0 for 0.
void gf_inverse(const planes& x, planes& out) {
    planes x2, x3, x6, x7, x12, x15, x30, x60, x120, x127;
    gf_mul(x, x, x2);
    gf_mul(x2, x, x3);
    gf_mul(x3, x3, x6);
    gf_mul(x6, x, x7);
    gf_mul(x6, x6, x12);
    gf_mul(x12, x3, x15);
    gf_mul(x15, x15, x30);
    gf_mul(x30, x30, x60);
    gf_mul(x60, x60, x120);
    gf_mul(x120, x7, x127);
    gf_mul(x127, x127, out);
    for (auto* t : {&x2, &x3, &x6, &x7, &x12, &x15, &x30, &x60, &x120, &x127}) smemclr(*t, sizeof *t);
}

inline uint64_t constant_plane(uint8_t c, int bit) { return uint64_t(0) - uint64_t((c >> bit) & 1); }

// The S-box's affine map: bit i ^= bits i+4..i+7 (mod 8), then ^ 0x63.
void affine(const planes& in, planes& out) {
    for (int i = 0; i < 8; i++)
        out[i] = in[i] ^ in[(i + 4) & 7] ^ in[(i + 5) & 7] ^ in[(i + 6) & 7] ^ in[(i + 7) & 7] ^
                 constant_plane(0x63, i);
}

// Its inverse: bit i = bits i+2, i+5, i+7 (mod 8), then ^ 0x05.
void inverse_affine(const planes& in, planes& out) {
    for (int i = 0; i < 8; i++)
        out[i] = in[(i + 2) & 7] ^ in[(i + 5) & 7] ^ in[(i + 7) & 7] ^ constant_plane(0x05, i);
}

}  // namespace

void sub_bytes_ct(uint8_t* b, size_t n, bool inverse) {
    uint8_t buf[64] = {};
    std::memcpy(buf, b, n);
    planes p, q;
    to_planes(buf, p);
    if (inverse) {
        inverse_affine(p, q);
        gf_inverse(q, p);
    } else {
        gf_inverse(p, q);
        affine(q, p);
    }
    from_planes(p, buf);
    std::memcpy(b, buf, n);
    smemclr(buf, sizeof buf);
    smemclr(p, sizeof p);
    smemclr(q, sizeof q);
}

}  // namespace kv::aes_detail
