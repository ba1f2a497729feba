// Ed25519 point arithmetic. Fixed-base multiplication reads a table of
// j * 16^i * B (j = 1..8, i = 0..63) by scanning whole rows with masks, with
// the scalar in signed radix-16 digits; nothing indexes or branches on it.
#include "crypto/ge25519.h"

#include <memory>

#include "common/wipe.h"

namespace kv {

namespace {

// Constants of RFC 8032 section 5.1 in radix 2^51: d = -121665/121666, 2d,
// sqrt(-1) = 2^((p-1)/4), and the base point B (y = 4/5, x even).
constexpr fe25519 fe_d{{0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029, 0x739c663a03cbb, 0x52036cee2b6ff}};
constexpr fe25519 fe_d2{{0x69b9426b2f159, 0x35050762add7a, 0x3cf44c0038052, 0x6738cc7407977, 0x2406d9dc56dff}};
constexpr fe25519 fe_sqrtm1{
    {0x61b274a0ea0b0, 0x0d5a5fc8f189d, 0x7ef5e9cbd0c60, 0x78595a6804c9e, 0x2b8324804fc1d}};
constexpr ge_p3 base_point{
    {{0x62d608f25d51a, 0x412a4b4f6592a, 0x75b7171a4b31d, 0x1ff60527118fe, 0x216936d3cd6e5}},
    {{0x6666666666658, 0x4cccccccccccc, 0x1999999999999, 0x3333333333333, 0x6666666666666}},
    {{1, 0, 0, 0, 0}},
    {{0x68ab3a5b7dda3, 0x00eea2a5eadbb, 0x2af8df483c27e, 0x332b375274732, 0x67875f0fd78b7}}};

// A point ready to be added: Y + X, Y - X, 2 Z, 2 d T.
struct ge_cached {
    fe25519 YplusX, YminusX, Z2, T2d;
};

void identity(ge_p3& p) {
    fe_zero(p.X);
    fe_one(p.Y);
    fe_one(p.Z);
    fe_zero(p.T);
}

void cached_identity(ge_cached& c) {
    fe_one(c.YplusX);
    fe_one(c.YminusX);
    fe_zero(c.Z2);
    c.Z2.v[0] = 2;
    fe_zero(c.T2d);
}

void to_cached(ge_cached& c, const ge_p3& p) {
    fe_add(c.YplusX, p.Y, p.X);
    fe_sub(c.YminusX, p.Y, p.X);
    fe_add(c.Z2, p.Z, p.Z);
    fe_mul(c.T2d, p.T, fe_d2);
}

// r = p + q (complete: also right for p = q and for the identity).
void add(ge_p3& r, const ge_p3& p, const ge_cached& q) {
    fe25519 a, b, c, d, e, f, g, h;
    fe_sub(a, p.Y, p.X);
    fe_mul(a, a, q.YminusX);
    fe_add(b, p.Y, p.X);
    fe_mul(b, b, q.YplusX);
    fe_mul(c, p.T, q.T2d);
    fe_mul(d, p.Z, q.Z2);
    fe_sub(e, b, a);
    fe_sub(f, d, c);
    fe_add(g, d, c);
    fe_add(h, b, a);
    fe_mul(r.X, e, f);
    fe_mul(r.Y, g, h);
    fe_mul(r.T, e, h);
    fe_mul(r.Z, f, g);
}

void dbl(ge_p3& r, const ge_p3& p) {
    fe25519 a, b, c, e, f, g, h;
    fe_sq(a, p.X);
    fe_sq(b, p.Y);
    fe_sq(c, p.Z);
    fe_add(c, c, c);
    fe_add(h, a, b);
    fe_add(e, p.X, p.Y);
    fe_sq(e, e);
    fe_sub(e, h, e);
    fe_sub(g, a, b);
    fe_add(f, c, g);
    fe_mul(r.X, e, f);
    fe_mul(r.Y, g, h);
    fe_mul(r.T, e, h);
    fe_mul(r.Z, f, g);
}

void cached_cmov(ge_cached& t, const ge_cached& u, uint64_t bit) {
    fe_cmov(t.YplusX, u.YplusX, bit);
    fe_cmov(t.YminusX, u.YminusX, bit);
    fe_cmov(t.Z2, u.Z2, bit);
    fe_cmov(t.T2d, u.T2d, bit);
}

// -(x, y) = (-x, y): Y + X and Y - X trade places, T changes sign.
void cached_cneg(ge_cached& t, uint64_t bit) {
    fe_cswap(t.YplusX, t.YminusX, bit);
    fe25519 n;
    fe_neg(n, t.T2d);
    fe_cmov(t.T2d, n, bit);
}

struct base_table {
    ge_cached row[64][8];  // row[i][j] = (j + 1) * 16^i * B
};

const base_table& table() {
    static const std::unique_ptr<base_table> t = [] {
        auto tab = std::make_unique<base_table>();
        ge_p3 p = base_point;
        for (int i = 0; i < 64; i++) {
            ge_p3 acc = p;
            ge_cached pc;
            to_cached(pc, p);
            for (int j = 0; j < 8; j++) {
                to_cached(tab->row[i][j], acc);
                add(acc, acc, pc);
            }
            for (int k = 0; k < 4; k++) dbl(p, p);
        }
        return tab;
    }();
    return *t;
}

uint64_t equal_small(uint32_t a, uint32_t b) { return uint64_t(((a ^ b) - 1) >> 31); }

}  // namespace

void ge_neg(ge_p3& r, const ge_p3& p) {
    fe_neg(r.X, p.X);
    r.Y = p.Y;
    r.Z = p.Z;
    fe_neg(r.T, p.T);
}

void ge_encode(uint8_t out[32], const ge_p3& p) {
    fe25519 zi, x, y;
    fe_invert(zi, p.Z);
    fe_mul(x, p.X, zi);
    fe_mul(y, p.Y, zi);
    fe_tobytes(out, y);
    out[31] |= uint8_t(fe_isnegative(x) << 7);
}

bool ge_decode(ge_p3& p, const uint8_t in[32]) {
    uint8_t sign = in[31] >> 7;
    fe25519 y;
    fe_frombytes(y, in);
    uint8_t check[32];
    fe_tobytes(check, y);
    for (int i = 0; i < 32; i++)
        if (check[i] != (i == 31 ? in[31] & 0x7f : in[i])) return false;  // y >= p
    // x^2 = u / v with u = y^2 - 1, v = d y^2 + 1; x = u v^3 (u v^7)^((p-5)/8).
    fe25519 one, u, v, v3, x, t;
    fe_one(one);
    fe_sq(u, y);
    fe_mul(v, u, fe_d);
    fe_sub(u, u, one);
    fe_add(v, v, one);
    fe_sq(v3, v);
    fe_mul(v3, v3, v);
    fe_sq(t, v3);
    fe_mul(t, t, v);
    fe_mul(t, t, u);  // u v^7
    fe_pow_p58(t, t);
    fe_mul(t, t, v3);
    fe_mul(x, t, u);
    fe25519 vx2;
    fe_sq(vx2, x);
    fe_mul(vx2, vx2, v);
    fe_sub(t, vx2, u);
    if (!fe_iszero(t)) {
        fe_add(t, vx2, u);
        if (!fe_iszero(t)) return false;  // u / v has no square root
        fe_mul(x, x, fe_sqrtm1);
    }
    if (fe_iszero(x) && sign) return false;
    if (fe_isnegative(x) != sign) fe_neg(x, x);
    p.X = x;
    p.Y = y;
    fe_one(p.Z);
    fe_mul(p.T, x, y);
    return true;
}

void ge_scalarmult_base(ge_p3& r, const uint8_t a[32]) {
    int8_t e[64];
    for (int i = 0; i < 32; i++) {
        e[2 * i] = int8_t(a[i] & 15);
        e[2 * i + 1] = int8_t(a[i] >> 4);
    }
    // Digits into [-8, 8]: a below 2^255 leaves the top digit at most 8.
    int8_t carry = 0;
    for (int i = 0; i < 63; i++) {
        e[i] = int8_t(e[i] + carry);
        carry = int8_t((e[i] + 8) >> 4);
        e[i] = int8_t(e[i] - (carry << 4));
    }
    e[63] = int8_t(e[63] + carry);
    const base_table& tab = table();
    identity(r);
    ge_cached t;
    for (int i = 0; i < 64; i++) {
        uint64_t neg = uint8_t(e[i]) >> 7;
        uint32_t mag = uint32_t(e[i] - int8_t((0 - int(neg)) & (e[i] << 1)));
        cached_identity(t);
        for (int j = 0; j < 8; j++) cached_cmov(t, tab.row[i][j], equal_small(mag, uint32_t(j + 1)));
        cached_cneg(t, neg);
        add(r, r, t);
    }
    smemclr(e, sizeof e);
    smemclr(&t, sizeof t);
}

void ge_double_scalarmult_vartime(ge_p3& r, const uint8_t a[32], const ge_p3& p, const uint8_t b[32]) {
    ge_cached pm[16];  // j * P
    ge_p3 acc;
    identity(acc);
    for (int j = 0; j < 16; j++) {
        to_cached(pm[j], acc);
        ge_cached pc;
        to_cached(pc, p);
        add(acc, acc, pc);
    }
    identity(acc);
    for (int i = 63; i >= 0; i--) {
        for (int k = 0; k < 4; k++) dbl(acc, acc);
        int nib = (a[i / 2] >> (4 * (i & 1))) & 15;
        if (nib) add(acc, acc, pm[nib]);
    }
    ge_p3 bb;
    ge_scalarmult_base(bb, b);
    ge_cached bc;
    to_cached(bc, bb);
    add(r, acc, bc);
}

}  // namespace kv
