// sntrup761 among itself: keys made, encapsulated to and decapsulated agree;
// a changed ciphertext gives another key (implicit rejection, no error);
// the encodings fill their fixed sizes. Agreement with OpenSSH's sshd is
// the key exchange's end-to-end test.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypto/sntrup761.h"

namespace {

// Random bytes come from a seeded generator passed as the callback's context, so runs can be
// repeated. kem_run performs one exchange in its constructor: make the key pair, encapsulate to
// the public key, decapsulate with the secret key. The tests then compare the sender's and
// receiver's keys, or reuse the stored ciphertext and secret key for further decapsulations.
void prng(void* ctx, uint8_t* out, size_t n) {
    auto* rng = static_cast<std::mt19937_64*>(ctx);
    for (size_t i = 0; i < n; i++) out[i] = uint8_t((*rng)());
}

struct kem_run {
    std::vector<uint8_t> pk = std::vector<uint8_t>(kv::sntrup761_public_key_len);
    std::vector<uint8_t> sk = std::vector<uint8_t>(kv::sntrup761_secret_key_len);
    std::vector<uint8_t> ct = std::vector<uint8_t>(kv::sntrup761_ciphertext_len);
    uint8_t sent[32], got[32];

    explicit kem_run(uint64_t seed) {
        std::mt19937_64 rng(seed);
        // Key generation and encapsulation draw from the same generator in turn, so the seed fixes
        // both and swapping draws would change the results.
        kv::sntrup761_keypair(pk.data(), sk.data(), prng, &rng);
        kv::sntrup761_encapsulate(ct.data(), sent, pk.data(), prng, &rng);
        kv::sntrup761_decapsulate(got, ct.data(), sk.data());
    }
};

TEST(Sntrup761, BothSidesAgreeOnTheKey) {
    for (uint64_t seed : {1, 2, 3, 42, 1000}) {
        kem_run r(seed);
        EXPECT_EQ(0, memcmp(r.sent, r.got, 32)) << "seed " << seed;
    }
}

TEST(Sntrup761, DifferentKeysForDifferentRuns) {
    kem_run a(7), b(8);
    EXPECT_NE(0, memcmp(a.sent, b.sent, 32));
    EXPECT_NE(a.pk, b.pk);
}

TEST(Sntrup761, ChangedCiphertextGivesAnotherKeyWithoutError) {
    kem_run r(5);
    // The first 1007 bytes are the encoded ciphertext and the last 32 the confirmation hash. These
    // offsets hit both ends of each part, and the middle of the first.
    for (size_t at : {size_t(0), size_t(500), size_t(1006), size_t(1007), size_t(1038)}) {
        std::vector<uint8_t> bad = r.ct;
        bad[at] ^= 0x01;
        uint8_t k1[32], k2[32];
        kv::sntrup761_decapsulate(k1, bad.data(), r.sk.data());
        kv::sntrup761_decapsulate(k2, bad.data(), r.sk.data());
        EXPECT_NE(0, memcmp(k1, r.sent, 32)) << "byte " << at;
        EXPECT_EQ(0, memcmp(k1, k2, 32)) << "rejection key not deterministic, byte " << at;
    }
}

TEST(Sntrup761, SecretKeyCarriesThePublicKey) {
    kem_run r(9);
    // The public key follows two small polynomials of 191 bytes each, hence 382.
    EXPECT_TRUE(std::equal(r.pk.begin(), r.pk.end(), r.sk.begin() + 382));
}

}  // namespace
