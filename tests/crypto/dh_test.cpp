// Diffie-Hellman: the fixed groups, agreement between two sides, the
// private exponent's size, and the refused groups and public values.
#include <gtest/gtest.h>

#include <string>

#include "crypto/hash.h"
#include "crypto/kex.h"
#include "crypto/random_pool.h"
#include "pk_test_util.h"

using namespace kv;
using pktest::bn_hex;

namespace {

// Exercises Diffie-Hellman from the built-in group records through key agreement to the refusal of
// bad groups and peer values. The fixture holds a pool reference for the length of each test,
// because dh_make_public draws the private exponent from it. That call leaves x and e in the
// context, and dh_shared_secret then needs this x, so the order is group, public value, secret.
// The returned public value is not freed by the tests, while the secret is owned by the caller.
struct Dh : ::testing::Test {
    entropy_pool pool{};
    void SetUp() override { pool_ref(&pool); }
    void TearDown() override { pool_unref(&pool); }
};

// unique_ptr does not call its deleter for a null pointer, so a refused group can be held in a
// dh_ptr like a good one.
struct dh_deleter {
    void operator()(dh_ctx* c) const { dh_free(c); }
};
using dh_ptr = std::unique_ptr<dh_ctx, dh_deleter>;

TEST(DhGroups, FixedRecords) {
    // The bit size here is that of p; the checks on q and its mask below are derived from it.
    struct { const kex_alg* kex; const char* name; const char* group; size_t bits; const char* hash; } cases[] = {
        {&ssh_diffiehellman_group1_sha1, "diffie-hellman-group1-sha1", "group1", 1024, "SHA-1"},
        {&ssh_diffiehellman_group14_sha1, "diffie-hellman-group14-sha1", "group14", 2048, "SHA-1"},
        {&ssh_diffiehellman_group14_sha256, "diffie-hellman-group14-sha256", "group14", 2048, "SHA-256"},
        {&ssh_diffiehellman_group16_sha512, "diffie-hellman-group16-sha512", "group16", 4096, "SHA-512"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.kex->name, c.name);
        EXPECT_STREQ(c.kex->group_name, c.group);
        EXPECT_STREQ(c.kex->hash->display_name, c.hash);
        dh_ptr ctx(dh_new_standard_group(c.kex));
        ASSERT_TRUE(ctx);
        EXPECT_EQ(bn_bit_count(ctx->p), c.bits);
        EXPECT_EQ(bn_to_hex(ctx->g), "2");
        // The MODP primes begin with 64 ones and pi's first digits, end
        // with 64 ones, and are safe primes: 2 passes Fermat for p and q.
        std::string hex = bn_to_hex(ctx->p);
        EXPECT_EQ(hex.substr(0, 32), "ffffffffffffffffc90fdaa22168c234");
        EXPECT_EQ(hex.substr(hex.size() - 16), "ffffffffffffffff");
        bn_ptr two(bn_from_uint32(2));
        for (const_bignum m : {const_bignum(ctx->p), const_bignum(ctx->q)}) {
            // Fermat: 2^(m-1) mod m is 1 for an odd prime m. With the small safe prime 7 and its q
            // = 3, 2^6 = 64 = 9 * 7 + 1 and 2^2 = 4 = 3 + 1.
            bn_ptr m1(bn_sub(m, bn_one));
            bn_ptr f(modpow(two.get(), m1.get(), m));
            EXPECT_EQ(bn_compare(f.get(), bn_one), 0);
        }
        // q is (p - 1) / 2 and so one bit shorter than p: 1023 bits of mask for the 1024-bit
        // group.
        EXPECT_EQ(bn_bit_count(ctx->qmask), c.bits - 1);
    }
    // In group exchange the server sends the prime, so these records carry none and cannot produce
    // a standard group.
    for (const kex_alg* gex : {&ssh_diffiehellman_gex_sha256, &ssh_diffiehellman_gex_sha1}) {
        EXPECT_EQ(gex->group_name, nullptr);
        EXPECT_EQ(gex->prime, nullptr);
        EXPECT_EQ(dh_new_standard_group(gex), nullptr);
    }
    EXPECT_STREQ(ssh_diffiehellman_gex_sha256.hash->display_name, "SHA-256");
    // This one is fatal because the next lines index both entries.
    ASSERT_EQ(ssh_diffiehellman_gex.count, 2);
    EXPECT_EQ(ssh_diffiehellman_gex.list[0], &ssh_diffiehellman_gex_sha256);
    EXPECT_EQ(ssh_diffiehellman_gex.list[1], &ssh_diffiehellman_gex_sha1);
    EXPECT_EQ(ssh_diffiehellman_group14.list[0], &ssh_diffiehellman_group14_sha1);
    EXPECT_EQ(ssh_diffiehellman_group1.list[0], &ssh_diffiehellman_group1_sha1);
}

TEST_F(Dh, BothSidesAgree) {
    for (const kex_alg* kex : {&ssh_diffiehellman_group1_sha1, &ssh_diffiehellman_group14_sha1}) {
        dh_ptr a(dh_new_standard_group(kex)), b(dh_new_standard_group(kex));
        const_bignum ea = dh_make_public(&pool, a.get(), 256);
        const_bignum eb = dh_make_public(&pool, b.get(), 256);
        ASSERT_TRUE(ea && eb);
        EXPECT_NE(bn_compare(ea, eb), 0);
        // Both sides reach g^(ab). In small numbers with p = 23 and g = 2, exponents 3 and 5 give
        // public values 8 and 9, and 9^3 and 8^5 are both 16 mod 23.
        bn_ptr ka(dh_shared_secret(a.get(), eb)), kb(dh_shared_secret(b.get(), ea));
        ASSERT_TRUE(ka && kb);
        EXPECT_EQ(bn_compare(ka.get(), kb.get()), 0);
    }
    // A server group behaves the same.
    dh_ptr fixed(dh_new_standard_group(&ssh_diffiehellman_group14_sha1));
    dh_ptr a(dh_new_group_from_server(fixed->p, fixed->g)), b(dh_new_group_from_server(fixed->p, fixed->g));
    ASSERT_TRUE(a && b);
    // The two sides use different exponent sizes on purpose, since agreement must not depend on
    // them.
    const_bignum ea = dh_make_public(&pool, a.get(), 0), eb = dh_make_public(&pool, b.get(), 160);
    bn_ptr ka(dh_shared_secret(a.get(), eb)), kb(dh_shared_secret(b.get(), ea));
    EXPECT_EQ(bn_compare(ka.get(), kb.get()), 0);
}

TEST_F(Dh, ExponentSize) {
    dh_ptr ctx(dh_new_standard_group(&ssh_diffiehellman_group1_sha1));
    const size_t qbits = bn_bit_count(ctx->q);
    // The last value is the largest that still takes the short form: q has 1023 bits here, and
    // 2^1022 plus 1022 random bits is again 1023 bits long.
    for (int nbits : {1, 64, 320, int(qbits) - 1}) {
        // Calling this again on one context replaces x and e, so each pass looks at a fresh draw.
        dh_make_public(&pool, ctx.get(), nbits);
        EXPECT_EQ(bn_bit_count(ctx->x), size_t(nbits) + 1) << nbits;  // 2^nbits plus nbits random bits
        EXPECT_EQ(bn_get_bit(ctx->x, nbits), 1);
    }
    // At or beyond q's length, and for 0: drawn under the mask, below q.
    for (int nbits : {0, int(qbits), int(qbits) + 50}) {
        ASSERT_TRUE(dh_make_public(&pool, ctx.get(), nbits)) << nbits;
        EXPECT_GT(bn_compare(ctx->x, bn_one), 0);
        EXPECT_LT(bn_compare(ctx->x, ctx->q), 0);
        // A value drawn evenly below q would fall under this bound about once in 2^32 draws.
        EXPECT_GT(bn_bit_count(ctx->x), qbits - 32);  // full width, not a short draw
        bn_ptr e(modpow(ctx->g, ctx->x, ctx->p));
        EXPECT_EQ(bn_compare(e.get(), ctx->e), 0);
    }
}

TEST_F(Dh, RefusesWeakServerValues) {
    dh_ptr ctx(dh_new_standard_group(&ssh_diffiehellman_group14_sha1));
    bn_ptr p(bn_copy(ctx->p));
    // The value 2 is within the accepted range, so the null result is due to the absent exponent.
    EXPECT_EQ(dh_shared_secret(ctx.get(), bn_ptr(bn_from_uint32(2)).get()), nullptr);  // no x yet
    dh_make_public(&pool, ctx.get(), 256);
    // The accepted range is 2 to p - 2. Outside it the secret is known beforehand: 0 and p give 0,
    // 1 and p + 1 give 1, and p - 1 gives 1 or p - 1 depending on whether x is even or odd.
    struct { const char* what; bn_ptr f; bool ok; } cases[] = {
        {"0", bn_ptr(bn_from_uint32(0)), false},
        {"1", bn_ptr(bn_from_uint32(1)), false},
        {"2", bn_ptr(bn_from_uint32(2)), true},
        {"p-2", bn_ptr(bn_sub(p.get(), bn_ptr(bn_from_uint32(2)).get())), true},
        {"p-1", bn_ptr(bn_sub(p.get(), bn_one)), false},
        {"p", bn_ptr(bn_copy(p.get())), false},
        {"p+1", bn_ptr(bn_add_uint32(p.get(), 1)), false},
    };
    for (auto& c : cases) {
        bn_ptr k(dh_shared_secret(ctx.get(), c.f.get()));
        EXPECT_EQ(k != nullptr, c.ok) << c.what;
    }
}

TEST(DhGroups, RefusesUnsafeServerGroups) {
    // 2^1023 + 1 is odd and exactly 1024 bits long. It is divisible by 3, so the accepted rows
    // rest on the size of p and the range of g, not on p being prime.
    bn_ptr p1024(bn_add_uint32(bn_ptr(bn_power_of_two(1023)).get(), 1));
    bn_ptr p1023(bn_add_uint32(bn_ptr(bn_power_of_two(1022)).get(), 1));
    bn_ptr p8192(bn_sub(bn_ptr(bn_power_of_two(8192)).get(), bn_one));
    bn_ptr p8193(bn_add_uint32(bn_ptr(bn_power_of_two(8192)).get(), 1));
    auto g = [](uint32_t v) { return bn_ptr(bn_from_uint32(v)); };
    // p is borrowed from the numbers above, which several rows share, while each row owns its g.
    struct { const char* what; const_bignum p; bn_ptr g; bool ok; } cases[] = {
        {"1024 bits", p1024.get(), g(2), true},
        {"1023 bits", p1023.get(), g(2), false},
        {"8192 bits", p8192.get(), g(5), true},
        {"8193 bits", p8193.get(), g(2), false},
        {"g 0", p1024.get(), g(0), false},
        {"g 1", p1024.get(), g(1), false},
        {"g p-2", p1024.get(), bn_ptr(bn_sub(p1024.get(), bn_ptr(bn_from_uint32(2)).get())), true},
        {"g p-1", p1024.get(), bn_ptr(bn_sub(p1024.get(), bn_one)), false},
        {"g p", p1024.get(), bn_ptr(bn_copy(p1024.get())), false},
    };
    for (auto& c : cases) {
        // The predicate and the constructor must give the same answer for every row.
        EXPECT_EQ(dh_group_acceptable(c.p, c.g.get()), c.ok) << c.what;
        dh_ptr ctx(dh_new_group_from_server(c.p, c.g.get()));
        EXPECT_EQ(ctx != nullptr, c.ok) << c.what;
    }
}

}  // namespace
