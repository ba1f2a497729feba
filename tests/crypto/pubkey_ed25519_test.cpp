// The "ssh-ed25519" record: its blobs and what it refuses, the key file
// forms, and its fingerprints beside ssh-keygen's.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "crypto/ed25519.h"
#include "crypto/pubkey.h"
#include "crypto/pubkey_common.h"
#include "pk_test_util.h"
#include "vectors.h"

using namespace kv;
using kvtest::from_hex;

namespace {

// RFC 8032 section 7.1, TEST 1.
const std::string seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key that belongs to the seed above. The two must be changed together, because
// create_key refuses a seed that does not yield the given public key.
const std::string pub_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The name can be replaced so that a test can put a wrong algorithm name before an otherwise good
// key. With the default name and a 32-byte key the blob is 4 + 11 + 4 + 32 = 51 bytes.
std::vector<uint8_t> pub_blob(const std::vector<uint8_t>& a, const char* name = "ssh-ed25519") {
    wire_writer w;
    w.put_string(name);
    w.put_string(a.data(), a.size());
    return pktest::bytes_of(w);
}

// The PuTTY key file form: one mpint of the seed read little-endian.
std::vector<uint8_t> priv_blob(std::vector<uint8_t> seed) {
    // put_mpint expects the most significant byte first, while the seed's first byte is the least
    // significant. The test seed starts with 9d and ends with 60, so the number starts with 60 and
    // ends with 9d. The seed is passed by value, so the caller's copy keeps its order.
    std::reverse(seed.begin(), seed.end());
    wire_writer w;
    w.put_mpint(seed.data(), seed.size());
    return pktest::bytes_of(w);
}

// Keys are opaque pointers and have to go back to the record that made them. unique_ptr skips the
// deleter for nullptr, so a refused key can be held in key_ptr as well.
struct key_deleter {
    void operator()(void* k) const { ssh_ed25519.free_key(k); }
};
using key_ptr = std::unique_ptr<void, key_deleter>;

// Holds nullptr if the record refuses the pair, so the tests assert the result before using it.
key_ptr private_key() {
    auto pub = pub_blob(from_hex(pub_hex)), priv = priv_blob(from_hex(seed_hex));
    return key_ptr(ssh_ed25519.create_key(pub.data(), pub.size(), priv.data(), priv.size()));
}

TEST(Ed25519Record, PublicBlobs) {
    auto a = from_hex(pub_hex);
    auto good = pub_blob(a);
    key_ptr k(ssh_ed25519.new_key(good.data(), good.size()));
    ASSERT_TRUE(k);
    EXPECT_EQ(ssh_ed25519.public_blob(k.get()), good);
    EXPECT_EQ(ssh_ed25519.public_bits(good.data(), good.size()), 256);
    // The second number is y: the public key bytes read little-endian, so d75a98...07511a becomes
    // 0x1a5107...985ad7. The top bit of those bytes is the sign of x; it is clear here, which
    // matches the even x in the first number.
    EXPECT_EQ(ssh_ed25519.format_key(k.get()),
              "0x55d0e09a2b9d34292297e08d60d0f620c513d47253187c24b12786bd777645ce,"
              "0x1a5107f7681a02af2523a6daf372e10e3a0764c9d3fe4bd5b70ab18201985ad7");
    EXPECT_TRUE(ssh_ed25519.private_blob(k.get()).empty());
    EXPECT_TRUE(ssh_ed25519.sign(k.get(), good.data(), good.size()).empty());  // no private half

    auto with_trailer = good;
    with_trailer.push_back(0);
    // The last of these encodes y = 2. It has the right length, so it gets past the size check and
    // must be refused when the point is decoded.
    std::vector<uint8_t> short_a(a.begin(), a.end() - 1), long_a = a, not_a_point = from_hex(
        "0200000000000000000000000000000000000000000000000000000000000000");
    long_a.push_back(0);
    struct { const char* label; std::vector<uint8_t> blob; } bad[] = {
        {"rsa name", pub_blob(a, "ssh-rsa")}, {"31 bytes", pub_blob(short_a)}, {"33 bytes", pub_blob(long_a)},
        {"trailing byte", with_trailer},    {"not a point", pub_blob(not_a_point)},
    };
    // new_key and public_bits have to agree on each bad blob. A refused key is nullptr, so nothing
    // is left to free.
    for (auto& b : bad) {
        EXPECT_EQ(ssh_ed25519.new_key(b.blob.data(), b.blob.size()), nullptr) << b.label;
        EXPECT_EQ(ssh_ed25519.public_bits(b.blob.data(), b.blob.size()), -1) << b.label;
    }
    // Tries the lengths 0 to 50 of the 51-byte blob, so the cut falls inside each length field and
    // each string.
    pktest::for_each_truncation(good, [](const uint8_t* p, size_t n) {
        EXPECT_EQ(ssh_ed25519.new_key(p, n), nullptr) << n;
    });
}

TEST(Ed25519Record, PrivateForms) {
    key_ptr k = private_key();
    ASSERT_TRUE(k);
    auto priv = ssh_ed25519.private_blob(k.get());
    EXPECT_EQ(std::vector<uint8_t>(priv.begin(), priv.end()), priv_blob(from_hex(seed_hex)));
    auto pub = pub_blob(from_hex(pub_hex));
    // Another seed for this public key, and a number of more than 32 bytes.
    auto other = priv_blob(from_hex("0000000000000000000000000000000000000000000000000000000000000001"));
    // The first seed has a valid size but yields a different public key; this one is a 33-byte
    // number, too wide for a seed. Both must be refused even though the public blob is good.
    auto wide = priv_blob(std::vector<uint8_t>(33, 0x55));
    for (auto* p : {&other, &wide})
        EXPECT_EQ(ssh_ed25519.create_key(pub.data(), pub.size(), p->data(), p->size()), nullptr);

    // OpenSSH: string A, string seed || A.
    size_t need = ssh_ed25519.openssh_format_key(k.get(), nullptr, 0);
    // Called with no buffer, openssh_format_key returns the size it needs, here 104 bytes. The
    // second call fills a buffer of that size and must report the same number.
    ASSERT_EQ(need, 4 + 32 + 4 + 64u);
    std::vector<uint8_t> os(need);
    ASSERT_EQ(ssh_ed25519.openssh_format_key(k.get(), os.data(), os.size()), need);
    wire_reader r(os.data(), os.size());
    key_ptr back(ssh_ed25519.openssh_create_key(r));
    ASSERT_TRUE(back);
    // The reader has to stand exactly behind the key, since in a key file other fields follow it.
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(ssh_ed25519.public_blob(back.get()), pub);
    os.back() ^= 1;  // the copy of A after the seed no longer matches
    // Needs a new reader because r has already been read to its end.
    wire_reader r2(os.data(), os.size());
    EXPECT_EQ(ssh_ed25519.openssh_create_key(r2), nullptr);
}

TEST(Ed25519Record, SignatureBlobs) {
    key_ptr k = private_key();
    ASSERT_TRUE(k);
    const uint8_t data[] = "exchange hash";
    // sizeof counts the terminating zero, so 14 bytes are signed. Verification has to use the same
    // length.
    auto sig = ssh_ed25519.sign(k.get(), data, sizeof data);
    // Two length fields of 4 bytes, the 11 letters of the name and the 64-byte signature make 83
    // bytes.
    ASSERT_EQ(sig.size(), 4 + 11 + 4 + 64u);
    EXPECT_TRUE(ssh_ed25519.verify_signature(k.get(), sig.data(), sig.size(), data, sizeof data));
    auto body = pktest::sig_body(sig);
    auto trailing = sig;
    trailing.push_back(0);
    std::vector<uint8_t> short_body(body.begin(), body.end() - 1);
    // Each entry spoils one thing about a good signature: its name, its length, its end or its
    // framing. The first keeps the valid 64 bytes, so only the name can cause the refusal.
    struct { const char* label; std::vector<uint8_t> blob; } bad[] = {
        {"rsa name", pktest::sig_blob("ssh-rsa", body)},
        {"63 bytes", pktest::sig_blob("ssh-ed25519", short_body)},
        {"trailing byte", trailing},
        {"bare 64 bytes", body},
    };
    for (auto& b : bad)
        EXPECT_FALSE(ssh_ed25519.verify_signature(k.get(), b.blob.data(), b.blob.size(), data, sizeof data))
            << b.label;
    EXPECT_EQ(pubkey_alg_by_name("ssh-ed25519"), &ssh_ed25519);
}

// ssh-keygen -l for a public key line, with -E md5 or sha256: "MD5:..." or
// "SHA256:..."; empty when ssh-keygen is missing.
std::string keygen_fingerprint(const std::vector<uint8_t>& blob, const char* type, const char* hash) {
    kvtest::scratch_dir dir{"pk"};
    std::string path = dir.path + "/k.pub";
    // The temporary stream is closed at the end of this statement, which puts the line on disk
    // before ssh-keygen opens the file.
    std::ofstream(path) << type << " " << pktest::base64(blob) << " test\n";
    std::string out;
    std::string cmd = std::string("ssh-keygen -l -E ") + hash + " -f " + path + " 2>/dev/null";
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    // "256 SHA256:xxxx test (ED25519)"
    size_t sp = out.find(' '), end = out.find(' ', sp + 1);
    // Cuts out the second word: in the sample above the spaces are at 3 and 15, which leaves the
    // 11 characters "SHA256:xxxx". With no output both searches fail and the result is empty.
    return sp == std::string::npos || end == std::string::npos ? "" : out.substr(sp + 1, end - sp - 1);
}

TEST(Ed25519Record, FingerprintsAsSshKeygenShowsThem) {
    if (!pktest::have_ssh_keygen()) GTEST_SKIP() << "ssh-keygen not available";
    kvtest::scratch_dir dir{"pk"};
    struct { const char* type; const char* name; const pubkey_alg* alg; const char* bits; } cases[] = {
        {"ed25519", "ssh-ed25519", &ssh_ed25519, "256"}, {"rsa", "ssh-rsa", &ssh_rsa, "2048"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.type);
        std::string key = dir.path + "/" + c.type;
        // -b matters for the RSA key; ssh-keygen ignores it for Ed25519, whose size is fixed.
        ASSERT_EQ(pktest::run(std::string("ssh-keygen -q -t ") + c.type + " -b 2048 -N '' -f " + key), 0);
        std::ifstream in(key + ".pub");
        std::string name, b64;
        in >> name >> b64;
        ASSERT_EQ(name, c.name);
        auto blob = pktest::unbase64(b64);
        void* k = c.alg->new_key(blob.data(), blob.size());
        ASSERT_NE(k, nullptr);
        std::string md5 = keygen_fingerprint(blob, c.name, "md5"), sha = keygen_fingerprint(blob, c.name, "sha256");
        // These are assertions because substr(4) below would throw on an empty listing.
        ASSERT_EQ(md5.rfind("MD5:", 0), 0u) << md5;
        ASSERT_EQ(sha.rfind("SHA256:", 0), 0u) << sha;
        // The record's own fingerprint shows the MD5 digits without the "MD5:" prefix, while the
        // SHA-256 form in the next check keeps its prefix. The latter is made from the blob and
        // needs no key object.
        EXPECT_EQ(c.alg->fingerprint(k), std::string(c.name) + " " + c.bits + " " + md5.substr(4));
        EXPECT_EQ(pk_sha256_fingerprint(c.alg, blob), std::string(c.name) + " " + c.bits + " " + sha);
        c.alg->free_key(k);
    }
}

}  // namespace
