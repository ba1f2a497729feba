// ML-KEM-768 after FIPS 203: k = 3, eta1 = eta2 = 2, du = 10, dv = 4, over
// Z_3329[X]/(X^256 + 1) with the NTT of zeta = 17.
#include "crypto/mlkem768.h"

#include <cstring>

#include "common/wipe.h"
#include "crypto/ct.h"
#include "crypto/sha3.h"

namespace kv {

namespace {

// The moduli and widths here set the offsets used below: a du-packed polynomial takes 32 * 10 =
// 320 bytes and a dv-packed one 32 * 4 = 128.
constexpr int n = 256, q = 3329, k = 3, du = 10, dv = 4;
// 256 coefficients of 12 bits: 256 * 12 / 8 bytes.
constexpr size_t poly_bytes = 384;

struct poly {
    int16_t c[n];  // 0 .. q-1
};
using polyvec = poly[k];

// x mod q for 0 <= x < 2^31, by a multiplication (no division): with
// m = ceil(2^48 / q) the quotient's error stays below 1/q, so it is exact.
inline int16_t mod_q(uint32_t x) {
    constexpr uint64_t m = (uint64_t(1) << 48) / q + 1;
    uint32_t quot = uint32_t((uint64_t(x) * m) >> 48);
    return int16_t(x - quot * q);
}

// With both factors below q the product is at most 3328 * 3328 = 11075584, which fits int32_t.
inline int16_t fq_mul(int32_t a, int32_t b) { return mod_q(uint32_t(a * b)); }
inline int16_t fq_add(int32_t a, int32_t b) { return mod_q(uint32_t(a + b)); }
// Adding q first keeps the difference from going negative before the unsigned cast: 0 - 3328 +
// 3329 = 1.
inline int16_t fq_sub(int32_t a, int32_t b) { return mod_q(uint32_t(a - b + q)); }

// Reverses the low seven bits, so 1 becomes 64 and 3 becomes 96.
constexpr int bitrev7(int i) {
    int r = 0;
    for (int b = 0; b < 7; b++) r |= ((i >> b) & 1) << (6 - b);
    return r;
}

constexpr int pow17(int e) {
    int r = 1;
    for (int i = 0; i < e; i++) r = r * 17 % q;
    return r;
}

// The transforms walk zetas in index order; gammas[i] is the value of X^2 for the i-th coefficient
// pair in multiply_ntts_add.
struct ntt_tables {
    int16_t zetas[128];   // 17^BitRev7(i)
    int16_t gammas[128];  // 17^(2 BitRev7(i) + 1)
};

constexpr ntt_tables make_tables() {
    ntt_tables t{};
    for (int i = 0; i < 128; i++) {
        t.zetas[i] = int16_t(pow17(bitrev7(i)));
        t.gammas[i] = int16_t(pow17(2 * bitrev7(i) + 1));
    }
    return t;
}

constexpr ntt_tables tables = make_tables();

// In place, leaving 128 pairs in bit-reversed order. The layers have 1, 2, 4 .. 64 blocks, so i
// runs from 1 to 127 and zetas[0] is not read. Halving stops at len 2 because q has 256th but no
// 512th roots of unity.
void ntt(poly& f) {
    int i = 1;
    for (int len = 128; len >= 2; len /= 2)
        for (int start = 0; start < n; start += 2 * len) {
            int32_t zeta = tables.zetas[i++];
            for (int j = start; j < start + len; j++) {
                int16_t t = fq_mul(zeta, f.c[j + len]);
                // The upper half is written first, as both results need the old f.c[j].
                f.c[j + len] = fq_sub(f.c[j], t);
                f.c[j] = fq_add(f.c[j], t);
            }
        }
}

// Undoes ntt layer by layer, reading zetas from 127 down to 1. No inverse table is needed: since
// 17^128 = -1, the mirrored entry is the negated inverse of the one ntt used, and the subtraction
// below is turned round (upper minus lower) to absorb that sign.
void inverse_ntt(poly& f) {
    int i = 127;
    for (int len = 2; len <= 128; len *= 2)
        for (int start = 0; start < n; start += 2 * len) {
            int32_t zeta = tables.zetas[i--];
            for (int j = start; j < start + len; j++) {
                int16_t t = f.c[j];
                f.c[j] = fq_add(t, f.c[j + len]);
                f.c[j + len] = fq_mul(zeta, fq_sub(f.c[j + len], t));
            }
        }
    // Each of the seven layers doubles the values, and 128 * 3303 = 422784 = 127 * 3329 + 1.
    for (int j = 0; j < n; j++) f.c[j] = fq_mul(f.c[j], 3303);  // 128^-1
}

// acc += a * b in the NTT domain (pairs of degree-one products).
void multiply_ntts_add(poly& acc, const poly& a, const poly& b) {
    // Each pair is a product modulo X^2 - gamma, so a1 * b1 folds back into the constant term
    // times gamma. The caller must clear or preload acc.
    for (int i = 0; i < 128; i++) {
        int32_t a0 = a.c[2 * i], a1 = a.c[2 * i + 1], b0 = b.c[2 * i], b1 = b.c[2 * i + 1];
        int16_t c0 = fq_add(fq_mul(a0, b0), fq_mul(fq_mul(a1, b1), tables.gammas[i]));
        int16_t c1 = fq_add(fq_mul(a0, b1), fq_mul(a1, b0));
        acc.c[2 * i] = fq_add(acc.c[2 * i], c0);
        acc.c[2 * i + 1] = fq_add(acc.c[2 * i + 1], c1);
    }
}

// d-bit little-endian packing of 256 values.
void byte_encode(uint8_t* out, const poly& f, int d) {
    // The bits are ORed in below, so the buffer has to start at zero.
    std::memset(out, 0, size_t(32 * d));
    int bit = 0;
    for (int i = 0; i < n; i++)
        for (int b = 0; b < d; b++, bit++) out[bit / 8] |= uint8_t(((f.c[i] >> b) & 1) << (bit % 8));
}

void byte_decode(poly& f, const uint8_t* in, int d) {
    int bit = 0;
    for (int i = 0; i < n; i++) {
        uint32_t v = 0;
        for (int b = 0; b < d; b++, bit++) v |= uint32_t((in[bit / 8] >> (bit % 8)) & 1) << b;
        // Twelve bits can hold up to 4095, so those values are reduced (3329 becomes 0);
        // decode_public relies on this to spot them. Narrower values are already below q.
        f.c[i] = d == 12 ? mod_q(v) : int16_t(v);
    }
}

// round(2^d x / q) mod 2^d and round(q y / 2^d), without division.
inline int16_t compress(int16_t x, int d) {
    // Adding q / 2 rounds to nearest, and the final mask wraps the top of the range to 0. For d =
    // 1, 1665 gives 4994 / 3329 = 1, while 3328 gives 8320 / 3329 = 2, masked to 0.
    uint32_t num = (uint32_t(x) << d) + q / 2;
    constexpr uint64_t m = (uint64_t(1) << 48) / q + 1;
    return int16_t(((uint64_t(num) * m) >> 48) & ((1u << d) - 1));
}
// The added half rounds to nearest: a 1 with d = 1 becomes (3329 + 1) >> 1 = 1665.
inline int16_t decompress(int16_t y, int d) { return int16_t((uint32_t(y) * q + (1u << (d - 1))) >> d); }

// SampleNTT: coefficients below q from SHAKE128(rho || j || i).
void sample_ntt(poly& f, const uint8_t rho[32], uint8_t j, uint8_t i) {
    keccak_sponge s;
    shake128_init(s);
    keccak_absorb(s, rho, 32);
    uint8_t ji[2] = {j, i};
    keccak_absorb(s, ji, 2);
    int count = 0;
    // One SHAKE128 rate block, 56 whole triples, so no candidate straddles two squeezes.
    uint8_t buf[168];
    while (count < n) {
        keccak_squeeze(s, buf, sizeof buf);
        for (size_t p = 0; p + 3 <= sizeof buf && count < n; p += 3) {
            // Three bytes hold two 12-bit candidates: 01 23 45 (hex) gives 0x301 and 0x452.
            int d1 = buf[p] | ((buf[p + 1] & 15) << 8), d2 = (buf[p + 1] >> 4) | (buf[p + 2] << 4);
            if (d1 < q) f.c[count++] = int16_t(d1);
            // The second count check matters when d1 has just filled the last slot.
            if (d2 < q && count < n) f.c[count++] = int16_t(d2);
        }
    }
    keccak_wipe(s);
}

// SamplePolyCBD_2 from PRF_2(seed, nonce) = SHAKE256(seed || nonce, 128).
void sample_cbd2(poly& f, const uint8_t seed[32], uint8_t nonce) {
    uint8_t in[33], b[128];
    std::memcpy(in, seed, 32);
    in[32] = nonce;
    shake256(in, sizeof in, b, sizeof b);
    for (int i = 0; i < n; i++) {
        // Each coefficient uses four bits, the low nibble of a byte first. The difference of two
        // 2-bit sums lies in -2 .. 2, with negatives stored modulo q: bits 1100 give 0 - 2 = 3327.
        int bits = (b[i / 2] >> (4 * (i % 2))) & 15;
        int x = (bits & 1) + ((bits >> 1) & 1), y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
        f.c[i] = int16_t(fq_sub(x, y));
    }
    smemclr(in, sizeof in);
    smemclr(b, sizeof b);
}

void matrix(poly (&a)[k][k], const uint8_t rho[32]) {
    for (int i = 0; i < k; i++)
        for (int j = 0; j < k; j++) sample_ntt(a[i][j], rho, uint8_t(j), uint8_t(i));
}

// K-PKE.Encrypt(ek, m, r) into ct.
void pke_encrypt(uint8_t* ct, const poly (&a)[k][k], const polyvec& t_hat, const uint8_t m[32], const uint8_t r[32]) {
    polyvec y, e1, u;
    poly e2, v, mu;
    // The nonce runs on through y (0-2), e1 (3-5) and e2 (6), so no two polynomials share a noise
    // stream. Everything here follows from the arguments, which lets decapsulation rebuild the
    // same ciphertext byte for byte.
    uint8_t nonce = 0;
    for (int i = 0; i < k; i++) sample_cbd2(y[i], r, nonce++);
    for (int i = 0; i < k; i++) sample_cbd2(e1[i], r, nonce++);
    sample_cbd2(e2, r, nonce);
    for (int i = 0; i < k; i++) ntt(y[i]);
    for (int i = 0; i < k; i++) {
        std::memset(&u[i], 0, sizeof u[i]);
        // The swapped indices multiply by the transpose of the matrix that key generation used.
        for (int j = 0; j < k; j++) multiply_ntts_add(u[i], a[j][i], y[j]);
        inverse_ntt(u[i]);
        // e1 was never transformed, so it is added only after the inverse transform.
        for (int c = 0; c < n; c++) u[i].c[c] = fq_add(u[i].c[c], e1[i].c[c]);
    }
    std::memset(&v, 0, sizeof v);
    for (int j = 0; j < k; j++) multiply_ntts_add(v, t_hat[j], y[j]);
    inverse_ntt(v);
    byte_decode(mu, m, 1);
    // Each message bit adds 0 or 1665, about half of q, which survives small noise.
    for (int c = 0; c < n; c++) v.c[c] = fq_add(fq_add(v.c[c], e2.c[c]), decompress(mu.c[c], 1));
    for (int i = 0; i < k; i++) {
        poly cu;
        for (int c = 0; c < n; c++) cu.c[c] = compress(u[i].c[c], du);
        byte_encode(ct + 32 * du * i, cu, du);
    }
    poly cv;
    for (int c = 0; c < n; c++) cv.c[c] = compress(v.c[c], dv);
    byte_encode(ct + 32 * du * k, cv, dv);
    // Two loops, because poly and polyvec pointers differ in type and sizeof *p must cover the
    // whole object.
    for (auto* p : {&e2, &v, &mu, &cv}) smemclr(p, sizeof *p);
    for (auto* p : {&y, &e1, &u}) smemclr(p, sizeof *p);
}

// Fills t_hat in any case and reports whether packing it again gives the same bytes, which fails
// for a coefficient of q or more.
bool decode_public(polyvec& t_hat, const uint8_t* pk) {
    bool canonical = true;
    for (int i = 0; i < k; i++) {
        byte_decode(t_hat[i], pk + poly_bytes * i, 12);
        uint8_t again[poly_bytes];
        byte_encode(again, t_hat[i], 12);
        canonical = canonical && std::memcmp(again, pk + poly_bytes * i, poly_bytes) == 0;
    }
    return canonical;
}

// SHA3-512 of a followed by b; callers split the 64 bytes into two halves.
void g_hash(uint8_t out[64], const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
    keccak_sponge s;
    keccak_init(s, 72, 0x06);
    keccak_absorb(s, a, alen);
    keccak_absorb(s, b, blen);
    keccak_squeeze(s, out, 64);
    keccak_wipe(s);
}

}  // namespace

void mlkem768_keypair_derand(uint8_t pk[mlkem768_public_key_len], uint8_t sk[mlkem768_secret_key_len],
                             const uint8_t d[32], const uint8_t z[32]) {
    uint8_t rho_sigma[64];
    const uint8_t kbyte = k;
    g_hash(rho_sigma, d, 32, &kbyte, 1);
    const uint8_t* rho = rho_sigma;
    const uint8_t* sigma = rho_sigma + 32;
    ct_public(rho, 32);  // rho is published in the key; sampling may reject on it
    poly a[k][k];
    matrix(a, rho);
    polyvec s, e, t;
    uint8_t nonce = 0;
    for (int i = 0; i < k; i++) sample_cbd2(s[i], sigma, nonce++);
    for (int i = 0; i < k; i++) sample_cbd2(e[i], sigma, nonce++);
    for (int i = 0; i < k; i++) {
        ntt(s[i]);
        ntt(e[i]);
    }
    for (int i = 0; i < k; i++) {
        // t starts as e and gathers A s on top. It stays in the NTT domain, and is published that
        // way.
        t[i] = e[i];
        for (int j = 0; j < k; j++) multiply_ntts_add(t[i], a[i][j], s[j]);
    }
    for (int i = 0; i < k; i++) byte_encode(pk + poly_bytes * i, t[i], 12);
    std::memcpy(pk + poly_bytes * k, rho, 32);
    // dk = dk_pke || ek || H(ek) || z
    for (int i = 0; i < k; i++) byte_encode(sk + poly_bytes * i, s[i], 12);
    // pk must be complete by now, since it is copied and hashed. The parts add up to 1152 + 1184 +
    // 32 + 32 = 2400 bytes.
    std::memcpy(sk + poly_bytes * k, pk, mlkem768_public_key_len);
    sha3_256(pk, mlkem768_public_key_len, sk + poly_bytes * k + mlkem768_public_key_len);
    std::memcpy(sk + poly_bytes * k + mlkem768_public_key_len + 32, z, 32);
    smemclr(rho_sigma, sizeof rho_sigma);
    for (auto* p : {&s, &e}) smemclr(p, sizeof *p);
}

bool mlkem768_encapsulate_derand(uint8_t ct[mlkem768_ciphertext_len], uint8_t key[mlkem768_shared_len],
                                 const uint8_t pk[mlkem768_public_key_len], const uint8_t m[32]) {
    polyvec t_hat;
    // On refusal neither ct nor key has been written.
    if (!decode_public(t_hat, pk)) return false;
    uint8_t h[32], kr[64];
    sha3_256(pk, mlkem768_public_key_len, h);
    // The first half of kr is the shared key, the second seeds the encryption noise.
    g_hash(kr, m, 32, h, 32);
    poly a[k][k];
    matrix(a, pk + poly_bytes * k);
    pke_encrypt(ct, a, t_hat, m, kr + 32);
    std::memcpy(key, kr, 32);
    smemclr(kr, sizeof kr);
    return true;
}

void mlkem768_decapsulate(uint8_t key[mlkem768_shared_len], const uint8_t ct[mlkem768_ciphertext_len],
                          const uint8_t sk[mlkem768_secret_key_len]) {
    const uint8_t* pk = sk + poly_bytes * k;
    const uint8_t* h = pk + mlkem768_public_key_len;
    const uint8_t* z = h + 32;
    // K-PKE.Decrypt: w = v - NTT^-1(s^T NTT(u)).
    polyvec s_hat, u;
    poly v, w;
    for (int i = 0; i < k; i++) {
        byte_decode(s_hat[i], sk + poly_bytes * i, 12);
        byte_decode(u[i], ct + 32 * du * i, du);
        for (int c = 0; c < n; c++) u[i].c[c] = decompress(u[i].c[c], du);
        ntt(u[i]);
    }
    byte_decode(v, ct + 32 * du * k, dv);
    std::memset(&w, 0, sizeof w);
    for (int i = 0; i < k; i++) multiply_ntts_add(w, s_hat[i], u[i]);
    inverse_ntt(w);
    // Rounding to one bit removes the noise: values near 1665 become 1, those near 0 or q become
    // 0.
    for (int c = 0; c < n; c++) w.c[c] = compress(fq_sub(decompress(v.c[c], dv), w.c[c]), 1);
    uint8_t m[32], kr[64], ct2[mlkem768_ciphertext_len], reject[32];
    byte_encode(m, w, 1);
    g_hash(kr, m, 32, h, 32);
    // Re-encrypt with the public key inside the secret key.
    polyvec t_hat;
    (void)decode_public(t_hat, pk);
    poly a[k][k];
    matrix(a, pk + poly_bytes * k);
    pke_encrypt(ct2, a, t_hat, m, kr + 32);
    keccak_sponge j;
    shake256_init(j);
    // The rejection key is computed whether or not it is needed, so the work is the same on both
    // outcomes.
    keccak_absorb(j, z, 32);
    keccak_absorb(j, ct, mlkem768_ciphertext_len);
    keccak_squeeze(j, reject, 32);
    keccak_wipe(j);
    uint32_t diff = 0;
    for (size_t i = 0; i < mlkem768_ciphertext_len; i++) diff |= uint32_t(ct[i] ^ ct2[i]);
    // For diff = 5, 0 - 5 sets the top bit, the shift gives 1 and the mask 0xff, selecting reject;
    // diff = 0 gives 0 and keeps kr.
    uint8_t mask = uint8_t(0u - ((diff | (0u - diff)) >> 31));  // 0xff when they differ
    for (int i = 0; i < 32; i++) key[i] = uint8_t(kr[i] ^ ((kr[i] ^ reject[i]) & mask));
    for (auto* p : {&s_hat, &u}) smemclr(p, sizeof *p);
    for (auto* p : {&v, &w}) smemclr(p, sizeof *p);
    for (auto* b : {m, reject}) smemclr(b, 32);
    smemclr(kr, sizeof kr);
    smemclr(ct2, sizeof ct2);
}

}  // namespace kv
