// AES S-boxes and round tables, computed at compile time from GF(2^8)
// arithmetic (FIPS 197 sections 4 and 5.1.1). Internal to the crypto library.
#pragma once
#include <array>
#include <cstdint>

namespace kv::aes_detail {

constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    for (; b; b >>= 1, a = xtime(a))
        if (b & 1) r ^= a;
    return r;
}

struct tables {
    std::array<uint8_t, 256> sbox{}, inv_sbox{};
    std::array<uint32_t, 256> te[4]{}, td[4]{};
};

constexpr uint32_t ror8(uint32_t x) { return (x >> 8) | (x << 24); }

constexpr tables make_tables() {
    tables t;
    // Walk the multiplicative group with generator 3: p runs over 3^k and q
    // over its inverse 3^-k, so the affine map of q is the S-box entry of p.
    uint8_t p = 1, q = 1;
    do {
        p = uint8_t(p ^ (p << 1) ^ ((p & 0x80) ? 0x1b : 0));
        q ^= uint8_t(q << 1);
        q ^= uint8_t(q << 2);
        q ^= uint8_t(q << 4);
        if (q & 0x80) q ^= 0x09;
        uint8_t s = q;
        for (int i = 1; i < 5; i++) s ^= uint8_t((q << i) | (q >> (8 - i)));
        t.sbox[p] = uint8_t(s ^ 0x63);
    } while (p != 1);
    t.sbox[0] = 0x63;
    for (int x = 0; x < 256; x++) t.inv_sbox[t.sbox[x]] = uint8_t(x);
    for (int x = 0; x < 256; x++) {
        uint8_t s = t.sbox[x], si = t.inv_sbox[x];
        t.te[0][x] = uint32_t(gmul(s, 2)) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8 | gmul(s, 3);
        t.td[0][x] = uint32_t(gmul(si, 14)) << 24 | uint32_t(gmul(si, 9)) << 16 |
                     uint32_t(gmul(si, 13)) << 8 | gmul(si, 11);
        for (int k = 1; k < 4; k++) {
            t.te[k][x] = ror8(t.te[k - 1][x]);
            t.td[k][x] = ror8(t.td[k - 1][x]);
        }
    }
    return t;
}

}  // namespace kv::aes_detail
