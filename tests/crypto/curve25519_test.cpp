// X25519 and Ed25519: the RFC 7748 and RFC 8032 vectors, the refused
// inputs (small-order points, non-canonical S and keys), scalar reduction
// at its edges, and a differential run against python3-cryptography.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/shell.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "crypto/sc25519.h"
#include "crypto/x25519.h"
#include "vectors.h"

using namespace kv;
using kvtest::from_hex;
using kvtest::to_hex;

namespace {

// Runs curve and scalar routines against published vectors, hand-built edge inputs and answers
// printed by a Python script. Here hex becomes bytes, one X25519 multiplication runs, and the
// result comes back as hex with the verdict in ok when that is not null. The iterated test keeps
// raw buffers instead, since every output feeds the next input. The Ed25519 tests derive the
// public key first, because signing takes it beside the seed, then sign and verify; the refusals
// fixture repeats this before each of its tests. Tests that read outside data skip when it is
// absent and check case counts when it is present.
std::string x25519_hex(const std::string& scalar, const std::string& u, bool* ok = nullptr) {
    auto k = from_hex(scalar), p = from_hex(u);
    uint8_t out[32];
    bool good = x25519(out, k.data(), p.data());
    if (ok) *ok = good;
    return to_hex(out, 32);
}

TEST(X25519, Rfc7748Vectors) {
    KV_LOAD_VECTORS_OR_SKIP(records, "asymmetric/X25519/rfc7748.txt");
    // Without a lower bound a file that parsed to no records would run the loop zero times and
    // pass.
    ASSERT_GE(records.size(), 3u);
    for (const auto& r : records) {
        SCOPED_TRACE(r.where("rfc7748.txt"));
        bool ok = false;
        EXPECT_EQ(x25519_hex(r.get("INPUT_SCALAR"), r.get("INPUT_U"), &ok), r.get("OUTPUT_U"));
        EXPECT_TRUE(ok);
    }
}

// RFC 7748 section 5.2: k = u = 9, then k, u = X25519(k, u), k; k after
// the given counts of iterations.
void iterate_x25519(int last, const std::vector<std::pair<int, std::string>>& expected) {
    // The remaining 31 bytes are zero, so both arrays hold the number 9 in little-endian order,
    // which is also the curve's base point as a u coordinate.
    uint8_t k[32] = {9}, u[32] = {9}, out[32];
    size_t next = 0;
    for (int i = 1; i <= last; i++) {
        ASSERT_TRUE(x25519(out, k, u));
        // u must take the old k before k is overwritten with the result; with the two copies
        // swapped, scalar and point would both become the new output and the chain would leave the
        // RFC's sequence.
        std::memcpy(u, k, 32);
        std::memcpy(k, out, 32);
        // Only the entry at next is compared, so expected has to be sorted by iteration count.
        // With {1, 1000} the first match at i = 1 moves next to 1, and the second entry then waits
        // until i = 1000.
        if (next < expected.size() && expected[next].first == i) {
            EXPECT_EQ(to_hex(k, 32), expected[next].second) << "after " << i;
            next++;
        }
    }
    // An entry that was out of order or beyond last would otherwise be passed over in silence.
    EXPECT_EQ(next, expected.size());
}

TEST(X25519, Rfc7748Iterated) {
    iterate_x25519(1000, {{1, "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"},
                          {1000, "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"}});
}

// The million iterations take a minute and more, so this one runs with
// ./run bench (--gtest_also_run_disabled_tests), not in the test suite.
TEST(X25519, DISABLED_Rfc7748IteratedMillion) {
    // The value after 1000 rounds serves as an early checkpoint, so a failure shows whether the
    // chain was already wrong there or went wrong later.
    iterate_x25519(1000000, {{1000, "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"},
                             {1000000, "7c3911e0ab2586fd864497297e575e6f3bc601c0883c30df5f4dd2d24f665424"}});
}

// RFC 7748 section 6.1: both public keys and the shared secret.
TEST(X25519, Rfc7748DiffieHellman) {
    const std::string alice = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
    const std::string bob = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
    const std::string alice_pub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
    const std::string bob_pub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // The base-point function has to reproduce both public keys before the general one is tried on
    // them below.
    for (auto [priv, pub] : {std::pair{alice, alice_pub}, std::pair{bob, bob_pub}}) {
        auto k = from_hex(priv);
        uint8_t out[32];
        x25519_base(out, k.data());
        EXPECT_EQ(to_hex(out, 32), pub);
    }
    // Each side combines its own private key with the other's public key, and both products must
    // meet in the same secret.
    EXPECT_EQ(x25519_hex(alice, bob_pub), shared);
    EXPECT_EQ(x25519_hex(bob, alice_pub), shared);
}

// Points of small order (and their non-canonical forms) give all zeros,
// which the caller must see as a failure.
TEST(X25519, SmallOrderPointsAreRefused) {
    // The strings are little-endian, so the low byte comes first: p = 2^255 - 19 begins with ed,
    // since 256 - 19 = 237 = 0xed, and ends with 7f because bit 255 is clear.
    const char* points[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",  // 0
        "0100000000000000000000000000000000000000000000000000000000000000",  // 1
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p = 0
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1 = 1
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
    };
    const std::string scalar = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
    for (const char* u : points) {
        SCOPED_TRACE(u);
        // Starting from true means the false expected below has to come from the call itself.
        bool ok = true;
        // The output is checked as well as the verdict: the buffer must hold 32 zero bytes, that
        // is 64 hex digits, even when the call reports failure.
        EXPECT_EQ(x25519_hex(scalar, u, &ok), std::string(64, '0'));
        EXPECT_FALSE(ok);
    }
}

// The top bit of u is ignored and u + p means u (RFC 7748 section 5).
TEST(X25519, UIsReadModuloP) {
    const std::string scalar = "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4";
    // This is the result for the plain encoding of u = 9, which the other encodings of the same
    // point must reproduce.
    std::string plain = x25519_hex(scalar, "0900000000000000000000000000000000000000000000000000000000000000");
    // The last byte 0x80 sets bit 255 and leaves the lower 255 bits at 9.
    EXPECT_EQ(x25519_hex(scalar, "0900000000000000000000000000000000000000000000000000000000000080"), plain);
    // 9 + p = 2^255 - 10
    EXPECT_EQ(x25519_hex(scalar, "f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), plain);
}

// sign.input is the Ed25519 test file whose first entries are RFC 8032
// section 7.1 TEST 1 to 3: SEED||PUB:PUB:MSG:SIG||MSG: per line.
TEST(Ed25519, SignInputVectors) {
    std::ifstream in(kvtest::vectors_dir() + "/asymmetric/Ed25519/sign.input");
    if (!in) GTEST_SKIP() << "no sign.input (install python3-cryptography-vectors)";
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        // Splitting at each colon keeps an empty message as an empty field, so such a line still
        // yields four. The colon that ends the line adds no fifth one.
        for (std::string part; std::getline(ss, part, ':');) f.push_back(part);
        ASSERT_GE(f.size(), 4u);
        SCOPED_TRACE("sign.input:" + std::to_string(n + 1));
        // The first field is seed and public key run together, so its first 64 hex digits are the
        // 32-byte seed.
        auto seed = from_hex(f[0].substr(0, 64)), pub = from_hex(f[1]), msg = from_hex(f[2]);
        // The message follows the signature in this field; 128 hex digits are the 64 signature
        // bytes.
        std::string want_sig = f[3].substr(0, 128);
        uint8_t p[32], sig[64];
        ed25519_public_from_seed(p, seed.data());
        // The checks in this loop are fatal, so a broken routine stops at the first bad line
        // instead of reporting the same fault for the whole file. SCOPED_TRACE names that line.
        ASSERT_EQ(to_hex(p, 32), f[1]);
        ed25519_sign(sig, seed.data(), p, msg.data(), msg.size());
        ASSERT_EQ(to_hex(sig, 64), want_sig);
        ASSERT_TRUE(ed25519_verify(sig, pub.data(), msg.data(), msg.size()));
        n++;
    }
    // The exact count catches a file that was cut short or empty, which the loop alone would
    // accept.
    EXPECT_EQ(n, 1024);
}

// RFC 8032 section 7.1, TEST SHA(abc): the message is SHA-512("abc").
TEST(Ed25519, Rfc8032ShaAbc) {
    auto seed = from_hex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
    uint8_t msg[64], pub[32], sig[64];
    // The 64 raw digest bytes are what gets signed, not their hex form. Ed25519 then hashes them
    // again as it would any other message.
    sha512_digest("abc", 3, msg);
    ed25519_public_from_seed(pub, seed.data());
    EXPECT_EQ(to_hex(pub, 32), "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");
    ed25519_sign(sig, seed.data(), pub, msg, sizeof msg);
    EXPECT_EQ(to_hex(sig, 64),
              "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
              "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704");
    EXPECT_TRUE(ed25519_verify(sig, pub, msg, sizeof msg));
}

// GoogleTest builds a new fixture object for each test, so a test may alter sig in place without
// affecting the next one. The seed is 1, 2, 3 followed by 29 zero bytes.
struct Ed25519Refusals : ::testing::Test {
    uint8_t seed[32] = {1, 2, 3}, pub[32], sig[64];
    const uint8_t msg[5] = {'h', 'e', 'l', 'l', 'o'};
    void SetUp() override {
        ed25519_public_from_seed(pub, seed);
        ed25519_sign(sig, seed, pub, msg, sizeof msg);
        // The untouched signature has to verify first, or the refusals that follow would prove
        // nothing. A fatal failure in SetUp keeps the test body from running.
        ASSERT_TRUE(ed25519_verify(sig, pub, msg, sizeof msg));
    }
};

// S + L is the same scalar but not the canonical form: refused.
TEST_F(Ed25519Refusals, NonCanonicalS) {
    // The group order L, low byte first; the final 0x10 is the 2^252 term.
    static const uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // S is the second half of the signature, bytes 32 to 63, and L is added to it byte by byte. If
    // a byte of S is 0x20, then 0x20 + 0xed = 0x10d stores 0x0d and carries 1 into the next byte.
    unsigned carry = 0;
    for (int i = 0; i < 32; i++) {
        unsigned t = sig[32 + i] + order[i] + carry;
        sig[32 + i] = uint8_t(t);
        carry = t >> 8;
    }
    // S is below L, so S + L is below 2L and thus below 2^254. The sum fits in 32 bytes, and a
    // carry out would mean a different number was being tested.
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(ed25519_verify(sig, pub, msg, sizeof msg));
}

TEST_F(Ed25519Refusals, AnyChangedBit) {
    // A step of 7 shares no factor with 8, so the flips move through all eight positions within a
    // byte: bit 7 is byte 0 bit 7, and bit 14 is byte 1 bit 6. Bits below 256 fall in R, the
    // others in S.
    for (int bit = 0; bit < 512; bit += 7) {
        uint8_t s[64];
        std::memcpy(s, sig, 64);
        s[bit / 8] ^= uint8_t(1 << (bit % 8));
        EXPECT_FALSE(ed25519_verify(s, pub, msg, sizeof msg)) << "bit " << bit;
    }
    uint8_t m[5];
    std::memcpy(m, msg, 5);
    // With the signature left alone, one changed message bit ('o' becomes 'n') must be enough for
    // refusal.
    m[4] ^= 1;
    EXPECT_FALSE(ed25519_verify(sig, pub, m, sizeof m));
}

// Public keys that are not points, or not in canonical form.
TEST_F(Ed25519Refusals, BadPublicKeys) {
    // A key is y in the low 255 bits, little-endian, with the sign of x in the top bit. For y = 1
    // the curve equation gives x^2 = 0, and zero has no second root that a set sign bit could
    // select.
    const char* keys[] = {
        // y = p: non-canonical encoding of y = 0
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        // y = 2: x^2 = 3 / (4d + 1) has no root
        "0200000000000000000000000000000000000000000000000000000000000000",
        // y = 1, x = 0 with the sign bit set
        "0100000000000000000000000000000000000000000000000000000000000080",
    };
    for (const char* k : keys) {
        auto p = from_hex(k);
        EXPECT_FALSE(ed25519_verify(sig, p.data(), msg, sizeof msg)) << k;
    }
}

TEST(Sc25519, ReduceAtTheEdges) {
    // Inputs are 64 bytes and results 32, both little-endian. For 2L + 5 the low byte is 2 * 0xed
    // + 5 = 0x1df, hence df with a carry, and 5 remains. Writing L as 2^252 + c, 2^256 is 16L -
    // 16c, so the result is L - 16c, whose low byte is 0xed - 0xd0 = 0x1d.
    struct { const char* label; const char* in; const char* out; } cases[] = {
        {"all_ones", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
         "000f9c44e31106a447938568a71b0ed065bef517d273ecce3d9a307c1b419903"},
        {"order", "edd3f55c1a631258d69cf7a2def9de14000000000000000000000000000000100000000000000000000000000000000000000000000000000000000000000000",
         "0000000000000000000000000000000000000000000000000000000000000000"},
        {"order_minus_1", "ecd3f55c1a631258d69cf7a2def9de14000000000000000000000000000000100000000000000000000000000000000000000000000000000000000000000000",
         "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"},
        {"two_order_plus_5", "dfa7ebb934c624b0ac39ef45bdf3bd29000000000000000000000000000000200000000000000000000000000000000000000000000000000000000000000000",
         "0500000000000000000000000000000000000000000000000000000000000000"},
        {"order_squared", "698912ab85f6ede21da3982276920368bef517d273ecce3d9a307c1b4199b3a17dba9e4b634c02cb9af35ed43bdf9b0200000000000000000000000000000001",
         "0000000000000000000000000000000000000000000000000000000000000000"},
        {"two_to_256", "00000000000000000000000000000000000000000000000000000000000000000100000000000000000000000000000000000000000000000000000000000000",
         "1d95988d7431ecd670cf7d73f45befc6feffffffffffffffffffffffffffff0f"},
        {"zero", "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
         "0000000000000000000000000000000000000000000000000000000000000000"},
        {"just_below_3L_edge", "fef063bb1ceef95bb86c7a9758e4f12f9a410ae82d8c1331c265cf83e4be66fcffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
         "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto in = from_hex(c.in);
        uint8_t out[32];
        sc_reduce64(out, in.data());
        EXPECT_EQ(to_hex(out, 32), c.out);
    }
}

// Random cases from OpenSSL through python3-cryptography.
TEST(Curve25519Oracle, AgreesWithPythonCryptography) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    // A value other than zero from the start means the test skips unless the command is reported
    // as successful.
    int status = -1;
    std::string out =
        kvtest::shell(std::string("/usr/bin/python3 ") + KV_SOURCE_DIR + "/tests/crypto/curve25519_oracle.py 200",
                      &status);
    if (status != 0) GTEST_SKIP() << "python3-cryptography not usable";
    std::stringstream lines(out);
    int x_cases = 0, ed_cases = 0, verify_cases = 0;
    for (std::string line; std::getline(lines, line);) {
        std::stringstream ls(line);
        std::string kind, a, b, c, d;
        // Extraction splits on white space and cannot return an empty field, so the script writes
        // a dash for an empty value. Fields that a line does not have stay empty strings.
        ls >> kind >> a >> b >> c >> d;
        SCOPED_TRACE(line);
        if (b == "-") b.clear();
        if (kind == "x25519") {
            bool ok = false;
            std::string got = x25519_hex(a, b, &ok);
            // In an x25519 line a dash as the result stands for a refused point, and then the
            // verdict alone is compared.
            if (c == "-") {
                EXPECT_FALSE(ok);
            } else {
                EXPECT_TRUE(ok);
                EXPECT_EQ(got, c);
            }
            x_cases++;
        } else if (kind == "ed25519") {
            auto seed = from_hex(a), msg = from_hex(b);
            uint8_t pub[32], sig[64];
            ed25519_public_from_seed(pub, seed.data());
            EXPECT_EQ(to_hex(pub, 32), c);
            ed25519_sign(sig, seed.data(), pub, msg.data(), msg.size());
            EXPECT_EQ(to_hex(sig, 64), d);
            ed_cases++;
        } else if (kind == "verify") {
            auto pub = from_hex(a), msg = from_hex(b), sig = from_hex(c);
            // The expected verdict is part of the line, so a refusal counts as correct wherever d
            // is not 1.
            EXPECT_EQ(ed25519_verify(sig.data(), pub.data(), msg.data(), msg.size()), d == "1");
            verify_cases++;
        }
    }
    // A line of unknown kind matches no branch and is not counted, so these totals also expose
    // truncated or misread output.
    EXPECT_EQ(x_cases, 200);
    EXPECT_EQ(ed_cases, 200);
    EXPECT_EQ(verify_cases, 200);
}

}  // namespace
