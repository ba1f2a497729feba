// Internal to the elliptic-curve code: points of a short Weierstrass curve
// y^2 = x^3 - 3x + b in projective coordinates (X : Y : Z), with the
// complete formulas of Renes, Costello and Batina (2016, algorithms 4 and 6):
// one sequence of field operations for every pair of points, the point at
// infinity (0 : 1 : 0) and doubling included, so no case needs a branch.
// Scalar multiplication uses a fixed 4-bit window and reads the table of
// multiples by scanning all of it (on Jacobian coordinates, whose doubling
// is cheaper); multiples of the generator come from a table of every digit
// position, built once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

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

// Jacobian coordinates (X : Y : Z) stand for (X/Z^2, Y/Z^3), infinity has
// Z = 0; the same storage as point<N>. Doubling is cheaper there, but the
// addition below has exceptional cases, so only point_mul uses them, where
// the scalar's range rules the cases out.

// r = 2a for a = -3 (dbl-2001-b), any a, infinity staying infinity.
template <class Cv, size_t N>
void jacobian_double(const Cv& c, point<N>& r, const point<N>& a) {
    const auto& F = c.p;
    limbs<N> tmp[6];
    limbs<N>&delta = tmp[0], &gamma = tmp[1], &beta = tmp[2], &alpha = tmp[3], &t = tmp[4], &u = tmp[5];
    F.sqr(delta, a.z);
    F.sqr(gamma, a.y);
    F.mul(beta, a.x, gamma);
    F.sub(t, a.x, delta);
    F.add(u, a.x, delta);
    F.mul(alpha, t, u);
    F.add(t, alpha, alpha);
    F.add(alpha, alpha, t);  // 3 (x - delta)(x + delta)
    F.add(t, a.y, a.z);
    F.sqr(t, t);
    F.sub(t, t, gamma);
    F.sub(r.z, t, delta);
    F.add(beta, beta, beta);
    F.add(beta, beta, beta);  // 4 beta
    F.sqr(t, alpha);
    F.sub(t, t, beta);
    F.sub(r.x, t, beta);
    F.sub(t, beta, r.x);
    F.mul(t, alpha, t);
    F.sqr(gamma, gamma);
    F.add(gamma, gamma, gamma);
    F.add(gamma, gamma, gamma);
    F.add(gamma, gamma, gamma);  // 8 gamma^2
    F.sub(r.y, t, gamma);
    smemclr(tmp, sizeof tmp);
}

// The shared end of both additions: X3 = rr^2 - J - 2V and
// Y3 = rr (V - X3) - 2 S1 J (s1 and t are overwritten).
template <class F, size_t N>
void jacobian_sum_xy(const F& f, point<N>& sum, const limbs<N>& rr, const limbs<N>& j, const limbs<N>& v,
                     limbs<N>& s1, limbs<N>& t) {
    f.sqr(t, rr);
    f.sub(t, t, j);
    f.sub(t, t, v);
    f.sub(sum.x, t, v);
    f.sub(t, v, sum.x);
    f.mul(t, rr, t);
    f.mul(s1, s1, j);
    f.add(s1, s1, s1);
    f.sub(sum.y, t, s1);
}

// Jacobian (X : Y : Z) to projective (X Z : Y : Z^3); infinity stays so.
template <class Cv, size_t N>
void jacobian_to_projective(const Cv& c, point<N>& r, const point<N>& a) {
    limbs<N> z2;
    c.p.sqr(z2, a.z);
    c.p.mul(r.x, a.x, a.z);
    r.y = a.y;
    c.p.mul(r.z, z2, a.z);
    smemclr(&z2, sizeof z2);
}

// r = a + b (add-2007-bl) for a != b and a != -b; when either is infinity
// the other is the answer, chosen by mask. r may be a.
template <class Cv, size_t N>
void jacobian_add(const Cv& c, point<N>& r, const point<N>& a, const point<N>& b) {
    const auto& F = c.p;
    limbs<N> tmp[10];
    limbs<N>&z1z1 = tmp[0], &z2z2 = tmp[1], &u1 = tmp[2], &u2 = tmp[3], &s1 = tmp[4], &s2 = tmp[5], &h = tmp[6],
             &i = tmp[7], &j = tmp[8], &t = tmp[9];
    point<N> sum;
    F.sqr(z1z1, a.z);
    F.sqr(z2z2, b.z);
    F.mul(u1, a.x, z2z2);
    F.mul(u2, b.x, z1z1);
    F.mul(s1, a.y, b.z);
    F.mul(s1, s1, z2z2);
    F.mul(s2, b.y, a.z);
    F.mul(s2, s2, z1z1);
    F.sub(h, u2, u1);
    F.add(i, h, h);
    F.sqr(i, i);
    F.mul(j, h, i);
    F.sub(s2, s2, s1);
    F.add(s2, s2, s2);  // rr = 2 (s2 - s1)
    F.mul(u1, u1, i);   // V
    jacobian_sum_xy(F, sum, s2, j, u1, s1, t);
    F.add(t, a.z, b.z);
    F.sqr(t, t);
    F.sub(t, t, z1z1);
    F.sub(t, t, z2z2);
    F.mul(sum.z, t, h);
    const uint64_t a_inf = ct_is_zero_mask(a.z), b_inf = ct_is_zero_mask(b.z);
    point<N> keep_a = a;
    ct_select(sum.x, sum.x, b.x, a_inf);
    ct_select(sum.y, sum.y, b.y, a_inf);
    ct_select(sum.z, sum.z, b.z, a_inf);
    ct_select(r.x, sum.x, keep_a.x, b_inf);
    ct_select(r.y, sum.y, keep_a.y, b_inf);
    ct_select(r.z, sum.z, keep_a.z, b_inf);
    smemclr(tmp, sizeof tmp);
    smemclr(&sum, sizeof sum);
    smemclr(&keep_a, sizeof keep_a);
}

// r = k * p for a scalar of c.bytes big-endian bytes with 0 < k < n and p
// not infinity, in projective form. A fixed 4-bit window on Jacobian
// coordinates: with k in that range the running sum before each addition
// is 16 m p for 0 < 16 m < n (or infinity) and the entry d p with d < 16,
// so the addition never meets equal or opposite points; the table's own
// entries d p + p never do either.
template <class Cv, size_t N>
void point_mul(const Cv& c, point<N>& r, const point<N>& p, const uint8_t* k) {
    point<N> table[16];
    table[0] = {c.p.one, c.p.one, {}};
    table[1] = p;
    jacobian_double(c, table[2], p);
    for (int i = 3; i < 16; i++) jacobian_add(c, table[i], table[i - 1], p);
    point<N> acc = table[0], pick;
    for (size_t i = 0; i < 2 * c.bytes; i++) {
        if (i) {
            for (int j = 0; j < 4; j++) jacobian_double(c, acc, acc);
        }
        unsigned digit = (k[i / 2] >> (i % 2 ? 0 : 4)) & 15;
        point_lookup(pick, table, 16, digit);
        jacobian_add(c, acc, acc, pick);
    }
    jacobian_to_projective(c, r, acc);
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

// r = a + (x2, y2), the second point affine in Montgomery form
// (madd-2007-bl), for a != +-(x2, y2); a at infinity gives (x2, y2), and a
// skip mask of all ones leaves a. r may be a.
template <class Cv, size_t N>
void jacobian_add_affine(const Cv& c, point<N>& r, const point<N>& a, const limbs<N>& x2, const limbs<N>& y2,
                         uint64_t skip) {
    const auto& F = c.p;
    limbs<N> tmp[9];
    limbs<N>&z1z1 = tmp[0], &u2 = tmp[1], &s2 = tmp[2], &h = tmp[3], &hh = tmp[4], &i = tmp[5], &j = tmp[6],
             &v = tmp[7], &t = tmp[8];
    point<N> sum;
    F.sqr(z1z1, a.z);
    F.mul(u2, x2, z1z1);
    F.mul(s2, y2, a.z);
    F.mul(s2, s2, z1z1);
    F.sub(h, u2, a.x);
    F.sqr(hh, h);
    F.add(i, hh, hh);
    F.add(i, i, i);  // 4 HH
    F.mul(j, h, i);
    F.sub(s2, s2, a.y);
    F.add(s2, s2, s2);  // rr = 2 (S2 - Y1)
    F.mul(v, a.x, i);
    u2 = a.y;
    jacobian_sum_xy(F, sum, s2, j, v, u2, t);
    F.add(t, a.z, h);
    F.sqr(t, t);
    F.sub(t, t, z1z1);
    F.sub(sum.z, t, hh);
    const uint64_t a_inf = ct_is_zero_mask(a.z);
    ct_select(sum.x, sum.x, x2, a_inf);
    ct_select(sum.y, sum.y, y2, a_inf);
    ct_select(sum.z, sum.z, c.p.one, a_inf);
    ct_select(r.x, sum.x, a.x, skip);
    ct_select(r.y, sum.y, a.y, skip);
    ct_select(r.z, sum.z, a.z, skip);
    smemclr(tmp, sizeof tmp);
    smemclr(&sum, sizeof sum);
}

// The fixed-base table for point_mul_base: 16 entries per 4-bit digit of a
// scalar of c.bytes bytes, entry j of digit i being j * 16^i * G in affine
// form (z = 1; entry 0 unused). The Z coordinates are inverted together
// (prefix products and one inversion).
template <class Cv, size_t N>
void base_table_build(const Cv& c, point<N>* table) {
    const auto& F = c.p;
    const size_t count = 32 * c.bytes;
    point<N> base = {c.gx, c.gy, F.one};
    for (size_t i = 0; i < 2 * c.bytes; i++) {
        point<N>* row = table + 16 * i;
        row[0] = base;  // a stand-in with z = 1, never read
        row[1] = base;
        for (int j = 2; j < 16; j++) point_add(c, row[j], row[j - 1], base);
        point_add(c, base, row[15], base);
    }
    std::vector<limbs<N>> prefix(count);
    prefix[0] = table[0].z;
    for (size_t i = 1; i < count; i++) F.mul(prefix[i], prefix[i - 1], table[i].z);
    limbs<N> inv, zinv;
    F.inv(inv, prefix[count - 1]);
    for (size_t i = count; i-- > 0;) {
        if (i) {
            F.mul(zinv, inv, prefix[i - 1]);
            F.mul(inv, inv, table[i].z);
        } else {
            zinv = inv;
        }
        F.mul(table[i].x, table[i].x, zinv);
        F.mul(table[i].y, table[i].y, zinv);
        table[i].z = F.one;
    }
}

// r = k * G from the table, for 0 <= k < n: one mixed addition per digit
// and no doubling. The running sum before digit i is below 16^i G and the
// entry a multiple of 16^i G, so they are never equal or opposite.
template <class Cv, size_t N>
void point_mul_base(const Cv& c, point<N>& r, const point<N>* table, const uint8_t* k) {
    point<N> acc = {c.p.one, c.p.one, {}};
    limbs<N> px, py;
    for (size_t i = 0; i < 2 * c.bytes; i++) {
        unsigned digit = (k[c.bytes - 1 - i / 2] >> (i % 2 ? 4 : 0)) & 15;
        const point<N>* row = table + 16 * i;
        px = row[1].x;
        py = row[1].y;
        for (unsigned j = 2; j < 16; j++) {
            uint64_t hit = ~ct_nonzero_mask(uint64_t(j ^ digit));
            ct_select(px, px, row[j].x, hit);
            ct_select(py, py, row[j].y, hit);
        }
        jacobian_add_affine(c, acc, acc, px, py, ~ct_nonzero_mask(uint64_t(digit)));
    }
    jacobian_to_projective(c, r, acc);
    smemclr(&acc, sizeof acc);
    smemclr(&px, sizeof px);
    smemclr(&py, sizeof py);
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
