// Key generation: the properties every generated key must have, and the
// progress reports the display depends on.
#include <gtest/gtest.h>

#include <vector>

#include "crypto/random_pool.h"
#include "keytool/keygen.h"

using namespace kv;

namespace {

struct report {
    int kind, phase, value;
};

void record(void* ctx, int kind, int phase, int value) {
    static_cast<std::vector<report>*>(ctx)->push_back({kind, phase, value});
}

class KeygenTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool_init(&pool, &keytool_pool_noise);
        pool_ref(&pool);
    }
    void TearDown() override { pool_unref(&pool); }
    entropy_pool pool{};
    std::vector<report> reports;
};

bn_ptr minus_one(const_bignum a) {
    bn_ptr r(bn_copy(a));
    bn_decrement(r.get());
    return r;
}

TEST_F(KeygenTest, RsaKeyIsConsistent) {
    rsa_key k;
    ASSERT_EQ(rsa_generate(&k, 1024, record, &reports, &pool), 1);
    EXPECT_EQ(bn_bit_count(k.modulus), 1024u);
    EXPECT_EQ(k.bits, 1024);
    EXPECT_EQ(bn_to_decimal(k.exponent), "37");
    EXPECT_GT(bn_compare(k.p, k.q), 0);
    EXPECT_NE(bn_mod_uint16(k.p, 37), 1);
    EXPECT_NE(bn_mod_uint16(k.q, 37), 1);
    EXPECT_TRUE(rsa_check_key(&k));

    // Declarations first (sizes and shapes per phase, then "ready"), then
    // progress that counts up by one within each phase.
    ASSERT_GE(reports.size(), 7u);
    EXPECT_EQ(reports[0].kind, progress_phase_size);
    EXPECT_EQ(reports[1].value, -1923012 / 512);
    EXPECT_EQ(reports[6].kind, progress_ready);
    std::vector<int> last(4, 0);
    for (size_t i = 7; i < reports.size(); i++) {
        const report& r = reports[i];
        ASSERT_EQ(r.kind, progress_progress);
        ASSERT_TRUE(r.phase >= 1 && r.phase <= 3);
        EXPECT_EQ(r.value, last[size_t(r.phase)] + 1);
        last[size_t(r.phase)] = r.value;
    }
    EXPECT_EQ(last[3], 5);
}

// A product of two primes with only the top bit set falls one bit short
// about a third of the time; sixteen keys in a row of the asked size are
// no accident.
TEST_F(KeygenTest, RsaModulusHasExactlyTheRequestedSize) {
    for (int bits : {64, 65, 96, 127, 128, 130, 160, 191, 192, 200, 224, 255, 256, 257, 300, 384}) {
        rsa_key k;
        ASSERT_EQ(rsa_generate(&k, bits, record, &reports, &pool), 1);
        EXPECT_EQ(bn_bit_count(k.modulus), size_t(bits));
        EXPECT_EQ(bn_bit_count(k.p), size_t(bits - bits / 2));  // p > q
        EXPECT_EQ(bn_bit_count(k.q), size_t(bits / 2));
        EXPECT_TRUE(rsa_check_key(&k)) << bits;
        reports.clear();
    }
}

TEST_F(KeygenTest, DsaKeyIsConsistent) {
    dss_key k;
    ASSERT_EQ(dsa_generate(&k, 1024, record, &reports, &pool), 1);
    EXPECT_EQ(bn_bit_count(k.q), 160u);
    size_t pbits = bn_bit_count(k.p);
    EXPECT_TRUE(pbits >= 1023 && pbits <= 1025) << pbits;
    bn_ptr pm1 = minus_one(k.p);
    bn_ptr rem(bn_mod(pm1.get(), k.q));
    EXPECT_TRUE(bn_is_zero(rem.get()));
    bn_ptr gq(modpow(k.g, k.q, k.p));
    EXPECT_EQ(bn_compare(gq.get(), bn_one), 0);
    EXPECT_GT(bn_compare(k.g, bn_one), 0);
    bn_ptr qm1 = minus_one(k.q);
    EXPECT_GT(bn_compare(k.x, bn_one), 0);
    EXPECT_LT(bn_compare(k.x, qm1.get()), 0);
    bn_ptr y(modpow(k.g, k.x, k.p));
    EXPECT_EQ(bn_compare(y.get(), k.y), 0);
}

TEST_F(KeygenTest, PrimegenHonoursFactorAndResidue) {
    bn_ptr f(bn_from_uint32(1000003));
    for (int i = 0; i < 3; i++) {
        bn_ptr p(primegen(128, 7, 1, f.get(), 1, record, &reports, &pool));
        ASSERT_TRUE(p);
        EXPECT_NE(bn_mod_uint16(p.get(), 7), 1);
        bn_ptr pm1 = minus_one(p.get());
        bn_ptr rem(bn_mod(pm1.get(), f.get()));
        EXPECT_TRUE(bn_is_zero(rem.get())) << "p = t*f + 1 + delta*f";
        // Fermat check with a few bases as an independent test of primality.
        for (uint32_t b : {2u, 3u, 5u, 7u}) {
            bn_ptr base(bn_from_uint32(b));
            bn_ptr r(modpow(base.get(), pm1.get(), p.get()));
            EXPECT_EQ(bn_compare(r.get(), bn_one), 0);
        }
    }
}

}  // namespace
