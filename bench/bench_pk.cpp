// Public-key speed: modpow at 4096 bits with a 512-bit exponent (goal at
// most 150 ms), an RSA-2048 signature (goal at most 150 ms), the DH steps of
// group 14 and group 16, and X25519 and Ed25519 sign and verify, whose
// operations per second crypto_vs_openssl.sh sets beside OpenSSL's.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "crypto/bignum.h"
#include "crypto/ecc.h"
#include "crypto/hash.h"
#include "crypto/ed25519.h"
#include "crypto/kex.h"
#include "crypto/pubkey.h"
#include "crypto/random_pool.h"
#include "crypto/rsa.h"
#include "crypto/x25519.h"

using namespace kv;

namespace {

// Times big-number and elliptic-curve operations on fixed inputs, so runs on different builds do
// the same work, apart from the DH exponents drawn from a pool. Keys, peer values and a first
// signature are made before the loops, and where a result could be repeated the loops alter a
// scalar or digest byte between passes. The helpers build big-endian numbers; this one rounds bits
// up to whole bytes and sets the top bit, so 4096 gives 512 bytes and a number of exactly 4096
// bits.
bn_ptr random_number(std::mt19937_64& rng, size_t bits) {
    std::vector<uint8_t> b((bits + 7) / 8);
    for (auto& x : b) x = uint8_t(rng());
    b[0] |= 0x80;
    return bn_ptr(bn_from_bytes(b.data(), b.size()));
}

bn_ptr from_hex(const char* hex) {
    std::string h(hex);
    // An odd count of digits gets a leading zero, which keeps the value and the pairing right:
    // "123" becomes 01 23, not 12 3.
    if (h.size() % 2) h = "0" + h;
    std::vector<uint8_t> b(h.size() / 2);
    for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(std::stoul(h.substr(2 * i, 2), nullptr, 16));
    return bn_ptr(bn_from_bytes(b.data(), b.size()));
}

void BM_modpow_4096_e512(benchmark::State& state) {
    std::mt19937_64 rng(1);
    // With its top bit set, the 4096-bit modulus is larger than any 4000-bit base, so the base is
    // already reduced.
    bn_ptr m = random_number(rng, 4096), base = random_number(rng, 4000), exp = random_number(rng, 512);
    // Makes the modulus odd, as RSA and DH moduli are; Montgomery multiplication depends on that.
    bn_set_bit(m.get(), 0, 1);
    for (auto _ : state) {
        bn_ptr r(modpow(base.get(), exp.get(), m.get()));
        benchmark::DoNotOptimize(r.get());
    }
}
BENCHMARK(BM_modpow_4096_e512)->Unit(benchmark::kMillisecond);

void BM_rsa2048_sign(benchmark::State& state) {
    rsa_key key;
    // release hands the number over to the key. Without it the temporary bn_ptr would free the
    // number at the end of the statement and leave the key a dangling pointer. The prime factors
    // are not filled in here.
    key.modulus = from_hex("b9f54d9080a36ca8024dbae7d23e4716c5da56d9eab616bf00120ec6da6f1587a9e306a4c31cb224524a1398deae51e8ef310591c6c0381d2649e1e2b8b4f2ec93ed2121d8bd9e802a2e49c7106dce69a2240eefe2e20629e3b80dc1f1d81878c02a03e1fe4157aa73e444c3c47616171b75be0e5ac6a4f83498f13ff4d610b9e400194da05a86617815fa22e546efff05636edc0b02b49f9c502929a92b2f1898a23cf32010ec9a193c9369e294e546bfbfea1bcdc68d70f3db1791b00ebf3e7ab1f2d524637ef4301e0a68eb85c2aee313b24e130aaee9312287ae6ae098e3ed5b2dae90ed6954c95f27829a542da7f4f8bedb7c3c9872a6288fdbb4c3d89b").release();
    key.exponent = bn_from_uint32(65537);
    key.private_exponent = from_hex("8df191c05080ee4a9c5f8ae0b359f85788b4ee00af2948d9888b401e47d3ed223dea5e42dbf00686b50d784203101ad3ebe88670ccbe22d71547e615729a24a7b30e9970c5898ff812ba7c7467b4f98f2645d1e5085131153e8e5a6a0559c6ec3cfa95362726e76ce3c3853dcdb3b98eefd60339dfceab540e8a03f4a6c5d3c353d6b775048ba4a276fae1e178148dc683315b72cc1d1972e0af3d1f7413d5715afca39f33714b7abbcbe87aed4b0f92a400a9afeaec533845f9c420e9ac35d90090493cacfb0ea78e61a8c0ab6525f945a64958b2a946afe01b46391e1de4c5289cf8f03e4c588dff8c5925358043b10347953dafa00e97f4ca6f37a426c541").release();
    const uint8_t data[64] = {1, 2, 3};
    for (auto _ : state) {
        auto sig = ssh_rsa_sha2_256.sign(&key, data, sizeof data);
        benchmark::DoNotOptimize(sig.data());
    }
}
BENCHMARK(BM_rsa2048_sign)->Unit(benchmark::kMillisecond);

void BM_dh(benchmark::State& state, const kex_alg* kex, int nbits) {
    entropy_pool pool{};
    pool_ref(&pool);
    for (auto _ : state) {
        dh_ctx* ctx = dh_new_standard_group(kex);
        // Our own public value also plays the peer's, so one iteration times two exponentiations,
        // g^x and then f^x, plus the group set-up. The copy gives f a number of its own, apart
        // from what ctx holds and dh_free releases.
        bn_ptr f(bn_copy(dh_make_public(&pool, ctx, nbits)));
        bn_ptr k(dh_shared_secret(ctx, f.get()));
        benchmark::DoNotOptimize(k.get());
        dh_free(ctx);
    }
    // The pool is a local object, so its reference has to be dropped before it goes out of scope.
    pool_unref(&pool);
}
BENCHMARK_CAPTURE(BM_dh, group14_256bit_x, &ssh_diffiehellman_group14_sha256, 256)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_dh, group16_512bit_x, &ssh_diffiehellman_group16_sha512, 512)->Unit(benchmark::kMillisecond);

// One shared secret: a scalar times a peer's public value.
void BM_x25519(benchmark::State& state) {
    uint8_t k[32] = {1, 2, 3}, u[32], out[32];
    x25519_base(u, k);
    for (auto _ : state) {
        bool ok = x25519(out, k, u);
        benchmark::DoNotOptimize(ok);
        // Changes the scalar for the next pass while u stays a valid public value. The byte wraps
        // from 255 to 0 without a carry.
        k[0]++;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_x25519)->Unit(benchmark::kMicrosecond);

// A 64-byte message, as OpenSSL's speed test signs.
void BM_ed25519(benchmark::State& state, bool sign) {
    uint8_t seed[32] = {7}, pub[32], sig[64], msg[64] = {1};
    ed25519_public_from_seed(pub, seed);
    // Gives the verify run a valid signature to check; the sign run overwrites it.
    ed25519_sign(sig, seed, pub, msg, sizeof msg);
    for (auto _ : state) {
        if (sign) {
            ed25519_sign(sig, seed, pub, msg, sizeof msg);
        } else {
            bool ok = ed25519_verify(sig, pub, msg, sizeof msg);
            benchmark::DoNotOptimize(ok);
        }
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK_CAPTURE(BM_ed25519, sign, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ed25519, verify, false)->Unit(benchmark::kMicrosecond);

// The NIST curves: one ECDH shared secret (the peer's point validated), and
// ECDSA over a digest of the curve's hash, as OpenSSL's speed test does.
void BM_nist_ecdh(benchmark::State& state, const ec_curve* c) {
    // Sized for the largest curve, P-521: a scalar takes 66 bytes and an uncompressed point 1 + 2
    // * 66 = 133. Smaller curves use the front of each array.
    uint8_t d[66] = {0}, peer[133], x[66];
    d[c->bytes - 1] = 5;
    c->public_point(peer, d);
    // The peer's point was made from the scalar 5. This high byte makes our own scalar a long one,
    // and keeps it above zero when the last byte, counted up below, wraps from 255 to 0.
    d[5] = 0x3c;
    for (auto _ : state) {
        bool ok = c->shared_secret(x, d, peer, c->point_bytes);
        benchmark::DoNotOptimize(ok);
        d[c->bytes - 1]++;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK_CAPTURE(BM_nist_ecdh, p256, &ec_p256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_nist_ecdh, p384, &ec_p384)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_nist_ecdh, p521, &ec_p521)->Unit(benchmark::kMicrosecond);

void BM_nist_ecdsa(benchmark::State& state, const ec_curve* c, bool sign) {
    uint8_t d[66] = {0}, q[133], r[66], s[66], digest[64] = {9, 8, 7};
    // d[0] stays zero, so the private scalar has high bits set yet lies below the group order on
    // all three curves.
    d[1] = 0x77;
    d[c->bytes - 1] = 0x21;
    c->public_point(q, d);
    size_t dlen = size_t(c->hash->hlen);
    c->sign(r, s, d, digest, dlen, c->hash);
    for (auto _ : state) {
        if (sign) {
            bool ok = c->sign(r, s, d, digest, dlen, c->hash);
            benchmark::DoNotOptimize(ok);
            // A new digest for each signature. The verify branch must leave the digest alone,
            // because r and s belong to the one signed before the loop.
            digest[0]++;
        } else {
            bool ok = c->verify(q, c->point_bytes, r, c->bytes, s, c->bytes, digest, dlen);
            benchmark::DoNotOptimize(ok);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK_CAPTURE(BM_nist_ecdsa, p256_sign, &ec_p256, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_nist_ecdsa, p256_verify, &ec_p256, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_nist_ecdsa, p384_sign, &ec_p384, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_nist_ecdsa, p521_sign, &ec_p521, true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
