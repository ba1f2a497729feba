// ML-KEM-768 among itself (no independent implementation or FIPS 203 test
// vector is available on this machine): keys, encapsulation and
// decapsulation agree for many seeds, derivation is deterministic, a
// changed ciphertext gives the rejection key J(z || c), and a public key
// with a coefficient of q or more is refused.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypto/mlkem768.h"
#include "crypto/sha3.h"

namespace {

struct run {
    std::vector<uint8_t> pk = std::vector<uint8_t>(kv::mlkem768_public_key_len);
    std::vector<uint8_t> sk = std::vector<uint8_t>(kv::mlkem768_secret_key_len);
    std::vector<uint8_t> ct = std::vector<uint8_t>(kv::mlkem768_ciphertext_len);
    uint8_t d[32], z[32], m[32], sent[32], got[32];

    explicit run(uint64_t seed) {
        std::mt19937_64 rng(seed);
        for (auto* b : {d, z, m})
            for (int i = 0; i < 32; i++) b[i] = uint8_t(rng());
        kv::mlkem768_keypair_derand(pk.data(), sk.data(), d, z);
        EXPECT_TRUE(kv::mlkem768_encapsulate_derand(ct.data(), sent, pk.data(), m));
        kv::mlkem768_decapsulate(got, ct.data(), sk.data());
    }
};

TEST(MlKem768, BothSidesAgreeOnTheKey) {
    for (uint64_t seed = 1; seed <= 50; seed++) {
        run r(seed);
        ASSERT_EQ(0, memcmp(r.sent, r.got, 32)) << "seed " << seed;
    }
}

TEST(MlKem768, DerivationIsDeterministicAndSeedsMatter) {
    run a(3), b(3), c(4);
    EXPECT_EQ(a.pk, b.pk);
    EXPECT_EQ(a.ct, b.ct);
    EXPECT_NE(a.pk, c.pk);
    // The secret key is dk_pke || ek || H(ek) || z.
    EXPECT_TRUE(std::equal(a.pk.begin(), a.pk.end(), a.sk.begin() + 1152));
    uint8_t h[32];
    kv::sha3_256(a.pk.data(), a.pk.size(), h);
    EXPECT_EQ(0, memcmp(h, a.sk.data() + 1152 + 1184, 32));
    EXPECT_EQ(0, memcmp(a.z, a.sk.data() + 2400 - 32, 32));
}

TEST(MlKem768, ChangedCiphertextGivesTheRejectionKey) {
    run r(9);
    for (size_t at : {size_t(0), size_t(700), size_t(1087)}) {
        std::vector<uint8_t> bad = r.ct;
        bad[at] ^= 0x10;
        uint8_t key[32], want[32];
        kv::mlkem768_decapsulate(key, bad.data(), r.sk.data());
        std::vector<uint8_t> zc(r.z, r.z + 32);
        zc.insert(zc.end(), bad.begin(), bad.end());
        kv::shake256(zc.data(), zc.size(), want, 32);
        EXPECT_EQ(0, memcmp(key, want, 32)) << "byte " << at;
    }
}

TEST(MlKem768, PublicKeyOutsideTheFieldIsRefused) {
    run r(11);
    std::vector<uint8_t> pk = r.pk;
    pk[0] = 0xff;
    pk[1] |= 0x0f;  // first coefficient 4095
    uint8_t ct[kv::mlkem768_ciphertext_len], key[32];
    EXPECT_FALSE(kv::mlkem768_encapsulate_derand(ct, key, pk.data(), r.m));
}

}  // namespace
