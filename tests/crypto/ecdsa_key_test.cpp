// The ECDSA pubkey_alg records: blobs, private parts and the OpenSSH form
// round trip, fingerprints agree with ssh-keygen, signatures are
// deterministic and verify, and malformed blobs and signatures are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/pubkey.h"
#include "crypto/pubkey_common.h"
#include "crypto/random_pool.h"
#include "pk_test_util.h"

using namespace kv;

namespace {

using bytes = std::vector<uint8_t>;

// One ECDSA record with what its blobs must show: curve is the identifier inside the blob, and
// bits gives both the point's width and the number in the fingerprint.
struct record_case {
    const char* label;
    const pubkey_alg* alg;
    const char* curve;
    int bits;
    friend void PrintTo(const record_case& c, std::ostream* os) { *os << c.label; }
};

const record_case records[] = {
    {"P256", &ssh_ecdsa_nistp256, "nistp256", 256},
    {"P384", &ssh_ecdsa_nistp384, "nistp384", 384},
    {"P521", &ssh_ecdsa_nistp521, "nistp521", 521},
};

// Owns a key and frees it through the record that made it. key may be null, which is how a refused
// blob shows up, and copying is deleted because two owners would free the same key twice.
struct key_ptr {
    const pubkey_alg* alg;
    void* key;
    key_ptr(const pubkey_alg* a, void* k) : alg(a), key(k) {}
    ~key_ptr() {
        if (key) alg->free_key(key);
    }
    key_ptr(const key_ptr&) = delete;
    key_ptr& operator=(const key_ptr&) = delete;
};

// These two overloads bring public and secret blobs to one plain type, so the tests can compare
// them with EXPECT_EQ.
bytes of(const std::vector<uint8_t>& v) { return v; }
bytes of(const secret_bytes& v) { return bytes(v.begin(), v.end()); }

class EcdsaRecord : public ::testing::TestWithParam<record_case> {
protected:
    const pubkey_alg* alg() const { return GetParam().alg; }
    // Gives the same key on each call. Ten bytes are far below the order of each curve, so one
    // scalar serves all three records.
    key_ptr key() const {
        const uint8_t d[] = {0x0c, 0x5e, 0x41, 0x99, 0x7a, 0x30, 0x12, 0xdd, 0x8b, 0x07};
        // Returned as a temporary, which C++17 builds directly in the caller's variable. key_ptr
        // can be neither copied nor moved, so a named local could not be returned here.
        return key_ptr(alg(), ecdsa_key_from_private(alg(), d, sizeof d));
    }
};

TEST_P(EcdsaRecord, BlobsAndPrivatePartsRoundTrip) {
    key_ptr k = key();
    ASSERT_NE(k.key, nullptr);
    bytes pub = of(alg()->public_blob(k.key));
    wire_reader r(pub.data(), pub.size());
    std::string_view name, curve;
    std::span<const uint8_t> q;
    // The && chain reads the fields in wire order, name, curve and point, and stops at the first
    // that fails.
    ASSERT_TRUE(r.get_string(name) && r.get_string(curve) && r.get_string(q));
    EXPECT_EQ(name, alg()->name);
    EXPECT_EQ(curve, GetParam().curve);
    // One prefix byte and two coordinates rounded up to whole bytes: 65 for P-256, 97 for P-384
    // and, with (521 + 7) / 8 = 66, 133 for P-521.
    EXPECT_EQ(q.size(), 1 + 2 * size_t((GetParam().bits + 7) / 8));
    EXPECT_EQ(q[0], 0x04);
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(alg()->public_bits(pub.data(), pub.size()), GetParam().bits);
    EXPECT_EQ(std::string(alg()->keytype), alg()->name);

    key_ptr pub_only(alg(), alg()->new_key(pub.data(), pub.size()));
    ASSERT_NE(pub_only.key, nullptr);
    EXPECT_EQ(alg()->format_key(pub_only.key), alg()->format_key(k.key));
    EXPECT_EQ(alg()->format_key(k.key).rfind("0x", 0), 0u);
    // A key built from the public blob has no scalar. Both calls must report that with an empty
    // result.
    EXPECT_TRUE(alg()->private_blob(pub_only.key).empty());
    EXPECT_TRUE(alg()->sign(pub_only.key, pub.data(), pub.size()).empty());

    bytes priv = of(alg()->private_blob(k.key));
    key_ptr again(alg(), alg()->create_key(pub.data(), pub.size(), priv.data(), priv.size()));
    ASSERT_NE(again.key, nullptr);
    EXPECT_EQ(of(alg()->private_blob(again.key)), priv);

    // A null buffer of size 0 asks for the length only. The second call, with a buffer of that
    // size, must return the same number.
    size_t need = alg()->openssh_format_key(k.key, nullptr, 0);
    ASSERT_GT(need, 0u);
    bytes body(need);
    EXPECT_EQ(alg()->openssh_format_key(k.key, body.data(), body.size()), need);
    wire_reader br(body.data(), body.size());
    key_ptr from_openssh(alg(), alg()->openssh_create_key(br));
    ASSERT_NE(from_openssh.key, nullptr);
    // The reader must stop exactly at the end, or whatever follows the key in a container would be
    // read from the wrong place.
    EXPECT_TRUE(br.at_end());
    EXPECT_EQ(of(alg()->public_blob(from_openssh.key)), pub);

    // A private part that does not belong to the public one is refused.
    bytes other = priv;
    // One changed bit gives another scalar and so another public point, which create_key can
    // notice only by comparing the two parts.
    other.back() ^= 1;
    EXPECT_EQ(alg()->create_key(pub.data(), pub.size(), other.data(), other.size()), nullptr);
    body.back() ^= 1;
    wire_reader br2(body.data(), body.size());
    EXPECT_EQ(alg()->openssh_create_key(br2), nullptr);
}

TEST_P(EcdsaRecord, SignaturesAreDeterministicAndChecked) {
    key_ptr k = key();
    // The zero byte inside makes sure that the length, and not a terminator, ends the signed data.
    const bytes data = {'s', 'e', 's', 's', 'i', 'o', 'n', 0, 1, 2};
    bytes sig = alg()->sign(k.key, data.data(), data.size());
    ASSERT_FALSE(sig.empty());
    EXPECT_EQ(alg()->sign(k.key, data.data(), data.size()), sig);
    EXPECT_TRUE(alg()->verify_signature(k.key, sig.data(), sig.size(), data.data(), data.size()));
    bytes changed = data;
    changed[0] ^= 1;
    EXPECT_FALSE(alg()->verify_signature(k.key, sig.data(), sig.size(), changed.data(), changed.size()));

    wire_reader r(sig.data(), sig.size());
    std::string_view name;
    std::span<const uint8_t> inner;
    // A signature is two strings, the record's name and an inner string with r and s. The cases
    // below change one layer at a time.
    ASSERT_TRUE(r.get_string(name) && r.get_string(inner) && r.at_end());
    EXPECT_EQ(name, alg()->name);
    // The same r and s under another record's name, with bytes after s, or
    // cut short: all refused.
    std::vector<std::pair<const char*, bytes>> bad;
    for (const record_case& other : records) {
        // The record's own name would rebuild the valid signature, which must not go among the bad
        // ones.
        if (other.alg == alg()) continue;
        wire_writer w;
        w.put_string(other.alg->name);
        w.put_string(inner);
        bad.emplace_back("another curve's name", bytes(w.data(), w.data() + w.size()));
    }
    {
        wire_writer w;
        w.put_string(alg()->name);
        bytes longer(inner.begin(), inner.end());
        longer.push_back(0);
        // The length prefix counts the extra byte, so the outer layer is well formed and only the
        // parser of r and s can find it.
        w.put_string(longer.data(), longer.size());
        bad.emplace_back("trailing byte after s", bytes(w.data(), w.data() + w.size()));
    }
    // The length prefix of the inner string now promises one byte more than there is.
    bad.emplace_back("cut short", bytes(sig.begin(), sig.end() - 1));
    bad.emplace_back("empty", bytes{});
    for (auto& [what, s] : bad)
        EXPECT_FALSE(alg()->verify_signature(k.key, s.data(), s.size(), data.data(), data.size())) << what;
}

TEST_P(EcdsaRecord, MalformedBlobsRefused) {
    key_ptr k = key();
    bytes pub = of(alg()->public_blob(k.key));
    std::vector<std::pair<const char*, bytes>> bad;
    bad.emplace_back("cut short", bytes(pub.begin(), pub.end() - 1));
    bytes off_curve = pub;
    // The blob ends with the point, so this flips the lowest bit of y.
    off_curve.back() ^= 1;
    bad.emplace_back("point off the curve", off_curve);
    for (const record_case& other : records) {
        if (other.alg == alg()) continue;
        wire_writer w;
        w.put_string(alg()->name);
        w.put_string(other.curve);
        // The point is the last field, so it can be cut from the tail of the blob, 65 bytes for
        // P-256. Name and point stay right and only the curve identifier is foreign.
        w.put_string(pub.data() + pub.size() - (1 + 2 * size_t((GetParam().bits + 7) / 8)),
                     1 + 2 * size_t((GetParam().bits + 7) / 8));
        bad.emplace_back("another curve's identifier", bytes(w.data(), w.data() + w.size()));
    }
    for (auto& [what, b] : bad) {
        // new_key and public_bits each take a raw blob, so both must refuse it, one with null and
        // the other with -1.
        EXPECT_EQ(alg()->new_key(b.data(), b.size()), nullptr) << what;
        EXPECT_EQ(alg()->public_bits(b.data(), b.size()), -1) << what;
    }
}

TEST_P(EcdsaRecord, FingerprintMatchesSshKeygen) {
    key_ptr k = key();
    bytes pub = of(alg()->public_blob(k.key));
    std::string theirs = pktest::keygen_md5(alg()->name, pub);
    if (theirs.empty()) GTEST_SKIP() << "ssh-keygen not available";
    std::string ours = alg()->fingerprint(k.key);
    // The prefix is checked and cut off, so that only the digest part is compared with
    // ssh-keygen's.
    std::string head = std::string(alg()->name) + " " + std::to_string(GetParam().bits) + " ";
    ASSERT_EQ(ours.rfind(head, 0), 0u) << ours;
    EXPECT_EQ(ours.substr(head.size()), theirs);
    // The SHA-256 form the host-key questions show: "<name> <bits> SHA256:..."
    // against ssh-keygen's "<bits> SHA256:... test (ECDSA)".
    std::string sha = pk_sha256_fingerprint(alg(), pub), listing = pktest::keygen_listing(alg()->name, pub, "sha256");
    ASSERT_EQ(sha.rfind(std::string(alg()->name) + " ", 0), 0u) << sha;
    // Dropping the name and the blank after it, hence the + 1, leaves "<bits> SHA256:...", which
    // is how ssh-keygen's line begins.
    EXPECT_EQ(listing.rfind(sha.substr(std::strlen(alg()->name) + 1) + " test (ECDSA)", 0), 0u) << sha << " / " << listing;
}

INSTANTIATE_TEST_SUITE_P(Curves, EcdsaRecord, ::testing::ValuesIn(records),
                         [](const auto& info) { return std::string(info.param.label); });

// Keys drawn from a pool: distinct, and each signs what it verifies.
TEST(EcdsaGenerate, KeysFromThePool) {
    entropy_pool pool{};
    pool_init(&pool, &keytool_pool_noise);
    // The reference is held while keys are drawn and given back by pool_unref after the last
    // record.
    pool_ref(&pool);
    for (const record_case& c : records) {
        // Both keys come from the same pool one after the other, so equal public blobs would mean
        // that it had repeated its output.
        key_ptr a(c.alg, ecdsa_generate_key(c.alg, &pool)), b(c.alg, ecdsa_generate_key(c.alg, &pool));
        ASSERT_NE(a.key, nullptr);
        ASSERT_NE(b.key, nullptr);
        EXPECT_NE(c.alg->public_blob(a.key), c.alg->public_blob(b.key));
        const uint8_t data[] = "data";
        // sizeof counts the terminating zero, so five bytes are signed, and the same five are
        // verified.
        bytes sig = c.alg->sign(a.key, data, sizeof data);
        EXPECT_TRUE(c.alg->verify_signature(a.key, sig.data(), sig.size(), data, sizeof data)) << c.label;
        // The other key must refuse the signature, which shows that verification depends on the
        // key and not only on a well-formed signature.
        EXPECT_FALSE(c.alg->verify_signature(b.key, sig.data(), sig.size(), data, sizeof data)) << c.label;
    }
    pool_unref(&pool);
}

}  // namespace
