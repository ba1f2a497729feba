// P-256, P-384 and P-521: the curve constants (FIPS 186-4 appendix D.1.2),
// ECDH, and ECDSA signing with RFC 6979 nonces and verification.
#include "crypto/ecc.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "common/wipe.h"
#include "crypto/ct.h"
#include "crypto/ec_field4.h"
#include "crypto/ec_point.h"
#include "crypto/hash.h"
#include "crypto/random_pool.h"

namespace kv {

namespace {

using ec::limbs;
using ec::mont_field;

// Reads the digits from the right, so `bit` is the weight of the current one and limb 0 ends up
// least significant: "1f" puts 15 at bit 0 and 1 at bit 4. The string must hold hex digits only
// and at most 16 * N of them; the 132 digits of a P-521 constant fit the 144 of nine limbs.
template <size_t N>
constexpr limbs<N> from_hex(std::string_view hex) {
    limbs<N> r{};
    size_t bit = 0;
    for (size_t i = hex.size(); i-- > 0; bit += 4) {
        char ch = hex[i];
        // Setting bit 0x20 folds upper case to lower, so 'A' and 'a' both give 10. Digits sort
        // before letters in ASCII, which makes the single comparison enough.
        uint64_t d = ch <= '9' ? uint64_t(ch - '0') : uint64_t((ch | 0x20) - 'a' + 10);
        r.v[bit / 64] |= d << (bit % 64);
    }
    return r;
}

// The moduli go in as plain integers, while b and the base point are stored in Montgomery form
// modulo p, ready for the point formulas. Any code that mixes them with plain coordinates has to
// convert first.
template <size_t N, class FP = mont_field<N>, class FN = mont_field<N>>
constexpr ec::curve_params<N, FP, FN> make_curve(int bits, const char* p, const char* n, const char* b,
                                                 const char* gx, const char* gy) {
    ec::curve_params<N, FP, FN> c{};
    const mont_field<N> fp = mont_field<N>::make(from_hex<N>(p));
    c.p = FP{fp};
    c.n = FN{mont_field<N>::make(from_hex<N>(n))};
    fp.to_mont(c.b, from_hex<N>(b));
    fp.to_mont(c.gx, from_hex<N>(gx));
    fp.to_mont(c.gy, from_hex<N>(gy));
    c.bits = bits;
    // Rounds up to whole bytes: 521 bits give 528 / 8 = 66.
    c.bytes = size_t(bits + 7) / 8;
    return c;
}

// A tag ties a limb count to its field types and constants, and curve_ops takes everything it
// knows about a curve from it. This one names its own field types, where the P-384 and P-521 tags
// keep the mont_field default.
struct p256_tag {
    static constexpr size_t N = 4;
    using params_type = ec::curve_params<N, ec::p256_field, ec::field4_any>;
    // Constants, so the compiler sees the modulus in every product.
    static constexpr params_type c = make_curve<N, ec::p256_field, ec::field4_any>(
            256, "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
            "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",
            "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
            "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
            "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
    static const params_type& params() { return c; }
};

struct p384_tag {
    static constexpr size_t N = 6;
    // Constants, so the compiler sees the modulus in every product.
    using params_type = ec::curve_params<N>;
    static constexpr params_type c = make_curve<N>(
            384,
            "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff",
            "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973",
            "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef",
            "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7",
            "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f");
    static const params_type& params() { return c; }
};

// Nine limbs are 576 bits, so the top limb carries only 9 bits of a 521-bit value. The hex strings
// are padded to 66 whole bytes, hence their leading zeros.
struct p521_tag {
    static constexpr size_t N = 9;
    // Constants, so the compiler sees the modulus in every product.
    using params_type = ec::curve_params<N>;
    static constexpr params_type c = make_curve<N>(
            521,
            "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
            "ffffffffffffffffffffffffffffffffffff",
            "01fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0148f709"
            "a5d03bb5c9b8899c47aebb6fb71e91386409",
            "0051953eb9618e1c9a1f929a21a0b68540eea2da725b99b315f3b8b489918ef109e156193951ec7e937b1652c0bd3bb1"
            "bf073573df883d2c34f1ef451fd46b503f00",
            "00c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127a2ff"
            "a8de3348b3c1856a429bf97e7e31c2e5bd66",
            "011839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b9013fad"
            "0761353c7086a272c24088be94769fd16650");
    static const params_type& params() { return c; }
};

// Wipes a set of limb vectors when the scope ends.
template <size_t N, size_t K>
struct wiped_limbs {
    limbs<N> v[K] = {};
    ~wiped_limbs() { smemclr(v, sizeof v); }
};

// The leftmost `bits` bits of a byte string as an integer (RFC 6979 bits2int).
template <size_t N>
limbs<N> bits2int(const uint8_t* p, size_t len, int bits) {
    // A string shorter than the curve is used whole and unshifted: a 64-byte digest on P-521 is
    // simply a 512-bit integer.
    size_t take = std::min(len, size_t(bits + 7) / 8);
    limbs<N> r = ec::from_be<N>(p, take);
    // Nonzero only when the size is not a multiple of 8 and the input is long enough: P-521 takes
    // 66 bytes, 528 bits, and must drop the lowest 7.
    size_t excess = 8 * take > size_t(bits) ? 8 * take - size_t(bits) : 0;
    if (excess) {
        // Going upwards, each limb takes its new high bits from a neighbour not yet shifted, so
        // this works in place. The test on excess is needed because a shift by 64 would be
        // undefined.
        for (size_t i = 0; i < N; i++) r.v[i] = (r.v[i] >> excess) | (i + 1 < N ? r.v[i + 1] << (64 - excess) : 0);
    }
    return r;
}

// a mod m for a < 2m, in constant time.
template <size_t N>
void reduce_once(limbs<N>& a, const limbs<N>& m) {
    limbs<N> t;
    // A borrow means a was already below m and stays; otherwise the difference replaces it. With m
    // = 13, 15 becomes 2 and 7 stays 7. The borrow is widened to a full mask so that no branch
    // depends on a.
    uint64_t borrow = ec::sub_borrow(t, a, m);
    ec::ct_select(a, t, a, uint64_t(0) - borrow);
    smemclr(&t, sizeof t);
}

// HMAC over a hash_alg for the nonce generator; the key is one digest long
// and out may be the key.
bool hmac_parts(const hash_alg* h, const uint8_t* key,
                std::initializer_list<std::pair<const uint8_t*, size_t>> parts, uint8_t* out) {
    // These sizes hold a block of up to 128 bytes and a digest of up to 64; sign() refuses larger
    // hashes before it gets here.
    uint8_t ipad[128], opad[128], inner[64];
    size_t block = size_t(h->blocklen), hlen = size_t(h->hlen);
    std::memset(ipad, 0x36, block);
    std::memset(opad, 0x5c, block);
    // HMAC pads the key with zeros to a full block, and XOR with zero changes nothing, so the
    // bytes past hlen keep the bare pad value.
    for (size_t i = 0; i < hlen; i++) ipad[i] ^= key[i], opad[i] ^= key[i];
    void* in = h->start();
    void* outer = in ? h->start() : nullptr;
    if (outer) {
        h->update(in, ipad, block);
        for (auto& part : parts) h->update(in, part.first, part.second);
        h->final(in, inner);
        h->update(outer, opad, block);
        h->update(outer, inner, hlen);
        // out is written only after the key and all parts have been absorbed, which is why it may
        // overlap the key or a part, as sign() does with K and V.
        h->final(outer, out);
    } else if (in) {
        // The second start failed. The first state is still finished, not abandoned, and its
        // digest is discarded.
        h->final(in, inner);
    }
    smemclr(ipad, sizeof ipad);
    smemclr(opad, sizeof opad);
    smemclr(inner, sizeof inner);
    return outer != nullptr;
}

template <class Tag>
struct curve_ops {
    static constexpr size_t N = Tag::N;
    using lv = limbs<N>;
    using pt = ec::point<N>;

    static const typename Tag::params_type& C() { return Tag::params(); }

    // Both tests are evaluated and joined with &, not &&, so the time taken does not tell which
    // one failed.
    static uint64_t scalar_ok_mask(const lv& d) {
        return ~ec::ct_is_zero_mask(d) & ec::ct_less_mask(d, C().n.m);
    }

    static bool valid_scalar(const uint8_t* d) {
        lv k = ec::from_be<N>(d, C().bytes);
        uint64_t ok = scalar_ok_mask(k);
        smemclr(&k, sizeof k);
        return ct_public_value(ok) != 0;  // the verdict, not the key
    }

    // Decodes and checks a peer's point into projective Montgomery form.
    static bool decode(pt& out, const uint8_t* p, size_t len) {
        const auto& c = C();
        // The length is tested first, so p[0] is never read from an empty string. P-256 needs
        // exactly 65 bytes; the point at infinity, a single byte in SEC 1, cannot get through.
        if (len != 1 + 2 * c.bytes || p[0] != 0x04) return false;
        lv x = ec::from_be<N>(p + 1, c.bytes), y = ec::from_be<N>(p + 1 + c.bytes, c.bytes);
        // Without this, a small x and x + p could both stand for the same point.
        if (!ec::ct_less_mask(x, c.p.m) || !ec::ct_less_mask(y, c.p.m)) return false;
        lv xm, ym, lhs, rhs, t;
        c.p.to_mont(xm, x);
        c.p.to_mont(ym, y);
        // The curve equation y^2 = x^3 - 3x + b, with both sides in Montgomery form so that they
        // can be compared directly.
        c.p.sqr(lhs, ym);
        c.p.sqr(rhs, xm);
        c.p.mul(rhs, rhs, xm);  // x^3
        c.p.add(t, xm, xm);
        c.p.add(t, t, xm);
        c.p.sub(rhs, rhs, t);   // - 3x
        c.p.add(rhs, rhs, c.b);
        if (!ec::ct_equal_mask(lhs, rhs)) return false;
        out = {xm, ym, c.p.one};
        return true;
    }

    static bool valid_point(const uint8_t* p, size_t len) {
        pt q;
        return decode(q, p, len);
    }

    // d * G through the fixed-base table, built on first use (public data).
    static void mul_base(pt& r, const uint8_t* d) {
        // A static local is initialised once, even with several threads arriving together, and
        // each curve gets its own. The size is 16 points for each half byte of the scalar: 16 * 2
        // * 32 = 1024 for P-256.
        static const std::vector<pt> table = [] {
            std::vector<pt> t(16 * 2 * C().bytes);
            ec::base_table_build(C(), t.data());
            return t;
        }();
        ec::point_mul_base(C(), r, table.data(), d);
    }

    static void encode(uint8_t* out, const lv& x, const lv& y) {
        out[0] = 0x04;
        ec::to_be(out + 1, C().bytes, x);
        ec::to_be(out + 1 + C().bytes, C().bytes, y);
    }

    // The range check rules out d = 0 and multiples of n, whose product would be infinity and have
    // no affine form. On failure out is left untouched.
    static bool public_point(uint8_t* out, const uint8_t* d) {
        if (!valid_scalar(d)) return false;
        pt r;
        wiped_limbs<N, 2> xy;
        mul_base(r, d);
        bool ok = point_affine(C(), xy.v[0], xy.v[1], r);
        if (ok) encode(out, xy.v[0], xy.v[1]);
        smemclr(&r, sizeof r);
        return ok;
    }

    // The peer's point is checked before the private scalar is multiplied with it. A point off the
    // curve could lie in a small group and reveal d modulo that group's order.
    static bool shared_secret(uint8_t* out, const uint8_t* d, const uint8_t* peer, size_t len) {
        pt q, r;
        if (!decode(q, peer, len) || !valid_scalar(d)) return false;
        wiped_limbs<N, 2> xy;
        point_mul(C(), r, q, d);
        bool ok = point_affine(C(), xy.v[0], xy.v[1], r);
        if (ok) ec::to_be(out, C().bytes, xy.v[0]);
        smemclr(&r, sizeof r);
        return ok;
    }

    // x(k * G) mod n; false at infinity (k = 0 mod n).
    static bool r_of(lv& r, const uint8_t* k) {
        pt R;
        wiped_limbs<N, 1> y;
        mul_base(R, k);
        bool ok = point_affine(C(), r, y.v[0], R);
        // One subtraction is enough because x < p, and p < 2n on all three curves.
        reduce_once(r, C().n.m);
        smemclr(&R, sizeof R);
        return ok;
    }

    // s = k^-1 (z + r d) mod n, all below n.
    static void s_of(lv& s, const lv& k, const lv& z, const lv& r, const lv& d) {
        const auto& F = C().n;
        wiped_limbs<N, 5> t;
        // Every operand is converted to Montgomery form, and only the final value is converted
        // back. With n = 13, k = 2, z = 5, r = 3 and d = 4: r d + z = 17 = 4, k^-1 = 7, and s = 28
        // mod 13 = 2.
        F.to_mont(t.v[0], k);
        F.inv(t.v[1], t.v[0]);  // k^-1
        F.to_mont(t.v[2], d);
        F.to_mont(t.v[3], r);
        F.mul(t.v[2], t.v[2], t.v[3]);  // r d
        F.to_mont(t.v[4], z);
        F.add(t.v[2], t.v[2], t.v[4]);
        F.mul(t.v[2], t.v[2], t.v[1]);
        F.from_mont(s, t.v[2]);
    }

    static bool sign(uint8_t* r_out, uint8_t* s_out, const uint8_t* d, const uint8_t* digest, size_t dlen,
                     const hash_alg* h) {
        const auto& c = C();
        // The hash limits keep K, V, T and the buffers of hmac_parts from overflowing.
        if (!valid_scalar(d) || h->hlen > 64 || h->blocklen > 128) return false;
        const size_t bytes = c.bytes, hlen = size_t(h->hlen);
        // 0 = d, 1 = z, 2 = k, 3 = r, 4 = s
        wiped_limbs<N, 5> v;
        v.v[0] = ec::from_be<N>(d, bytes);
        v.v[1] = bits2int<N>(digest, dlen, c.bits);
        // bits2int gives a value below 2^bits, and n has its top bit set, so the value is below 2n
        // as reduce_once requires.
        reduce_once(v.v[1], c.n.m);
        uint8_t zb[66], K[64], V[64], T[128 + 64], kb[66];
        ec::to_be(zb, bytes, v.v[1]);
        std::memset(V, 0x01, hlen);
        std::memset(K, 0x00, hlen);
        const uint8_t zero = 0, one = 1;
        // The order is fixed by RFC 6979: each step feeds on the K or V just made, and the bytes 0
        // and 1 separate the two rounds. The first failure stops the chain.
        bool ok = hmac_parts(h, K, {{V, hlen}, {&zero, 1}, {d, bytes}, {zb, bytes}}, K) &&
                  hmac_parts(h, K, {{V, hlen}}, V) &&
                  hmac_parts(h, K, {{V, hlen}, {&one, 1}, {d, bytes}, {zb, bytes}}, K) &&
                  hmac_parts(h, K, {{V, hlen}}, V);
        bool done = false;
        while (ok && !done) {
            size_t tlen = 0;
            // P-521 with SHA-512 needs two rounds, since 512 bits fall short of 521. The loop ends
            // at no more than 129 bytes, within T.
            while (ok && 8 * tlen < size_t(c.bits)) {
                ok = hmac_parts(h, K, {{V, hlen}}, V);
                std::memcpy(T + tlen, V, hlen);
                tlen += hlen;
            }
            if (!ok) break;
            v.v[2] = bits2int<N>(T, tlen, c.bits);
            // Whether a candidate nonce is refused, and r and s, are public.
            if (ct_public_value(scalar_ok_mask(v.v[2]))) {
                ec::to_be(kb, bytes, v.v[2]);
                bool r_ok = r_of(v.v[3], kb);
                ct_public(&v.v[3], sizeof v.v[3]);
                // With r = 0 the private key would drop out of s, and s = 0 has no inverse for
                // verify(), so either one calls for a new nonce.
                if (r_ok && !ec::ct_is_zero_mask(v.v[3])) {
                    s_of(v.v[4], v.v[2], v.v[1], v.v[3], v.v[0]);
                    ct_public(&v.v[4], sizeof v.v[4]);
                    done = !ec::ct_is_zero_mask(v.v[4]);
                }
            }
            // RFC 6979 re-keys after a refused candidate; keeping to it makes the signature the
            // same one other implementations compute.
            if (!done)
                ok = hmac_parts(h, K, {{V, hlen}, {&zero, 1}}, K) && hmac_parts(h, K, {{V, hlen}}, V);
        }
        if (done) {
            ec::to_be(r_out, bytes, v.v[3]);
            ec::to_be(s_out, bytes, v.v[4]);
        }
        smemclr(zb, sizeof zb);
        smemclr(K, sizeof K);
        smemclr(V, sizeof V);
        smemclr(T, sizeof T);
        smemclr(kb, sizeof kb);
        return done;
    }

    // An unsigned magnitude into 0 < x < n; false otherwise.
    static bool read_scalar(lv& x, const uint8_t* p, size_t len) {
        while (len && !*p) p++, len--;
        // Leading zeros are gone by now, so a 32-byte value sent with an extra zero sign byte
        // passes. An empty string becomes 0 and is refused below.
        if (len > C().bytes) return false;
        x = ec::from_be<N>(p, len);
        return scalar_ok_mask(x) != 0;
    }

    static bool verify(const uint8_t* qp, size_t qlen, const uint8_t* rp, size_t rlen, const uint8_t* sp,
                       size_t slen, const uint8_t* digest, size_t dlen) {
        const auto& c = C();
        const auto& F = c.n;
        pt q;
        lv r, s, z, w, u1, u2, t;
        if (!decode(q, qp, qlen) || !read_scalar(r, rp, rlen) || !read_scalar(s, sp, slen)) return false;
        z = bits2int<N>(digest, dlen, c.bits);
        reduce_once(z, F.m);
        // w = s^-1 stays in Montgomery form for both products, u1 = z w and u2 = r w. Continuing
        // the numbers in s_of: w = 7, u1 = 35 mod 13 = 9, u2 = 21 mod 13 = 8, and u1 + u2 d = 41
        // mod 13 = 2, the nonce k.
        F.to_mont(t, s);
        F.inv(w, t);
        F.to_mont(t, z);
        F.mul(t, t, w);
        F.from_mont(u1, t);
        F.to_mont(t, r);
        F.mul(t, t, w);
        F.from_mont(u2, t);
        uint8_t b1[66], b2[66];
        ec::to_be(b1, c.bytes, u1);
        ec::to_be(b2, c.bytes, u2);
        pt a, b;
        mul_base(a, b1);
        point_mul(c, b, q, b2);
        point_add(c, a, a, b);
        lv x, y;
        // A sum at infinity has no x coordinate, so the signature is rejected.
        if (!point_affine(c, x, y, a)) return false;
        // r was reduced modulo n when signing, so x has to be reduced too before the two can
        // match.
        reduce_once(x, F.m);
        return ec::ct_equal_mask(x, r) != 0;
    }

    // The values must follow the declaration order of ec_curve.
    static constexpr ec_curve record(const char* name, int bits, const hash_alg* hash) {
        size_t bytes = size_t(bits + 7) / 8;
        return {name, bits, bytes, 1 + 2 * bytes, hash, valid_scalar, valid_point, public_point,
                shared_secret, sign, verify};
    }
};

}  // namespace

const ec_curve ec_p256 = curve_ops<p256_tag>::record("nistp256", 256, &ssh_sha256);
const ec_curve ec_p384 = curve_ops<p384_tag>::record("nistp384", 384, &ssh_sha384);
const ec_curve ec_p521 = curve_ops<p521_tag>::record("nistp521", 521, &ssh_sha512);

// The whole length is compared, so name needs no terminator and a prefix such as "nistp25" finds
// nothing.
const ec_curve* ec_curve_by_name(const char* name, size_t len) {
    std::string_view n(name, len);
    for (const ec_curve* c : {&ec_p256, &ec_p384, &ec_p521})
        if (n == c->name) return c;
    return nullptr;
}

void ec_random_scalar(const ec_curve* curve, entropy_pool* pool, uint8_t* d) {
    // Clears the bits above the curve size in the first byte: 521 % 8 = 1 gives 0xff >> 7 = 1,
    // while 256 and 384 keep 0xff. Without it nearly every P-521 draw would be refused.
    uint8_t top_mask = uint8_t(0xff >> ((8 - curve->bits % 8) % 8));
    // A refused draw is replaced entirely, which keeps the scalar uniform over 1 to n - 1.
    do {
        pool_bytes(pool, d, curve->bytes);
        d[0] &= top_mask;
    } while (!curve->valid_scalar(d));
}

}  // namespace kv
