// RSA against published vectors (PKCS #1 v1.5 examples, NIST CAVS files),
// the blinding stream against an independent model, and hostile blobs.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "common/bytes.h"
#include "crypto/pk_digest.h"
#include "crypto/pubkey.h"
#include "crypto/random_pool.h"
#include "crypto/rsa.h"
#include "crypto/rsa_internal.h"
#include "pk_test_keys.h"
#include "pk_test_util.h"
#include "vectors.h"

using namespace kv;
using pktest::bn_bytes;
using pktest::bn_hex;
using pktest::for_each_truncation;
using pktest::full_key;
using pktest::key1024;
using pktest::key296;
using pktest::key297;

namespace {

// Copies every number, so callers may pass temporaries. Without d the key can only verify; p, q
// and iqmp stay unset, so signing with such a key has to work from n, e and d alone.
std::unique_ptr<rsa_key> make_key(const_bignum n, const_bignum e, const_bignum d = nullptr) {
    auto k = std::make_unique<rsa_key>();
    k->modulus = bn_copy(n);
    k->exponent = bn_copy(e);
    if (d) k->private_exponent = bn_copy(d);
    return k;
}

const pubkey_alg* alg_for(const std::string& sha) {
    if (sha == "SHA1") return &ssh_rsa;
    if (sha == "SHA256") return &ssh_rsa_sha2_256;
    if (sha == "SHA512") return &ssh_rsa_sha2_512;
    return nullptr;  // SHA-224 and SHA-384 have no SSH name
}

// Vector files hold a bare S, while verify_signature expects an SSH blob that names its algorithm,
// so S is wrapped first.
bool verify(const pubkey_alg& alg, const rsa_key* key, const std::vector<uint8_t>& s, const std::vector<uint8_t>& msg) {
    auto blob = pktest::sig_blob(alg.name, s);
    return alg.verify_signature(key, blob.data(), blob.size(), msg.data(), msg.size());
}

// The signature bytes our signer gives, checked against the expected S:
// "ssh-rsa" drops leading zeros, the SHA-2 forms keep the modulus length.
void check_sign(const pubkey_alg& alg, const rsa_key* key, const std::vector<uint8_t>& msg,
                const std::vector<uint8_t>& s, const std::string& where) {
    // PKCS #1 v1.5 signing has no random part, so our S can be compared with the published one
    // byte for byte.
    auto sig = alg.sign(key, msg.data(), msg.size());
    auto body = pktest::sig_body(sig);
    std::vector<uint8_t> want = s;
    if (&alg == &ssh_rsa)
        while (!want.empty() && want[0] == 0) want.erase(want.begin());
    else
        EXPECT_EQ(body.size(), bn_byte_count(key->modulus)) << where;
    EXPECT_EQ(kvtest::to_hex(body), kvtest::to_hex(want)) << where;
}

// The PKCS #1 v1.5 example file: hex blocks under "# Label:" comments.
struct pkcs1_example {
    // "Private exponent" is a name the loader makes up: the file calls it plain "Exponent" inside
    // the private key part, which would clash with the public one.
    std::map<std::string, std::vector<uint8_t>> key;  // Modulus, Public exponent, Exponent, Prime 1, ...
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> sigs;  // message, signature
};

// A label line chooses where the following hex lines go, and a blank line ends the block. An
// unreadable file gives an empty list, which the caller takes as a reason to skip.
std::vector<pkcs1_example> load_pkcs1_examples(const std::string& path) {
    std::ifstream in(path);
    std::vector<pkcs1_example> out;
    std::string line, label;
    // Points into the newest example, so it must be dropped or set anew whenever out or sigs
    // grows, since growth may move the elements.
    std::vector<uint8_t>* target = nullptr;
    std::vector<uint8_t> message;
    bool in_private = false;
    while (std::getline(in, line)) {
        if (line.rfind("# Example", 0) == 0) { out.emplace_back(); in_private = false; target = nullptr; continue; }
        if (line.rfind("# Private key", 0) == 0) { in_private = true; continue; }
        if (line.rfind("# ", 0) == 0 && line.find(':') != std::string::npos && !out.empty()) {
            // For "# Prime 1:" the colon is at index 9, so seven characters from index 2 give
            // "Prime 1".
            label = line.substr(2, line.find(':') - 2);
            auto& ex = out.back();
            // The message opens a new pair and the signature that follows fills its second half,
            // so the two labels must come in this order.
            if (label == "Message to be signed") { ex.sigs.emplace_back(); target = &ex.sigs.back().first; }
            else if (label == "Signature") target = &ex.sigs.back().second;
            else if (label == "Exponent" && in_private) target = &ex.key["Private exponent"];
            else if (in_private || label == "Modulus" || label == "Exponent") target = &ex.key[label];
            else target = nullptr;
            // A label met twice, such as a Modulus in both the public and the private part,
            // replaces the earlier bytes; appending would double the number.
            if (target) target->clear();
            continue;
        }
        // Only a blank line closes the block; comment and ruler lines are passed over and leave
        // the target as it was.
        if (line.empty() || line[0] == '#' || line[0] == '=') { if (line.empty()) target = nullptr; continue; }
        if (!target) continue;
        std::istringstream ss(line);
        for (std::string byte; ss >> byte;) target->push_back(uint8_t(std::stoul(byte, nullptr, 16)));
    }
    return out;
}

const std::string vectors = kvtest::vectors_dir() + "/asymmetric/RSA/";

TEST(RsaVectors, Pkcs1v15SignExamples) {
    auto examples = load_pkcs1_examples(vectors + "pkcs1v15sign-vectors.txt");
    if (examples.empty()) GTEST_SKIP() << "pkcs1v15sign-vectors.txt not found under " << vectors;
    // Exact counts here and for the signatures below turn a parser that loses entries into a
    // failure instead of a shorter run.
    ASSERT_EQ(examples.size(), 15u);
    for (size_t i = 0; i < examples.size(); i++) {
        auto& ex = examples[i];
        auto key = make_key(bn_bytes(ex.key["Modulus"]).get(), bn_bytes(ex.key["Exponent"]).get(),
                            bn_bytes(ex.key["Private exponent"]).get());
        ASSERT_EQ(ex.sigs.size(), 20u);
        for (size_t j = 0; j < ex.sigs.size(); j++) {
            auto& [msg, s] = ex.sigs[j];
            std::string where = "example " + std::to_string(i + 1) + "." + std::to_string(j + 1);
            EXPECT_TRUE(verify(ssh_rsa, key.get(), s, msg)) << where;
            auto changed = msg;
            // One flipped bit in the message changes its digest, so the same S must no longer
            // verify.
            changed[0] ^= 1;
            EXPECT_FALSE(verify(ssh_rsa, key.get(), s, changed)) << where;
            // Every signature is verified, but only the first three of each twenty are made again:
            // 45 private operations in place of 300.
            if (j < 3) check_sign(ssh_rsa, key.get(), msg, s, where);
        }
        // The whole key rebuilds from its blobs when p > q, as stored keys have it.
        auto p = bn_bytes(ex.key["Prime 1"]), q = bn_bytes(ex.key["Prime 2"]), iqmp = bn_bytes(ex.key["Coefficient"]);
        if (bn_compare(p.get(), q.get()) > 0) {
            // The key takes ownership from here on. The comparison of p and q had to come first,
            // as release() leaves the smart pointers empty.
            key->p = p.release();
            key->q = q.release();
            key->iqmp = iqmp.release();
            EXPECT_TRUE(rsa_check_key(key.get())) << i;
            auto pub = ssh_rsa.public_blob(key.get());
            auto priv = ssh_rsa.private_blob(key.get());
            void* again = ssh_rsa.create_key(pub.data(), pub.size(), priv.data(), priv.size());
            EXPECT_NE(again, nullptr) << i;
            ssh_rsa.free_key(again);
        }
    }
}

// NIST SigVer files: Result P must verify, every F must not. Where d is
// given our signer signs the message too: a passing S must come out again,
// and where only the encoding was spoilt ours must verify.
void run_sigver(const std::string& rel, int min_passed) {
    KV_LOAD_VECTORS_OR_SKIP(records, "asymmetric/RSA/" + rel);
    // Lives outside the loop because a modulus stands once and serves the records after it.
    bn_ptr n;
    int passed = 0, failed = 0;
    for (auto& rec : records) {
        if (rec.has("n")) n = bn_bytes(rec.hex("n"));
        // A record without SHAAlg only carries the group's modulus and has nothing to verify.
        if (!rec.has("SHAAlg")) continue;
        const pubkey_alg* alg = alg_for(rec.get("SHAAlg"));
        if (!alg) continue;
        auto key = make_key(n.get(), bn_bytes(rec.hex("e")).get(), bn_bytes(rec.hex("d")).get());
        // A failing Result may carry a reason after the F, so only the first letter decides.
        bool want = rec.get("Result")[0] == 'P';
        auto s = rec.hex("S"), msg = rec.hex("Msg");
        std::string where = rec.where(rel);
        EXPECT_EQ(verify(*alg, key.get(), s, msg), want) << where;
        (want ? passed : failed)++;
        // Larger moduli have been verified by now; only the slower signing is left out.
        if (bn_bit_count(n.get()) > 2048) continue;  // keep the run short
        if (want) {
            check_sign(*alg, key.get(), msg, s, where);
        } else if (rec.get("Result").find("EM") != std::string::npos) {
            auto ours = alg->sign(key.get(), msg.data(), msg.size());
            EXPECT_TRUE(alg->verify_signature(key.get(), ours.data(), ours.size(), msg.data(), msg.size())) << where;
        }
    }
    // Guards against a run that silently checks nothing. With a minimum of 0 this line proves
    // little, and the count of failures below does the work.
    EXPECT_GE(passed, min_passed);
    EXPECT_GT(failed, 10);
}

TEST(RsaVectors, SigVer15EMTest) { run_sigver("SigVer15EMTest.txt", 0); }  // malformed EMs only
TEST(RsaVectors, SigVer15_186_3) { run_sigver("FIPS_186-2/SigVer15_186-3.rsp", 30); }

// NIST SigGen files give n, e and the expected S (no d): the signature
// must verify under the SHA-2 names, and not under another.
void run_siggen(const std::string& rel) {
    KV_LOAD_VECTORS_OR_SKIP(records, "asymmetric/RSA/" + rel);
    // Both carry over from the record that last gave them, as one key serves many messages.
    bn_ptr n, e;
    int checked = 0;
    for (auto& rec : records) {
        if (rec.has("n")) n = bn_bytes(rec.hex("n"));
        if (rec.has("e")) e = bn_bytes(rec.hex("e"));
        if (!rec.has("SHAAlg")) continue;
        const std::string sha = rec.get("SHAAlg");
        // This also keeps alg_for from returning null below, where its result is dereferenced
        // unchecked.
        if (sha != "SHA256" && sha != "SHA512") continue;
        auto key = make_key(n.get(), e.get());
        auto s = rec.hex("S"), msg = rec.hex("Msg");
        const pubkey_alg& other = sha == "SHA256" ? ssh_rsa_sha2_512 : ssh_rsa_sha2_256;
        EXPECT_TRUE(verify(*alg_for(sha), key.get(), s, msg)) << rec.where(rel);
        // The encoded block names its hash and holds that hash's digest, so a valid SHA-256
        // signature cannot pass as SHA-512, nor the reverse.
        EXPECT_FALSE(verify(other, key.get(), s, msg)) << rec.where(rel);
        checked++;
    }
    // An exact count, so records lost in parsing or a changed filter cannot go unnoticed.
    EXPECT_EQ(checked, 100);
}

TEST(RsaVectors, SigGen15_186_2) { run_siggen("FIPS_186-2/SigGen15_186-2.rsp"); }
TEST(RsaVectors, SigGen15_186_3) { run_siggen("FIPS_186-2/SigGen15_186-3.rsp"); }

const std::vector<uint8_t> message = {'k', 'v', 'p', 's', 'f', 't', 'p'};

TEST(RsaKeys, BlobsRoundTripAndCheck) {
    auto key = full_key(key1024);
    EXPECT_TRUE(rsa_check_key(key.get()));
    auto pub = ssh_rsa.public_blob(key.get());
    auto priv = ssh_rsa.private_blob(key.get());
    void* k2 = ssh_rsa.create_key(pub.data(), pub.size(), priv.data(), priv.size());
    ASSERT_NE(k2, nullptr);
    EXPECT_EQ(ssh_rsa.public_blob(k2), pub);
    ssh_rsa.free_key(k2);
    EXPECT_EQ(ssh_rsa.public_bits(pub.data(), pub.size()), 1024);
    // rfind with position 0 tests for a prefix: the text must begin with the exponent, then the
    // modulus.
    EXPECT_EQ(ssh_rsa.format_key(key.get()).rfind("0x10001,0x" + std::string(key1024.n), 0), 0u);
    EXPECT_STREQ(ssh_rsa_sha2_256.keytype, "rsa2");

    // The known-hosts fingerprint against ssh-keygen's MD5 form.
    std::string fp = ssh_rsa.fingerprint(key.get());
    std::string theirs = pktest::keygen_md5("ssh-rsa", pub);
    // Placed after the other checks, so without the tool those have still run and only the
    // comparison of fingerprints is lost.
    if (theirs.empty()) GTEST_SKIP() << "ssh-keygen not available";
    EXPECT_EQ(fp, "ssh-rsa 1024 " + theirs);
}

TEST(RsaKeys, CheckRefusesInconsistentKeys) {
    // Each entry breaks one relation between otherwise valid numbers. A replaced number is freed
    // first because the key owns it.
    struct { const char* what; void (*spoil)(rsa_key*); } cases[] = {
        {"p and q swapped", [](rsa_key* k) { std::swap(k->p, k->q); }},
        {"wrong d", [](rsa_key* k) { bn_set_bit(k->private_exponent, 3, !bn_get_bit(k->private_exponent, 3)); }},
        {"wrong iqmp", [](rsa_key* k) { bn_set_bit(k->iqmp, 0, !bn_get_bit(k->iqmp, 0)); }},
        {"p of one", [](rsa_key* k) { bn_free(k->p); k->p = bn_from_uint32(1); }},
        {"q of zero", [](rsa_key* k) { bn_free(k->q); k->q = bn_from_uint32(0); }},
        {"no iqmp", [](rsa_key* k) { bn_free(k->iqmp); k->iqmp = nullptr; }},
    };
    for (auto& c : cases) {
        // A fresh key for every case, so one fault cannot hide behind the fault before it.
        auto key = full_key(key1024);
        c.spoil(key.get());
        EXPECT_FALSE(rsa_check_key(key.get())) << c.what;
    }
    // create_key runs the same check on what it reads.
    auto key = full_key(key1024);
    // private_blob writes the swapped primes without complaint, so the refusal has to come from
    // the reading side.
    std::swap(key->p, key->q);
    auto pub = ssh_rsa.public_blob(key.get());
    auto priv = ssh_rsa.private_blob(key.get());
    EXPECT_EQ(ssh_rsa.create_key(pub.data(), pub.size(), priv.data(), priv.size()), nullptr);
}

TEST(RsaKeys, MalformedBlobsRefused) {
    auto key = full_key(key1024);
    auto pub = ssh_rsa.public_blob(key.get());
    auto priv = ssh_rsa.private_blob(key.get());
    // A shortened public blob must be refused by every entry point that parses it; public_bits
    // reports this with -1, the others with null.
    for_each_truncation(pub, [&](const uint8_t* p, size_t n) {
        EXPECT_EQ(ssh_rsa.new_key(p, n), nullptr) << n;
        EXPECT_EQ(ssh_rsa.public_bits(p, n), -1) << n;
        EXPECT_EQ(ssh_rsa.create_key(p, n, priv.data(), priv.size()), nullptr) << n;
    });
    for_each_truncation(priv, [&](const uint8_t* p, size_t n) {
        EXPECT_EQ(ssh_rsa.create_key(pub.data(), pub.size(), p, n), nullptr) << n;
    });
    // The explicit length 8 keeps the NUL as part of the name, which a comparison stopping at NUL
    // would miss. "rsa-sha2-256" names a signature form, while the key blob always says "ssh-rsa".
    // The last entry has a good name but a modulus of zero.
    struct { std::string name; const char* e; const char* n; } bad[] = {
        {"ssh-rsx", "10001", key1024.n}, {std::string("ssh-rsa\0", 8), "10001", key1024.n}, {"ssh-dss", "10001", key1024.n},
        {"rsa-sha2-256", "10001", key1024.n}, {"ssh-rsa", "10001", "0"},
    };
    for (auto& b : bad) {
        wire_writer w;
        w.put_string(b.name);
        bn_put_mpint(w, bn_hex(b.e).get());
        bn_put_mpint(w, bn_hex(b.n).get());
        EXPECT_EQ(ssh_rsa.new_key(w.data(), w.size()), nullptr) << b.name << " " << b.n;
    }
    // Sizes that would stall an exponentiation: n above 16384 bits, e
    // longer than n.
    auto blob_of = [](const_bignum e, const_bignum n) {
        wire_writer w;
        w.put_string("ssh-rsa");
        bn_put_mpint(w, e);
        bn_put_mpint(w, n);
        return pktest::bytes_of(w);
    };
    // 2^k takes k + 1 bits, so the first number has exactly the permitted 16384 bits and the
    // second is one bit over.
    bn_ptr big(bn_power_of_two(pk_max_key_bits - 1)), too_big(bn_power_of_two(pk_max_key_bits));
    bn_ptr e(bn_from_uint32(65537));
    auto ok = blob_of(e.get(), big.get()), refused = blob_of(e.get(), too_big.get());
    void* k = ssh_rsa.new_key(ok.data(), ok.size());
    EXPECT_NE(k, nullptr);
    ssh_rsa.free_key(k);
    EXPECT_EQ(ssh_rsa.new_key(refused.data(), refused.size()), nullptr);
    // 2^1024 + 1 has 1025 bits, one more than the modulus, so this is the smallest excess in
    // length that must be refused.
    auto long_e = blob_of(bn_ptr(bn_add_uint32(bn_ptr(bn_power_of_two(1024)).get(), 1)).get(), key->modulus);
    EXPECT_EQ(ssh_rsa.new_key(long_e.data(), long_e.size()), nullptr);

    // Corrupted length fields point outside the blob.
    for (size_t at : {0u, 11u, 18u}) {
        // The length fields start at 0 (name), 11 (e, after 4 + 7 bytes) and 18 (n, after 4 + 3
        // more). A top byte of 0x7F turns the length 7 into 2130706439.
        auto copy = pub;
        copy[at] = 0x7F;
        EXPECT_EQ(ssh_rsa.new_key(copy.data(), copy.size()), nullptr) << at;
    }
}

TEST(RsaKeys, OpensshOrder) {
    auto key = full_key(key1024);
    // With no buffer the call only reports the size needed; the second call, given that much room,
    // must return the same figure.
    size_t need = ssh_rsa.openssh_format_key(key.get(), nullptr, 0);
    ASSERT_GT(need, 0u);
    std::vector<uint8_t> buf(need);
    EXPECT_EQ(ssh_rsa.openssh_format_key(key.get(), buf.data(), buf.size()), need);
    wire_reader r(buf.data(), buf.size());
    auto* back = static_cast<rsa_key*>(ssh_rsa.openssh_create_key(r));
    ASSERT_NE(back, nullptr);
    // The reader is advanced by the call, so reaching the end proves that all the bytes written
    // were also read.
    EXPECT_TRUE(r.at_end());
    EXPECT_TRUE(rsa_check_key(back));  // n e d iqmp p q landed in their places
    ssh_rsa.free_key(back);
    for_each_truncation(buf, [&](const uint8_t* p, size_t n) {
        wire_reader t(p, n);
        EXPECT_EQ(ssh_rsa.openssh_create_key(t), nullptr) << n;
    });
}

TEST(RsaSignatures, DeterministicAndNamed) {
    auto key = full_key(key1024);
    for (const pubkey_alg* alg : {&ssh_rsa, &ssh_rsa_sha2_256, &ssh_rsa_sha2_512}) {
        auto sig = alg->sign(key.get(), message.data(), message.size());
        ASSERT_FALSE(sig.empty()) << alg->name;
        EXPECT_EQ(alg->sign(key.get(), message.data(), message.size()), sig) << alg->name;
        EXPECT_TRUE(alg->verify_signature(key.get(), sig.data(), sig.size(), message.data(), message.size()));
        // A blob named for another algorithm is refused even with valid bytes.
        for (const pubkey_alg* other : {&ssh_rsa, &ssh_rsa_sha2_256, &ssh_rsa_sha2_512, &ssh_dss}) {
            // ssh_dss is passed over because the key at hand is an rsa_key.
            if (other == alg || other == &ssh_dss) continue;
            EXPECT_FALSE(other->verify_signature(key.get(), sig.data(), sig.size(), message.data(), message.size()))
                << alg->name << " under " << other->name;
            // The reverse case: the right verifier gets its own valid S, but under another name.
            auto renamed = pktest::sig_blob(other->name, pktest::sig_body(sig));
            EXPECT_FALSE(alg->verify_signature(key.get(), renamed.data(), renamed.size(), message.data(), message.size()));
        }
        for_each_truncation(sig, [&](const uint8_t* p, size_t n) {
            EXPECT_FALSE(alg->verify_signature(key.get(), p, n, message.data(), message.size())) << n;
        });
        auto flipped = sig;
        // The fifth byte from the end lies inside S, so the blob still parses and it is the
        // arithmetic that must refuse it.
        flipped[sig.size() - 5] ^= 0x20;
        EXPECT_FALSE(alg->verify_signature(key.get(), flipped.data(), flipped.size(), message.data(), message.size()));
        // Leading zero bytes on S change nothing.
        auto body = pktest::sig_body(sig);
        // S becomes 131 bytes but the same number, which is what the verifier has to go by.
        body.insert(body.begin(), 3, 0);
        auto padded = pktest::sig_blob(alg->name, body);
        EXPECT_TRUE(alg->verify_signature(key.get(), padded.data(), padded.size(), message.data(), message.size()));
    }
    // Without d nothing is signed.
    auto pub = ssh_rsa.public_blob(key.get());
    void* pubkey = ssh_rsa.new_key(pub.data(), pub.size());
    // Failure to sign shows as an empty vector, so callers have to test for that before using the
    // result.
    EXPECT_TRUE(ssh_rsa.sign(pubkey, message.data(), message.size()).empty());
    EXPECT_TRUE(ssh_rsa.private_blob(pubkey).empty());
    ssh_rsa.free_key(pubkey);
}

TEST(RsaSignatures, ShortestModuli) {
    // "ssh-rsa" needs 297 bits for its SHA-1 encoding; the SHA-2 forms need
    // room for eight FF bytes as well.
    auto k297 = full_key(key297), k296 = full_key(key296);
    // The SHA-1 encoding takes 00 01 00, a 15-byte prefix and a 20-byte digest: 38 bytes with no
    // FF padding at all. The smallest 38-byte modulus has 37 * 8 + 1 = 297 bits.
    auto sig = ssh_rsa.sign(k297.get(), message.data(), message.size());
    ASSERT_FALSE(sig.empty());
    EXPECT_TRUE(ssh_rsa.verify_signature(k297.get(), sig.data(), sig.size(), message.data(), message.size()));
    EXPECT_TRUE(ssh_rsa.sign(k296.get(), message.data(), message.size()).empty());
    // SHA-256 needs 3 + 8 + 19 + 32 = 62 bytes, far more than the 38 this key offers.
    EXPECT_TRUE(ssh_rsa_sha2_256.sign(k297.get(), message.data(), message.size()).empty());
}

TEST(RsaSignatures, SignatureKeepsModulusLengthForSha2) {
    // With this key the message 00 00 00 84 has an rsa-sha2-256 S below
    // 2^1016 (found with Python): the blob keeps its leading zero byte.
    auto key = full_key(key1024);
    const uint8_t m[4] = {0, 0, 0, 0x84};
    auto sig = ssh_rsa_sha2_256.sign(key.get(), m, 4);
    auto body = pktest::sig_body(sig);
    // The modulus has 128 bytes, while a number below 2^1016 fits in 127. Signed as "ssh-rsa", a
    // number this short would lose its zero byte.
    ASSERT_EQ(body.size(), 128u);
    EXPECT_EQ(body[0], 0);
    EXPECT_NE(body[1], 0);
    EXPECT_TRUE(ssh_rsa_sha2_256.verify_signature(key.get(), sig.data(), sig.size(), m, 4));
}

TEST(RsaBlinding, StreamMatchesModel) {
    // From gen_blinding_vectors.py: a prime n just above 2^1029, inputs
    // needing 1, 2, 4 and 6 candidates (each 129 bytes of stream, so later
    // ones cross 64-byte blocks and start on a fresh byte).
    const char* n =
        "20000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000027f";
    struct { uint32_t input; const char* r; } cases[] = {
        {7, "47387beb72bd51b38b7a884cb6885a085737339bdf968dc53118ee8a9800490dcfedd413e4582f225591f1c8e44bf20e1f2ed7e9866dd24f322eed2a6b92a93ddb2e2055a8f3250aad9e354d68af856513a552c5ff044d1969f66a4cfb1ba0854dbf10db5d847c5b843b3cb72c928d9ff44d8e6e43b97ff98911da8542c91dd3c"},
        {3, "a3e0bd334ccd2ba9b0fe84c0eed74c8797429f5ae6cdbd8357ffb84864bd49ea70ae931a25d114a413940b5999e18c2e1bba5155c79d4a4a5e7a13d7cc65ca218e98036f2d67ba3d8ffa6d3f4bfd051b00ac01100eda57408d96e9b8cbfe31a2b96e3d1f84ec7a6306adf78beb19b6c6064fd223f8486b7e83512bcdf532348b0"},
        {2, "164ec477374f2116a7138aa8bb66f0bc45b861333e3ffc553eb6db88e362662e0408ea5d30062c0868fb4dd715c2ebd092a3c6ed727dbedf9a5048a5978ad26a0adba37906235952540f92f1b823fce16b249cb86b829fc857ca5005af72b2552c3d7f7e4e3094f33b70b7d728534c83c85d8d87b71ca1f2a0a139aa3f678bc343"},
    };
    // The factor is computed from the input and the key, not drawn at random, so fixed numbers
    // give fixed results. n lies just above half of the 1030-bit range, which makes about every
    // second 1030-bit candidate too large and retries easy to provoke.
    auto key = make_key(bn_hex(n).get(), bn_hex("10001").get(), bn_hex("2bdc8039bfa8f24b87").get());
    for (auto& c : cases) {
        bn_ptr in(bn_from_uint32(c.input));
        bn_ptr r(rsa_blinding_factor(in.get(), key.get()));
        ASSERT_TRUE(r);
        EXPECT_EQ(bn_to_hex(r.get()), c.r) << c.input;
    }
}

TEST(RsaPrivateOp, UndoesPublicOp) {
    auto key = full_key(key1024);
    // 0 and 1 are unchanged by any exponent, so they test the blinding and unblinding alone; 2 and
    // the larger value are really scrambled by the public operation.
    for (uint32_t v : {0u, 1u, 2u, 0xDEADBEEFu}) {
        bn_ptr m(bn_from_uint32(v));
        bn_ptr c(modpow(m.get(), key->exponent, key->modulus));
        bn_ptr back(rsa_private_op(c.get(), key.get()));
        ASSERT_TRUE(back);
        EXPECT_EQ(bn_compare(back.get(), m.get()), 0) << v;
    }
    auto pub = make_key(key->modulus, key->exponent);
    // Without d the operation must give null instead of a wrong number.
    EXPECT_EQ(rsa_private_op(bn_one, pub.get()), nullptr);
}

TEST(RsaSsh1, PublicAndPrivateIntegers) {
    auto key = full_key(key1024);
    auto blob = rsa_ssh1_public_blob(key.get());  // bits, e, n
    // A 4-byte bit count, then each number as a 2-byte bit count and its bytes: 2 + 3 for 65537
    // and 2 + 128 for n, 139 in all.
    ASSERT_EQ(blob.size(), 4 + 5u + 130u);
    EXPECT_EQ(get_u32_be(blob.data()), 1024u);

    rsa_key e_first;
    // The last argument tells the order of the numbers, 0 for exponent first and 1 for modulus
    // first. The return value is the count of bytes consumed.
    EXPECT_EQ(rsa_read_ssh1_public(blob.data(), blob.size(), &e_first, 0), int(blob.size()));
    EXPECT_EQ(e_first.bits, 1024);
    EXPECT_EQ(e_first.bytes, 128);
    EXPECT_EQ(bn_compare(e_first.modulus, key->modulus), 0);
    EXPECT_EQ(bn_compare(e_first.exponent, key->exponent), 0);

    // Modulus first, as key files store it.
    std::vector<uint8_t> nfirst(blob.begin(), blob.begin() + 4);
    std::vector<uint8_t> tmp(bn_ssh1_length(key->modulus));
    bn_write_ssh1(tmp.data(), key->modulus);
    nfirst.insert(nfirst.end(), tmp.begin(), tmp.end());
    // Bytes 4 to 8 of the first blob are the whole exponent, its bit count and three bytes, moved
    // here behind the modulus.
    nfirst.insert(nfirst.end(), blob.begin() + 4, blob.begin() + 9);
    rsa_key n_first;
    EXPECT_EQ(rsa_read_ssh1_public(nfirst.data(), nfirst.size(), &n_first, 1), int(nfirst.size()));
    EXPECT_EQ(bn_compare(n_first.modulus, key->modulus), 0);

    for_each_truncation(blob, [](const uint8_t* p, size_t n) {
        rsa_key k;
        EXPECT_EQ(rsa_read_ssh1_public(p, n, &k, 0), -1) << n;
        // A failed read must leave the modulus null, so a caller never sees a half-filled key.
        EXPECT_EQ(k.modulus, nullptr);
    });
    // The framing is valid: a 2-bit exponent 3, then a modulus of zero bits. It is refused for its
    // value, as nothing can be reduced modulo zero.
    const uint8_t zero_modulus[] = {0, 0, 0, 0, 0x00, 0x02, 0x03, 0x00, 0x00};
    rsa_key z;
    EXPECT_EQ(rsa_read_ssh1_public(zero_modulus, sizeof zero_modulus, &z, 0), -1);

    std::vector<uint8_t> d(bn_ssh1_length(key->private_exponent));
    bn_write_ssh1(d.data(), key->private_exponent);
    // Adds d to the key whose public half was read above, since the private number is stored apart
    // from it.
    EXPECT_EQ(rsa_read_ssh1_private(d.data(), d.size(), &e_first), int(d.size()));
    EXPECT_EQ(bn_compare(e_first.private_exponent, key->private_exponent), 0);
    for_each_truncation(d, [](const uint8_t* p, size_t n) {
        rsa_key k;
        EXPECT_EQ(rsa_read_ssh1_private(p, n, &k), -1) << n;
    });
}

TEST(RsaSsh1, Fingerprint) {
    auto key = full_key(key1024);
    // MD5 over the bare modulus bytes, then the exponent bytes.
    std::vector<uint8_t> raw(128 + 3);
    // The numbers go in without their bit counts, so the digest differs from one taken over the
    // SSH-1 blob.
    bn_to_bytes(key->modulus, raw.data(), 128);
    bn_to_bytes(key->exponent, raw.data() + 128, 3);
    uint8_t md5[16];
    pk_digest_of(pk_hash::md5, raw.data(), raw.size(), md5);
    std::string hex;
    for (int i = 0; i < 16; i++) {
        char b[4];
        // The first byte goes without a colon; the longest piece, a colon and two digits, just
        // fits the four bytes with its terminator.
        snprintf(b, sizeof b, i ? ":%02x" : "%02x", md5[i]);
        hex += b;
    }
    char buf[128];
    rsa_ssh1_fingerprint(buf, sizeof buf, key.get());
    EXPECT_EQ(std::string(buf), "1024 " + hex);
    key->comment = "me@host";
    rsa_ssh1_fingerprint(buf, sizeof buf, key.get());
    EXPECT_EQ(std::string(buf), "1024 " + hex + " me@host");
    // A buffer of 10 holds nine characters and the terminator, so the text is cut and never
    // written past the end.
    rsa_ssh1_fingerprint(buf, 10, key.get());
    EXPECT_EQ(std::string(buf), ("1024 " + hex).substr(0, 9));
}

TEST(RsaSsh1, SessionKeyEncryption) {
    entropy_pool pool{};
    pool_ref(&pool);
    auto key = full_key(key1024);
    // Encryption works in place on a block of this many bytes: 32 go in and 128 come out, so the
    // buffer needs the full modulus length from the start.
    key->bytes = 128;
    std::vector<uint8_t> buf(128, 0);
    for (int i = 0; i < 32; i++) buf[i] = uint8_t(i + 1);
    ASSERT_TRUE(rsa_ssh1_encrypt(&pool, buf.data(), 32, key.get()));
    bn_ptr c(bn_from_bytes(buf.data(), buf.size()));
    bn_ptr m(rsa_private_op(c.get(), key.get()));
    std::vector<uint8_t> block(128);
    // The number's own first byte is 02. Writing it out at the full 128 bytes brings the leading
    // 00 back and puts each field at its fixed offset.
    bn_to_bytes(m.get(), block.data(), block.size());
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    // Offsets 2 to 94 hold 93 bytes of padding (128 - 3 - 32). None may be zero, because the first
    // zero byte marks where the session key begins.
    for (size_t i = 2; i < 128 - 33; i++) EXPECT_NE(block[i], 0) << i;
    EXPECT_EQ(block[128 - 33], 0x00);
    for (int i = 0; i < 32; i++) EXPECT_EQ(block[128 - 32 + i], i + 1);
    // Room for 00 02, one padding byte and 00 is the least it takes.
    EXPECT_TRUE(rsa_ssh1_encrypt(&pool, buf.data(), 124, key.get()));
    EXPECT_FALSE(rsa_ssh1_encrypt(&pool, buf.data(), 125, key.get()));
    pool_unref(&pool);
}

}  // namespace

