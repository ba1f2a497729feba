// Internal to the elliptic-curve code: points of a short Weierstrass curve
// y^2 = x^3 - 3x + b in projective coordinates (X : Y : Z), with the
// complete formulas of Renes, Costello and Batina (2016, algorithms 4 and 6):
// one sequence of field operations for every pair of points, the point at
// infinity (0 : 1 : 0) and doubling included, so no case needs a branch.
// Scalar multiplication uses a fixed 4-bit window and reads the table of
// multiples by scanning all of it; multiples of the generator come from a
// table of every digit position, built once.
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/ct.h"
#include "crypto/ec_field.h"

namespace kv::ec {

// FP and FN: the field and scalar arithmetic, mont_field<N> or a type with
// its members and the same contract (ec_field4.h).
template <size_t N, class FP = mont_field<N>, class FN = mont_field<N>>
struct curve_params {
    static constexpr size_t limb_count = N;
    FP p;              // the field
    FN n;              // the group order, for scalar arithmetic
    limbs<N> b;        // Montgomery form
    limbs<N> gx, gy;   // Montgomery form
    size_t bytes;      // field element and scalar bytes
    int bits;
};

template <size_t N>
struct point {
    limbs<N> x, y, z;
};

template <class Cv>
point<Cv::limb_count> infinity(const Cv& c) {
    return {{}, c.p.one, {}};
}

// r = a + b, for any a and b (r may be either of them).
template <class Cv, size_t N>
void point_add(const Cv& c, point<N>& r, const point<N>& a, const point<N>& b) {
    const auto& F = c.p;
    limbs<N> tmp[8];
    limbs<N>&t0 = tmp[0], &t1 = tmp[1], &t2 = tmp[2], &t3 = tmp[3], &t4 = tmp[4], &x3 = tmp[5], &y3 = tmp[6],
             &z3 = tmp[7];
    F.mul(t0, a.x, b.x);
    F.mul(t1, a.y, b.y);
    F.mul(t2, a.z, b.z);
    F.add(t3, a.x, a.y);
    F.add(t4, b.x, b.y);
    F.mul(t3, t3, t4);
    F.add(t4, t0, t1);
    F.sub(t3, t3, t4);
    F.add(t4, a.y, a.z);
    F.add(x3, b.y, b.z);
    F.mul(t4, t4, x3);
    F.add(x3, t1, t2);
    F.sub(t4, t4, x3);
    F.add(x3, a.x, a.z);
    F.add(y3, b.x, b.z);
    F.mul(x3, x3, y3);
    F.add(y3, t0, t2);
    F.sub(y3, x3, y3);
    F.mul(z3, c.b, t2);
    F.sub(x3, y3, z3);
    F.add(z3, x3, x3);
    F.add(x3, x3, z3);
    F.sub(z3, t1, x3);
    F.add(x3, t1, x3);
    F.mul(y3, c.b, y3);
    F.add(t1, t2, t2);
    F.add(t2, t1, t2);
    F.sub(y3, y3, t2);
    F.sub(y3, y3, t0);
    F.add(t1, y3, y3);
    F.add(y3, t1, y3);
    F.add(t1, t0, t0);
    F.add(t0, t1, t0);
    F.sub(t0, t0, t2);
    F.mul(t1, t4, y3);
    F.mul(t2, t0, y3);
    F.mul(y3, x3, z3);
    F.add(y3, y3, t2);
    F.mul(x3, t3, x3);
    F.sub(x3, x3, t1);
    F.mul(z3, t4, z3);
    F.mul(t1, t3, t0);
    F.add(z3, z3, t1);
    r.x = x3;
    r.y = y3;
    r.z = z3;
    smemclr(tmp, sizeof tmp);
}

// r = 2a (r may be a).
template <class Cv, size_t N>
void point_double(const Cv& c, point<N>& r, const point<N>& a) {
    const auto& F = c.p;
    limbs<N> tmp[7];
    limbs<N>&t0 = tmp[0], &t1 = tmp[1], &t2 = tmp[2], &t3 = tmp[3], &x3 = tmp[4], &y3 = tmp[5], &z3 = tmp[6];
    F.sqr(t0, a.x);
    F.sqr(t1, a.y);
    F.sqr(t2, a.z);
    F.mul(t3, a.x, a.y);
    F.add(t3, t3, t3);
    F.mul(z3, a.x, a.z);
    F.add(z3, z3, z3);
    F.mul(y3, c.b, t2);
    F.sub(y3, y3, z3);
    F.add(x3, y3, y3);
    F.add(y3, x3, y3);
    F.sub(x3, t1, y3);
    F.add(y3, t1, y3);
    F.mul(y3, x3, y3);
    F.mul(x3, x3, t3);
    F.add(t3, t2, t2);
    F.add(t2, t2, t3);
    F.mul(z3, c.b, z3);
    F.sub(z3, z3, t2);
    F.sub(z3, z3, t0);
    F.add(t3, z3, z3);
    F.add(z3, z3, t3);
    F.add(t3, t0, t0);
    F.add(t0, t3, t0);
    F.sub(t0, t0, t2);
    F.mul(t0, t0, z3);
    F.add(y3, y3, t0);
    F.mul(t0, a.y, a.z);
    F.add(t0, t0, t0);
    F.mul(z3, t0, z3);
    F.sub(x3, x3, z3);
    F.mul(z3, t0, t1);
    F.add(z3, z3, z3);
    F.add(z3, z3, z3);
    r.x = x3;
    r.y = y3;
    r.z = z3;
    smemclr(tmp, sizeof tmp);
}

// r = k * p for a scalar of c.bytes big-endian bytes (any value, even >= n).
template <class Cv, size_t N>
void point_mul(const Cv& c, point<N>& r, const point<N>& p, const uint8_t* k) {
    point<N> table[16];
    table[0] = infinity(c);
    table[1] = p;
    for (int i = 2; i < 16; i++) {
        if (i % 2 == 0) point_double(c, table[i], table[i / 2]);
        else point_add(c, table[i], table[i - 1], p);
    }
    point<N> acc = infinity(c), pick;
    for (size_t i = 0; i < 2 * c.bytes; i++) {
        if (i) {
            for (int j = 0; j < 4; j++) point_double(c, acc, acc);
        }
        unsigned digit = (k[i / 2] >> (i % 2 ? 0 : 4)) & 15;
        point_lookup(pick, table, 16, digit);
        point_add(c, acc, acc, pick);
    }
    r = acc;
    smemclr(table, sizeof table);
    smemclr(&acc, sizeof acc);
    smemclr(&pick, sizeof pick);
}

// r = table[digit] with every entry read, for a secret digit below count.
template <size_t N>
void point_lookup(point<N>& r, const point<N>* table, unsigned count, unsigned digit) {
    r = table[0];
    for (unsigned j = 1; j < count; j++) {
        uint64_t hit = ~ct_nonzero_mask(uint64_t(j ^ digit));
        ct_select(r.x, r.x, table[j].x, hit);
        ct_select(r.y, r.y, table[j].y, hit);
        ct_select(r.z, r.z, table[j].z, hit);
    }
}

// The fixed-base table for point_mul_base: 16 entries per 4-bit digit of a
// scalar of c.bytes bytes, entry j of digit i being j * 16^i * G.
template <class Cv, size_t N>
void base_table_build(const Cv& c, point<N>* table) {
    point<N> base = {c.gx, c.gy, c.p.one};
    for (size_t i = 0; i < 2 * c.bytes; i++) {
        point<N>* row = table + 16 * i;
        row[0] = infinity(c);
        row[1] = base;
        for (int j = 2; j < 16; j++) point_add(c, row[j], row[j - 1], base);
        point_add(c, base, row[15], base);
    }
}

// r = k * G from the table: one addition per digit and no doubling.
template <class Cv, size_t N>
void point_mul_base(const Cv& c, point<N>& r, const point<N>* table, const uint8_t* k) {
    point<N> acc = infinity(c), pick;
    for (size_t i = 0; i < 2 * c.bytes; i++) {
        unsigned digit = (k[c.bytes - 1 - i / 2] >> (i % 2 ? 4 : 0)) & 15;
        point_lookup(pick, table + 16 * i, 16, digit);
        point_add(c, acc, acc, pick);
    }
    r = acc;
    smemclr(&acc, sizeof acc);
    smemclr(&pick, sizeof pick);
}

// Affine coordinates (plain, not Montgomery form); false for infinity.
template <class Cv, size_t N>
bool point_affine(const Cv& c, limbs<N>& x, limbs<N>& y, const point<N>& p) {
    limbs<N> zinv, t;
    c.p.inv(zinv, p.z);
    c.p.mul(t, p.x, zinv);
    c.p.from_mont(x, t);
    c.p.mul(t, p.y, zinv);
    c.p.from_mont(y, t);
    // Only a broken input (a scalar that is a multiple of the order) ends
    // there, so whether it did is no secret.
    bool at_infinity = ct_public_value(ct_is_zero_mask(p.z)) != 0;
    smemclr(&zinv, sizeof zinv);
    smemclr(&t, sizeof t);
    return !at_infinity;
}

}  // namespace kv::ec
