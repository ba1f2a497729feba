// P-256, P-384, P-521: NIST CAVP key pairs, point validation and signature
// verification, RFC 6979 deterministic signatures, and random cases against
// python3-cryptography and pycryptodome (black boxes).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "crypto/cpu_accel.h"
#include "crypto/ec_field4.h"
#include "crypto/ecc.h"
#include "crypto/hash.h"
#include "../support/shell.h"
#include "vectors.h"

using namespace kv;
using kvtest::from_hex;
using kvtest::to_hex;

namespace {

using bytes = std::vector<uint8_t>;

// One row of the EcCurve suite. The label ends up in the test names, where gtest allows only
// letters, digits and underscores, so it is "P256" while the CAVP section name has a hyphen.
struct curve_case {
    const char* label;
    const ec_curve* curve;
    const char* nist;   // section name in the CAVP files
    const char* order;  // n (FIPS 186-4 appendix D.1.2)
    // gtest finds this through argument-dependent lookup and prints the label in failure messages,
    // not the raw bytes of the struct.
    friend void PrintTo(const curve_case& c, std::ostream* os) { *os << c.label; }
};

const curve_case curves[] = {
    {"P256", &ec_p256, "P-256", "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"},
    {"P384", &ec_p384, "P-384",
     "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973"},
    {"P521", &ec_p521, "P-521",
     "01fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0148f709a5d03bb5c9b8899c47aebb6fb71e91386409"},
};

// Hashes in one update. The buffer takes its size from hlen because final writes through a bare
// pointer, and ctx is not touched after final.
bytes digest(const hash_alg* h, const bytes& msg) {
    bytes out(size_t(h->hlen));
    void* ctx = h->start();
    h->update(ctx, msg.data(), msg.size());
    h->final(ctx, out.data());
    return out;
}

// A hex number left-padded to n bytes; empty when it does not fit.
bytes fixed(std::string hex, size_t n) {
    // from_hex needs whole bytes, so "abc" becomes "0abc" and gives 0a bc.
    if (hex.size() % 2) hex = "0" + hex;
    bytes v = from_hex(hex);
    while (v.size() > n && v[0] == 0) v.erase(v.begin());
    // Only zero bytes were stripped, so a value still longer than n is really too large. With n =
    // 2, "000203" gives 02 03 while "010203" gives the empty result.
    if (v.size() > n) return {};
    v.insert(v.begin(), n - v.size(), 0);
    return v;
}

// A hex number of any length (the P-521 files drop a leading zero digit).
bytes magnitude(std::string hex) { return from_hex(hex.size() % 2 ? "0" + hex : hex); }

// Builds the uncompressed encoding 04 | x | y, 65 bytes on P-256. A coordinate too wide for the
// field gives an empty vector instead of a cut one, so callers that feed bad keys must test for
// that.
bytes point(const ec_curve* c, const std::string& x, const std::string& y) {
    bytes bx = fixed(x, c->bytes), by = fixed(y, c->bytes);
    if (bx.empty() || by.empty()) return {};
    bytes p{0x04};
    p.insert(p.end(), bx.begin(), bx.end());
    p.insert(p.end(), by.begin(), by.end());
    return p;
}

// Takes what follows the comma in a section name. A null result tells for_signature_records to
// pass over the record.
const hash_alg* cavp_hash(const std::string& name) {
    if (name == "SHA-1") return &ssh_sha1;
    if (name == "SHA-256") return &ssh_sha256;
    if (name == "SHA-384") return &ssh_sha384;
    if (name == "SHA-512") return &ssh_sha512;
    return nullptr;  // SHA-224: we have none
}

class EcCurve : public ::testing::TestWithParam<curve_case> {
protected:
    // Records of sections "[P-256,SHA-256]" and the like for this curve with
    // a digest we have, each with its message digested.
    template <class Fn>
    int for_signature_records(const std::vector<kvtest::vector_record>& recs, Fn fn) {
        // The comma belongs to the prefix, so "P-256,SHA-256" matches and the substr below leaves
        // exactly "SHA-256" for cavp_hash.
        std::string prefix = std::string(GetParam().nist) + ",";
        int n = 0;
        for (auto& r : recs) {
            // rfind with position 0 can match only at the start, which makes it a starts-with
            // test. A record without Msg has nothing to digest.
            if (r.section.rfind(prefix, 0) != 0 || !r.has("Msg")) continue;
            const hash_alg* h = cavp_hash(r.section.substr(prefix.size()));
            if (!h) continue;
            fn(r, digest(h, r.hex("Msg")));
            n++;
        }
        // The number of records handed to fn. A caller can hold it against a minimum, since a
        // filter that matches nothing would otherwise pass in silence.
        return n;
    }
};

TEST_P(EcCurve, KeyPairVectors) {
    const ec_curve* c = GetParam().curve;
    const std::string file = "asymmetric/ECDSA/FIPS_186-3/KeyPair.rsp";
    KV_LOAD_VECTORS_OR_SKIP(recs, file);
    // Every curve's part starts with a record "N = 10" under the same
    // section name, in the order of the file's header.
    const char* order[] = {"P-192", "P-224", "P-256", "P-384", "P-521"};
    // Starting at -1 makes the first "N" record open part 0, P-192. For P-256 the test therefore
    // uses the records from the third "N" up to the fourth.
    int part = -1, n = 0;
    for (auto& r : recs) {
        if (r.has("N")) part++;
        // The bounds on part come first because they guard the index into order[].
        if (part < 0 || part >= 5 || order[part] != std::string(GetParam().nist) || !r.has("d")) continue;
        // public_point gets no length for d, so the scalar must be padded to the full c->bytes
        // before its pointer is passed.
        bytes d = fixed(r.get("d"), c->bytes), q(c->point_bytes);
        ASSERT_TRUE(c->public_point(q.data(), d.data())) << r.where(file);
        EXPECT_EQ(to_hex(q), to_hex(point(c, r.get("Qx"), r.get("Qy")))) << r.where(file);
        EXPECT_TRUE(c->valid_point(q.data(), q.size()));
        n++;
    }
    EXPECT_GE(n, 10);
}

TEST_P(EcCurve, PublicKeyValidationVectors) {
    const ec_curve* c = GetParam().curve;
    const std::string file = "asymmetric/ECDSA/FIPS_186-3/PKV.rsp";
    KV_LOAD_VECTORS_OR_SKIP(recs, file);
    int good = 0, bad = 0;
    for (auto& r : recs) {
        if (r.section != GetParam().nist || !r.has("Qx")) continue;
        // Only the first letter of Result decides, so any reason given after it does not matter.
        bool want = r.get("Result")[0] == 'P';
        bytes q = point(c, r.get("Qx"), r.get("Qy"));
        // An empty q means a coordinate did not fit the field. That counts as a refusal, and
        // valid_point is not asked.
        bool got = !q.empty() && c->valid_point(q.data(), q.size());
        EXPECT_EQ(got, want) << r.where(file) << " " << r.get("Result");
        (want ? good : bad)++;
    }
    // Both outcomes need a minimum: a valid_point that gave one answer for everything must not
    // pass because the other kind was absent.
    EXPECT_GE(good, 3);
    EXPECT_GE(bad, 3);
}

TEST_P(EcCurve, SignatureVerificationVectors) {
    const ec_curve* c = GetParam().curve;
    const std::string file = "asymmetric/ECDSA/FIPS_186-3/SigVer.rsp";
    KV_LOAD_VECTORS_OR_SKIP(recs, file);
    int good = 0, bad = 0;
    for_signature_records(recs, [&](const kvtest::vector_record& r, const bytes& e) {
        bool want = r.get("Result")[0] == 'P';
        // R and S go through magnitude and not fixed, which would turn an overlong value into an
        // empty one. verify takes their lengths and has to judge such values itself.
        bytes q = point(c, r.get("Qx"), r.get("Qy")), rr = magnitude(r.get("R")), ss = magnitude(r.get("S"));
        EXPECT_EQ(c->verify(q.data(), q.size(), rr.data(), rr.size(), ss.data(), ss.size(), e.data(), e.size()), want)
            << r.where(file) << " " << r.get("Result");
        (want ? good : bad)++;
    });
    EXPECT_GE(good, 10);
    EXPECT_GE(bad, 30);
}

// SigGen's signatures were made with a random k: each must verify, and
// must stop verifying when the message or s changes.
TEST_P(EcCurve, SignatureGenerationVectorsVerify) {
    const ec_curve* c = GetParam().curve;
    const std::string file = "asymmetric/ECDSA/FIPS_186-3/SigGen.txt";
    KV_LOAD_VECTORS_OR_SKIP(recs, file);
    // The digest is taken by value because the checks below flip bits in it.
    int n = for_signature_records(recs, [&](const kvtest::vector_record& r, bytes e) {
        bytes d = fixed(r.get("d"), c->bytes), q = point(c, r.get("Qx"), r.get("Qy")), pub(c->point_bytes);
        EXPECT_TRUE(c->public_point(pub.data(), d.data()));
        // The file's public key must follow from its d, which ties point() and public_point
        // together before the signature is tried.
        EXPECT_EQ(pub, q) << r.where(file);
        bytes rr = magnitude(r.get("R")), ss = magnitude(r.get("S"));
        EXPECT_TRUE(c->verify(q.data(), q.size(), rr.data(), rr.size(), ss.data(), ss.size(), e.data(), e.size()))
            << r.where(file);
        // ECDSA uses only the leftmost bits of a digest longer than the order, such as SHA-512 on
        // P-256. A change in the first byte always counts, while one in the last byte could go
        // unnoticed.
        e[0] ^= 0x80;
        EXPECT_FALSE(c->verify(q.data(), q.size(), rr.data(), rr.size(), ss.data(), ss.size(), e.data(), e.size()));
        // The digest is put back so that the next refusal can come only from the changed s.
        e[0] ^= 0x80;
        ss.back() ^= 1;
        EXPECT_FALSE(c->verify(q.data(), q.size(), rr.data(), rr.size(), ss.data(), ss.size(), e.data(), e.size()));
    });
    EXPECT_GE(n, 30);
}

// Peer points and scalars that must be refused before any arithmetic.
TEST_P(EcCurve, RefusesBadPointsAndScalars) {
    const ec_curve* c = GetParam().curve;
    bytes d(c->bytes, 0), q(c->point_bytes), z(c->bytes);
    d.back() = 7;
    ASSERT_TRUE(c->public_point(q.data(), d.data()));
    // The unchanged q has to work first, or the refusals below would prove nothing. The secret
    // left in z later serves as the digest for sign and verify.
    ASSERT_TRUE(c->shared_secret(z.data(), d.data(), q.data(), q.size()));

    std::vector<std::pair<const char*, bytes>> bad_points;
    bytes compressed(q.begin(), q.begin() + 1 + long(c->bytes));
    // The prefix is 02 or 03 by the parity of y, so this is a correct compressed encoding of q and
    // must be refused for its form alone.
    compressed[0] = uint8_t(0x02 | (q.back() & 1));
    bad_points.emplace_back("compressed form", compressed);
    bad_points.emplace_back("infinity", bytes{0x00});
    bad_points.emplace_back("empty", bytes{});
    bytes shorter(q.begin(), q.end() - 1);
    bad_points.emplace_back("one byte short", shorter);
    bytes longer(q);
    longer.push_back(0);
    bad_points.emplace_back("one byte long", longer);
    bytes hybrid(q);
    // Length and coordinates stay right here, so only the prefix byte can give the point away.
    hybrid[0] = 0x06;
    bad_points.emplace_back("hybrid prefix", hybrid);
    bytes off_curve(q);
    // For a given x only y and p - y lie on the curve, so moving y by one takes this point off it.
    off_curve.back() ^= 1;
    bad_points.emplace_back("off the curve", off_curve);
    // All ones is above p in each field: 2^256 - 1 on P-256, and 2^528 - 1 against p = 2^521 - 1
    // on P-521.
    bytes all_ones(c->point_bytes, 0xff);
    all_ones[0] = 0x04;
    bad_points.emplace_back("coordinates at or above p", all_ones);
    // Both coordinates are in range, but the curve equation fails at (0, 0) because its constant b
    // is not zero.
    bytes zero_point(c->point_bytes, 0);
    zero_point[0] = 0x04;
    bad_points.emplace_back("(0, 0)", zero_point);
    // Each bad point goes through all three calls that take a peer's point, since a check in
    // valid_point alone would not show that the other two make it.
    for (auto& [what, p] : bad_points) {
        EXPECT_FALSE(c->valid_point(p.data(), p.size())) << what;
        EXPECT_FALSE(c->shared_secret(z.data(), d.data(), p.data(), p.size())) << what;
        bytes one{1};
        EXPECT_FALSE(c->verify(p.data(), p.size(), one.data(), 1, one.data(), 1, z.data(), z.size())) << what;
    }

    // Scalars 0 and n (and above) are out of range; n - 1 is the largest.
    bytes zero(c->bytes, 0), n = fixed(GetParam().order, c->bytes), n_minus_1 = n, above(c->bytes, 0xff);
    // The orders end in 0x51, 0x73 and 0x09, so taking one from the last byte never needs a
    // borrow.
    n_minus_1.back()--;
    EXPECT_FALSE(c->valid_scalar(zero.data()));
    EXPECT_FALSE(c->valid_scalar(n.data()));
    EXPECT_FALSE(c->valid_scalar(above.data()));
    EXPECT_TRUE(c->valid_scalar(n_minus_1.data()));
    // q is the output buffer here and is still needed as the good public key by verifies below. A
    // refused call must therefore leave it as it was.
    EXPECT_FALSE(c->public_point(q.data(), zero.data()));
    EXPECT_FALSE(c->public_point(q.data(), n.data()));
    EXPECT_FALSE(c->shared_secret(z.data(), n.data(), q.data(), q.size()));
    bytes r(c->bytes), s(c->bytes);
    EXPECT_FALSE(c->sign(r.data(), s.data(), n.data(), z.data(), z.size(), c->hash));

    // (n - 1) * G = -G: same x as G, and the sum with G is infinity, which
    // the complete formulas reach without a special case.
    bytes one(c->bytes, 0), g(c->point_bytes), neg_g(c->point_bytes);
    one.back() = 1;
    ASSERT_TRUE(c->public_point(g.data(), one.data()));
    ASSERT_TRUE(c->public_point(neg_g.data(), n_minus_1.data()));
    // Compares the prefix byte and x, 33 bytes on P-256. The y halves must differ, which the next
    // line checks through the whole encoding.
    EXPECT_TRUE(std::equal(g.begin(), g.begin() + 1 + long(c->bytes), neg_g.begin()));
    EXPECT_NE(g, neg_g);

    // r and s: 0 and n refused, a valid signature accepted only as it is.
    ASSERT_TRUE(c->sign(r.data(), s.data(), d.data(), z.data(), z.size(), c->hash));
    auto verifies = [&](const bytes& rr, const bytes& ss) {
        return c->verify(q.data(), q.size(), rr.data(), rr.size(), ss.data(), ss.size(), z.data(), z.size());
    };
    EXPECT_TRUE(verifies(r, s));
    bytes r_padded(r);
    // Three zero bytes make r 35 bytes long on P-256 without changing its value, so length alone
    // must not cause a refusal.
    r_padded.insert(r_padded.begin(), 3, 0);
    EXPECT_TRUE(verifies(r_padded, s)) << "leading zero bytes are only padding";
    bytes r_long(r);
    // A leading 01 adds 256^bytes, which puts the value above n. Cutting it to the field width
    // would give back the valid r, so this catches a verify that truncates.
    r_long.insert(r_long.begin(), 1, 1);
    EXPECT_FALSE(verifies(r_long, s));
    EXPECT_FALSE(verifies(zero, s));
    EXPECT_FALSE(verifies(r, zero));
    EXPECT_FALSE(verifies(bytes{}, s));
    EXPECT_FALSE(verifies(n, s));
    EXPECT_FALSE(verifies(r, n));
}

// RFC 6979 appendix A.2.5: P-256 with SHA-256, messages "sample" and "test".
struct rfc6979_case {
    // d, r and s are hex at the full width of the curve, since the results are compared as
    // strings.
    const ec_curve* curve;
    const hash_alg* hash;
    const char *d, *msg, *r, *s;
};

const rfc6979_case rfc6979_cases[] = {
    {&ec_p256, &ssh_sha256, "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721", "sample",
     "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
     "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
    {&ec_p256, &ssh_sha256, "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721", "test",
     "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
     "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
};

TEST(EcRfc6979, DeterministicSignatures) {
    for (auto& v : rfc6979_cases) {
        const ec_curve* c = v.curve;
        // strlen keeps the terminating zero out of the message.
        bytes d = from_hex(v.d), msg(v.msg, v.msg + strlen(v.msg)), e = digest(v.hash, msg);
        bytes r(c->bytes), s(c->bytes), q(c->point_bytes);
        // sign needs the hash as well as the digest, because RFC 6979 derives the nonce with HMAC
        // over that same hash.
        ASSERT_TRUE(c->sign(r.data(), s.data(), d.data(), e.data(), e.size(), v.hash));
        EXPECT_EQ(to_hex(r), v.r) << v.msg;
        // The s for "test" begins with 01, so this also shows that sign writes leading zeros out
        // to the full width.
        EXPECT_EQ(to_hex(s), v.s) << v.msg;
        ASSERT_TRUE(c->public_point(q.data(), d.data()));
        EXPECT_TRUE(c->verify(q.data(), q.size(), r.data(), r.size(), s.data(), s.size(), e.data(), e.size()));
    }
}

// Random keys and messages on every curve, the scalar range's ends included:
// public keys and ECDH secrets as python3-cryptography computes them (both
// ways round), deterministic signatures equal to pycryptodome's RFC 6979
// ones, cryptography's random-nonce signatures accepted here, and ours
// accepted by cryptography.
TEST(EcOracle, RandomCasesAgainstPythonLibraries) {
    const std::string script = std::string(KV_SOURCE_DIR) + "/tests/crypto/ecc_oracle.py";
    int status = -1;
    std::string out = kvtest::shell("/usr/bin/python3 " + script + " cases 12 6979 2>/dev/null", &status);
    if (status != 0)
        GTEST_SKIP() << "python3-cryptography and python3-pycryptodome are needed for /usr/bin/python3";
    std::istringstream lines(out);
    std::string line, ours;
    int n = 0;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string name, d, q, msg, det_r, det_s, rnd_r, rnd_s, d2, q2, z;
        // Fields are split at blanks, so their order must match what the script prints, and an
        // empty field would shift all those after it.
        f >> name >> d >> q >> msg >> det_r >> det_s >> rnd_r >> rnd_s >> d2 >> q2 >> z;
        const ec_curve* c = ec_curve_by_name(name.data(), name.size());
        ASSERT_NE(c, nullptr) << line;
        bytes bd = from_hex(d), bd2 = from_hex(d2), bq = from_hex(q), bq2 = from_hex(q2);
        // "-" stands for the empty message, which >> could not read as a field of its own.
        bytes m = msg == "-" ? bytes{} : from_hex(msg), e = digest(c->hash, m);
        bytes pub(c->point_bytes), r(c->bytes), s(c->bytes), secret(c->bytes);
        ASSERT_TRUE(c->public_point(pub.data(), bd.data())) << line;
        EXPECT_EQ(to_hex(pub), q) << name << " d=" << d;
        ASSERT_TRUE(c->sign(r.data(), s.data(), bd.data(), e.data(), e.size(), c->hash));
        EXPECT_EQ(to_hex(r) + to_hex(s), det_r + det_s) << name << " d=" << d;
        bytes rr = from_hex(rnd_r), rs = from_hex(rnd_s);
        EXPECT_TRUE(c->verify(bq.data(), bq.size(), rr.data(), rr.size(), rs.data(), rs.size(), e.data(), e.size()))
            << name << " d=" << d;
        // d with q2 and d2 with q are both d * d2 * G, so the one z from the script checks both
        // directions.
        ASSERT_TRUE(c->shared_secret(secret.data(), bd.data(), bq2.data(), bq2.size()));
        EXPECT_EQ(to_hex(secret), z) << name << " d=" << d;
        ASSERT_TRUE(c->shared_secret(secret.data(), bd2.data(), bq.data(), bq.size()));
        EXPECT_EQ(to_hex(secret), z) << name << " d2=" << d2;
        // Ours for their judgement: as made, and with s changed (must fail).
        ours += name + " " + q + " " + msg + " " + to_hex(r) + " " + to_hex(s) + "\n";
        // Changed only after the good line was added, so each case sends two lines, the valid
        // signature first.
        s.back() ^= 1;
        ours += name + " " + q + " " + msg + " " + to_hex(r) + " " + to_hex(s) + "\n";
        n++;
    }
    // Without this a script that ended early with status 0 would pass with few cases or none.
    EXPECT_EQ(n, 36);
    char tmpl[] = "/tmp/kv-ecc-XXXXXX";
    // mkstemp writes the chosen name over the X's, so tmpl has to be a writable array and is the
    // file's name from here on.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, ours.data(), ours.size()), ssize_t(ours.size()));
    close(fd);
    std::string verdicts = kvtest::shell("/usr/bin/python3 " + script + " verify < " + tmpl, &status);
    // Removed before the status is checked, so that a failing script leaves no file behind.
    unlink(tmpl);
    ASSERT_EQ(status, 0);
    std::string want;
    // One accepted and one refused verdict for each case, in the order the lines were written.
    for (int i = 0; i < n; i++) want += "1\n0\n";
    EXPECT_EQ(verdicts, want);
}

// The generator puts the label in the test name, as in Curves/EcCurve.KeyPairVectors/P256, where
// gtest would otherwise use an index.
INSTANTIATE_TEST_SUITE_P(Curves, EcCurve, ::testing::ValuesIn(curves),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace

// The MULX/ADX product against the portable one, at random and at the edges
// (0, 1, p - 1 and values with long runs of ones), r aliasing an input too.
TEST(EcP256Field, MulxProductEqualsPortable) {
#if defined(__x86_64__)
    // mul_p256_mulx is called directly below, and its instructions would fault on a CPU that lacks
    // them.
    if (!crypto_accel_available().mulx) GTEST_SKIP() << "this CPU has no MULX and ADX";
    using ec::limbs;
    // Limbs run from the least significant up, so the top 64 bits of p are the last entry.
    const limbs<4> p{{0xffffffffffffffffu, 0x00000000ffffffffu, 0, 0xffffffff00000001u}};
    // Each edge value is below p. The p - 1 entry needs no borrow because the lowest limb of p is
    // all ones.
    std::vector<limbs<4>> edges = {{{0, 0, 0, 0}}, {{1, 0, 0, 0}}, {{p.v[0] - 1, p.v[1], p.v[2], p.v[3]}},
                                   {{~0ull, ~0ull, ~0ull, 0xfffffffeffffffffu}}, {{0, 0, 0, 0xffffffff00000000u}},
                                   {{~0ull, 0xffffffff, 0, 0}}};
    std::mt19937_64 rng(9);
    auto draw = [&](int i) {
        if (i % 4 == 0) return edges[rng() % edges.size()];
        // A top limb smaller than that of p keeps the whole value below p, with no comparison or
        // retry.
        limbs<4> a{{rng(), rng(), rng(), rng() % p.v[3]}};
        return a;
    };
    for (int i = 0; i < 200000; i++) {
        // Dividing i by 3 puts the edge draws of a and b out of step. At i = 0 both are edges, at
        // 1 only b, at 4 only a, and at 5 neither.
        limbs<4> a = draw(i), b = draw(i / 3), want, got;
        uint64_t t[8];
        // The portable way takes two steps: the full 512-bit product into the eight limbs of t,
        // then its reduction modulo p.
        ec::field4::mul_wide(t, a, b);
        ec::field4::reduce_p256(want, t, p);
        ec::field4::mul_p256_mulx(got, a, b);
        ASSERT_TRUE(ec::ct_equal_mask(want, got)) << i;
        // Comes last because it overwrites a. A routine that stored result limbs before it had
        // read all of its input would fail here.
        ec::field4::mul_p256_mulx(a, a, b);
        ASSERT_TRUE(ec::ct_equal_mask(want, a)) << "aliased, " << i;
    }
#else
    GTEST_SKIP() << "x86-64 only";
#endif
}

// Keys, shared secrets and signatures alike whether the P-256 field runs on
// MULX/ADX or on the portable code; each path verifies the other's.
TEST(EcP256Field, BothPathsGiveTheSameResults) {
    if (!crypto_accel_available().mulx) GTEST_SKIP() << "this CPU has no MULX and ADX";
    std::mt19937 rng(21);
    for (int i = 0; i < 40; i++) {
        uint8_t d[32], e[32], digest[32];
        for (auto* v : {d, e, digest})
            for (int j = 0; j < 32; j++) v[j] = uint8_t(rng());
        // The order of P-256 starts with ff, so clearing the top bit keeps d and e below it and
        // public_point does not refuse them.
        d[0] &= 0x7f;
        e[0] &= 0x7f;
        bytes pub[2], peer[2], secret[2], r[2], s[2];
        for (int path = 0; path < 2; path++) {
            // Path 0 runs the portable code and path 1 the accelerated one. The setting stays in
            // force until the next call.
            crypto_force_portable(path == 0);
            pub[path].resize(65), peer[path].resize(65), secret[path].resize(32), r[path].resize(32),
                    s[path].resize(32);
            ASSERT_TRUE(ec_p256.public_point(pub[path].data(), d));
            ASSERT_TRUE(ec_p256.public_point(peer[path].data(), e));
            ASSERT_TRUE(ec_p256.shared_secret(secret[path].data(), d, peer[path].data(), 65));
            // r and s can be compared between the paths only because the nonce is derived from the
            // key and digest and not drawn at random.
            ASSERT_TRUE(ec_p256.sign(r[path].data(), s[path].data(), d, digest, 32, &ssh_sha256));
        }
        EXPECT_EQ(pub[0], pub[1]) << i;
        EXPECT_EQ(secret[0], secret[1]) << i;
        EXPECT_EQ(r[0], r[1]) << i;
        EXPECT_EQ(s[0], s[1]) << i;
        for (int path = 0; path < 2; path++) {
            crypto_force_portable(path == 0);
            EXPECT_TRUE(ec_p256.verify(pub[0].data(), 65, r[0].data(), 32, s[0].data(), 32, digest, 32)) << i;
            digest[5] ^= 1;
            EXPECT_FALSE(ec_p256.verify(pub[0].data(), 65, r[0].data(), 32, s[0].data(), 32, digest, 32)) << i;
            // Restored because the second path verifies the same digest.
            digest[5] ^= 1;
        }
    }
    crypto_force_portable(false);
}
