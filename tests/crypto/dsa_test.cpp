// DSA against the NIST FIPS 186-3 SigVer file (L=1024, N=160, SHA-1), our
// deterministic signatures, and hostile blobs and signatures.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/dsa.h"
#include "crypto/pk_digest.h"
#include "crypto/pubkey.h"
#include "pk_test_keys.h"
#include "pk_test_util.h"
#include "vectors.h"

using namespace kv;
using pktest::bn_bytes;
using pktest::bn_hex;

namespace {

// Tests the DSA signer, verifier and key formats through the ssh_dss method table. Keys come
// either from this helper, which copies every number so that callers may pass temporaries and
// leaves x unset when it is null, or from blobs parsed by the table's own functions. Signatures
// appear as a named blob or as bare r and s, 20 bytes each, and the verifier takes both. Most
// refusal cases start from a good key or signature and change one thing, so that the refusal can
// be traced to it.
std::unique_ptr<dss_key> make_key(const_bignum p, const_bignum q, const_bignum g, const_bignum y, const_bignum x) {
    auto k = std::make_unique<dss_key>();
    k->p = bn_copy(p);
    k->q = bn_copy(q);
    k->g = bn_copy(g);
    k->y = bn_copy(y);
    if (x) k->x = bn_copy(x);
    return k;
}

bool verify(const dss_key* key, const std::vector<uint8_t>& sig, const std::vector<uint8_t>& msg) {
    return ssh_dss.verify_signature(key, sig.data(), sig.size(), msg.data(), msg.size());
}

// The first vector is taken by value, so the caller's copy stays as it was.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(DsaVectors, SigVerSha1) {
    KV_LOAD_VECTORS_OR_SKIP(records, "asymmetric/DSA/FIPS_186-3/SigVer.rsp");
    bn_ptr p, q, g;
    int passed = 0, failed = 0;
    for (auto& rec : records) {
        if (rec.section != "mod = L=1024, N=160, SHA-1") continue;
        // The group parameters stand in a record ahead of the messages that use them, so they are
        // kept across iterations. This has to come before the test for Msg, which skips records
        // that hold parameters alone.
        if (rec.has("P")) {
            p = bn_bytes(rec.hex("P"));
            q = bn_bytes(rec.hex("Q"));
            g = bn_bytes(rec.hex("G"));
        }
        if (!rec.has("Msg")) continue;
        auto key = make_key(p.get(), q.get(), g.get(), bn_bytes(rec.hex("Y")).get(), bn_bytes(rec.hex("X")).get());
        auto msg = rec.hex("Msg");
        auto rs = concat(rec.hex("R"), rec.hex("S"));
        // Each half must fill its 20 bytes, leading zeros included, or the verifier would split
        // the string at the wrong place.
        ASSERT_EQ(rs.size(), 40u) << rec.where("SigVer.rsp");
        // The result text starts with P or F and may go on to give a reason, so the first letter
        // decides.
        bool want = rec.get("Result")[0] == 'P';
        // The bare 40 bytes and the wrapped blob are judged alike.
        EXPECT_EQ(verify(key.get(), rs, msg), want) << rec.where("SigVer.rsp");
        EXPECT_EQ(verify(key.get(), pktest::sig_blob("ssh-dss", rs), msg), want) << rec.where("SigVer.rsp");
        (want ? passed : failed)++;
        if (want) {
            // Our own signature with the given x verifies and is repeatable.
            auto ours = ssh_dss.sign(key.get(), msg.data(), msg.size());
            EXPECT_TRUE(verify(key.get(), ours, msg)) << rec.where("SigVer.rsp");
            // Equal bytes from two calls show that the nonce depends on key and message rather
            // than on a random draw.
            EXPECT_EQ(ours, ssh_dss.sign(key.get(), msg.data(), msg.size()));
        }
    }
    // These minimums keep a changed section title or an empty file from passing with no cases
    // judged.
    EXPECT_GE(passed, 3);
    EXPECT_GE(failed, 8);
}

// The numbers are kept as hex text as well as in key, because the test of format_key compares
// against the same strings. The temporaries in SetUp last until make_key has copied them.
struct DsaKey : ::testing::Test {
    std::unique_ptr<dss_key> key;
    void SetUp() override {
        key = make_key(bn_hex(P).get(), bn_hex(Q).get(), bn_hex(G).get(), bn_hex(Y).get(), bn_hex(X).get());
    }
    static constexpr const char* P = DSA_P;
    static constexpr const char* Q = DSA_Q;
    static constexpr const char* G = DSA_G;
    static constexpr const char* Y = DSA_Y;
    static constexpr const char* X = DSA_X;
};

const std::vector<uint8_t> message = {'h', 'e', 'l', 'l', 'o'};

TEST_F(DsaKey, SignsAndRefusesChangedInput) {
    auto sig = ssh_dss.sign(key.get(), message.data(), message.size());
    // The blob is a 4-byte length, the 7 letters of the name, another 4-byte length and then r and
    // s, 55 bytes in all.
    ASSERT_EQ(sig.size(), 4 + 7 + 4 + 40u);
    EXPECT_TRUE(verify(key.get(), sig, message));
    EXPECT_EQ(ssh_dss.sign(key.get(), message.data(), message.size()), sig);
    auto other = message;
    other[0] ^= 1;
    EXPECT_FALSE(verify(key.get(), sig, other));
    EXPECT_NE(ssh_dss.sign(key.get(), other.data(), other.size()), sig);
    auto flipped = sig;
    // The body starts at offset 4 + 7 + 4 = 15, so byte 20 lies inside r and the framing stays
    // intact.
    flipped[20] ^= 1;
    EXPECT_FALSE(verify(key.get(), flipped, message));
    // Wrong name, short blob, and every truncation.
    auto body = pktest::sig_body(sig);
    EXPECT_FALSE(verify(key.get(), pktest::sig_blob("ssh-rsa", body), message));
    EXPECT_FALSE(verify(key.get(), pktest::sig_blob("ssh-dss", {body.begin(), body.end() - 1}), message));
    for (size_t len = 0; len < sig.size(); len++) {
        // Each prefix gets a heap block of its own size, so a memory checker can catch a read past
        // the end. Length 0 still allocates one byte.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[len ? len : 1]);
        std::memcpy(copy.get(), sig.data(), len);
        if (len == 40) continue;  // the bare form: judged as r and s
        EXPECT_FALSE(ssh_dss.verify_signature(key.get(), copy.get(), len, message.data(), message.size())) << len;
    }
}

TEST_F(DsaKey, RangeOfRAndS) {
    auto body = pktest::sig_body(ssh_dss.sign(key.get(), message.data(), message.size()));
    std::vector<uint8_t> q(20), zero(20, 0);
    // q is 160 bits wide and fills the 20 bytes exactly.
    bn_to_bytes(key->q, q.data(), 20);
    std::vector<uint8_t> r(body.begin(), body.begin() + 20), s(body.begin() + 20, body.end());
    // r and s must both lie from 1 to q - 1. Zero and q are the nearest values outside that range,
    // and each is tried in either half while the other half stays good.
    for (auto& bad : {concat(r, zero), concat(r, q), concat(zero, s), concat(q, s)})
        EXPECT_FALSE(verify(key.get(), bad, message));
    // The same halves joined unchanged still verify, so the refusals above come from the replaced
    // values and not from the splitting.
    EXPECT_TRUE(verify(key.get(), concat(r, s), message));
}

TEST_F(DsaKey, BlobsAndCreateKey) {
    auto pub = ssh_dss.public_blob(key.get());
    auto priv = ssh_dss.private_blob(key.get());
    EXPECT_EQ(ssh_dss.public_bits(pub.data(), pub.size()), 1024);
    EXPECT_EQ(ssh_dss.format_key(key.get()),
              std::string("0x") + P + ",0x" + Q + ",0x" + G + ",0x" + Y);
    void* k2 = ssh_dss.create_key(pub.data(), pub.size(), priv.data(), priv.size());
    ASSERT_NE(k2, nullptr);
    ssh_dss.free_key(k2);

    // An optional 20-byte hash of p, q, g after x: must match when present.
    pk_digest h(pk_hash::sha1);
    // The digest covers the three numbers in this order and in their wire form, length prefix
    // included.
    for (const_bignum b : {key->p, key->q, key->g}) h.add_mpint(b);
    std::vector<uint8_t> digest(20);
    h.final(digest.data());
    // Builds a private blob with x first and the digest after it as a length-prefixed string.
    auto with_hash = [&](const std::vector<uint8_t>& d) {
        wire_writer w;
        bn_put_mpint(w, key->x);
        w.put_string(d.data(), d.size());
        return pktest::bytes_of(w);
    };
    auto good = with_hash(digest);
    auto spoilt = digest;
    spoilt[7] ^= 1;
    auto bad = with_hash(spoilt);
    void* k3 = ssh_dss.create_key(pub.data(), pub.size(), good.data(), good.size());
    EXPECT_NE(k3, nullptr);
    ssh_dss.free_key(k3);
    EXPECT_EQ(ssh_dss.create_key(pub.data(), pub.size(), bad.data(), bad.size()), nullptr);

    // A wrong x fails g^x = y; a negative one is missing.
    wire_writer wx;
    // With x + 1 the power becomes y * g, which differs from the stored y.
    bn_put_mpint(wx, bn_ptr(bn_add_uint32(key->x, 1)).get());
    EXPECT_EQ(ssh_dss.create_key(pub.data(), pub.size(), wx.data(), wx.size()), nullptr);
    // A one-byte mpint of 0x80 has its sign bit set and reads as -128.
    const uint8_t negative[] = {0, 0, 0, 1, 0x80};
    EXPECT_EQ(ssh_dss.create_key(pub.data(), pub.size(), negative, sizeof negative), nullptr);

    // Every proper prefix of the public blob must be refused by the parser and by the size query,
    // which signals failure with -1.
    for (size_t len = 0; len < pub.size(); len++) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[len ? len : 1]);
        std::memcpy(copy.get(), pub.data(), len);
        EXPECT_EQ(ssh_dss.new_key(copy.get(), len), nullptr) << len;
        EXPECT_EQ(ssh_dss.public_bits(copy.get(), len), -1) << len;
    }
    // A negative p (top bit set without the zero byte) counts as missing.
    auto neg = pub;
    // Offset 15 is the first byte of p, after the name's length, the name and p's own length. It
    // is zero because a 1024-bit p has its top bit set and needs a leading zero byte to stay
    // positive.
    ASSERT_EQ(neg[4 + 7 + 4], 0x00);
    neg[4 + 7 + 4] = 0x80;
    EXPECT_EQ(ssh_dss.new_key(neg.data(), neg.size()), nullptr);
}

TEST_F(DsaKey, OpensshOrderAndFingerprint) {
    // A call with no buffer returns the size needed; the second call must then write exactly that
    // many bytes.
    size_t need = ssh_dss.openssh_format_key(key.get(), nullptr, 0);
    std::vector<uint8_t> buf(need);
    EXPECT_EQ(ssh_dss.openssh_format_key(key.get(), buf.data(), buf.size()), need);
    wire_reader r(buf.data(), buf.size());
    auto* back = static_cast<dss_key*>(ssh_dss.openssh_create_key(r));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(bn_compare(back->x, key->x), 0);
    EXPECT_EQ(bn_compare(back->y, key->y), 0);
    ssh_dss.free_key(back);

    auto pub = ssh_dss.public_blob(key.get());
    std::string theirs = pktest::keygen_md5("ssh-dss", pub);
    // The skip comes after the round trip, so that part is tested even where ssh-keygen is not
    // installed.
    if (theirs.empty()) GTEST_SKIP() << "ssh-keygen not available";
    EXPECT_EQ(ssh_dss.fingerprint(key.get()), "ssh-dss 1024 " + theirs);
}

TEST_F(DsaKey, OversizedOrZeroParameters) {
    auto blob_with_p = [&](const_bignum p) {
        wire_writer w;
        w.put_string("ssh-dss");
        for (const_bignum b : {p, const_bignum(key->q), const_bignum(key->g), const_bignum(key->y)}) bn_put_mpint(w, b);
        return pktest::bytes_of(w);
    };
    // 2^n has n + 1 bits, so this p is the smallest number that goes over the size limit.
    auto huge = blob_with_p(bn_ptr(bn_power_of_two(pk_max_key_bits)).get());
    EXPECT_EQ(ssh_dss.new_key(huge.data(), huge.size()), nullptr);
    // The OpenSSH reader runs no checks; a zero q must still not be divided by.
    wire_writer w;
    // The OpenSSH layout carries no name and puts x last, behind the four public numbers.
    for (const_bignum b : {const_bignum(key->p), bn_zero, const_bignum(key->g), const_bignum(key->y), const_bignum(key->x)}) bn_put_mpint(w, b);
    wire_reader r(w.data(), w.size());
    void* k = ssh_dss.openssh_create_key(r);
    ASSERT_NE(k, nullptr);
    // An empty vector is how sign reports that it could not produce a signature.
    EXPECT_TRUE(ssh_dss.sign(k, message.data(), message.size()).empty());
    // This signature comes from the good key, so it is well formed and the refusal has to come
    // from the key with the zero q.
    auto sig = ssh_dss.sign(key.get(), message.data(), message.size());
    EXPECT_FALSE(ssh_dss.verify_signature(k, sig.data(), sig.size(), message.data(), message.size()));
    ssh_dss.free_key(k);
}

TEST_F(DsaKey, RefusesToSignWithoutRoomOrX) {
    auto pub = ssh_dss.public_blob(key.get());
    // A key parsed from the public blob alone has no x to sign with.
    void* pubonly = ssh_dss.new_key(pub.data(), pub.size());
    EXPECT_TRUE(ssh_dss.sign(pubonly, message.data(), message.size()).empty());
    ssh_dss.free_key(pubonly);
    // A q wider than 160 bits cannot fit the fixed 20-byte halves.
    bn_free(key->q);
    // 2^161 is 162 bits long, so values reduced by it may need 21 bytes. The old q is freed first
    // because the key's pointer to it is overwritten here.
    key->q = bn_power_of_two(161);
    EXPECT_TRUE(ssh_dss.sign(key.get(), message.data(), message.size()).empty());
}

}  // namespace

// The exponent g is raised to has the same bit length for every nonce and is
// the nonce modulo q: at the ends of the range, around the point where k + q
// gains its top bit, and for moduli whose bit count is and is not a multiple
// of 8.
TEST_F(DsaKey, NonceExponentHasOneBitLength) {
    // For q = 0x8003 = 32771 the length is 16 bits, and results must have 17, that is lie from
    // 65536 to 131071. With k = 32764, k + q is 65535 and too short, while k + 2q = 98306 fits.
    // With k = 32765, k + q is 65536 and already long enough.
    for (const char* qhex : {DSA_Q, "8003", "1000f", "ffffffffffffffc5"}) {
        bn_ptr q(bn_hex(qhex));
        const size_t qbits = bn_bit_count(q.get());
        bn_ptr edge(bn_sub(bn_ptr(bn_power_of_two(qbits)).get(), q.get()));  // k + q reaches 2^qbits here
        // The values are 0, 1, q - 1, the two on either side of the edge, and half of q. All of
        // them are below q, which the comparison with e mod q below relies on.
        std::vector<bn_ptr> ks;
        ks.emplace_back(bn_from_uint32(0));
        ks.emplace_back(bn_from_uint32(1));
        ks.emplace_back(bn_sub(q.get(), bn_one));
        ks.emplace_back(bn_sub(edge.get(), bn_one));
        ks.emplace_back(bn_copy(edge.get()));
        ks.emplace_back(bn_shift_right(q.get(), 1));
        for (const bn_ptr& k : ks) {
            ASSERT_TRUE(k);
            bn_ptr e(dss_fixed_length_exponent(k.get(), q.get()));
            ASSERT_TRUE(e);
            EXPECT_EQ(bn_bit_count(e.get()), qbits + 1) << qhex << " k=" << bn_to_hex(k.get());
            EXPECT_EQ(bn_compare(bn_ptr(bn_mod(e.get(), q.get())).get(), k.get()), 0)
                    << qhex << " k=" << bn_to_hex(k.get());
        }
    }
}
