// The SSH-1 key file: round trips, the check bytes, and hostile files.
#include <gtest/gtest.h>

#include "crypto/random_pool.h"
#include "keys/key_fixtures.h"
#include "keys/keyfile.h"

using namespace kv;
using kvtest::read_file;
using kvtest::write_file;

namespace {

class Ssh1KeyFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        user_key_ptr k = kvtest::vector_key("testrsa.pem");
        if (!k) GTEST_SKIP() << "python3-cryptography-vectors not installed";
        auto* r = static_cast<const rsa_key*>(k->key);
        key.modulus = bn_copy(r->modulus);
        key.exponent = bn_copy(r->exponent);
        key.private_exponent = bn_copy(r->private_exponent);
        key.p = bn_copy(r->p);
        key.q = bn_copy(r->q);
        key.iqmp = bn_copy(r->iqmp);
        key.comment = "ssh1 test key";
        pool_init(&pool, &keytool_pool_noise);
        pool_ref(&pool);
    }
    void TearDown() override { pool_unref(&pool); }
    int load(const std::string& text, const char* pass, const char** err) {
        write_file(dir.file("t.key"), text);
        rsa_key out;
        return ssh1_load(dir.file("t.key"), &out, pass, err);
    }
    kvtest::scratch_dir dir;
    rsa_key key;
    entropy_pool pool{};
};

TEST_F(Ssh1KeyFileTest, RoundTrips) {
    for (const char* pass : {static_cast<const char*>(nullptr), "sesame"}) {
        SCOPED_TRACE(pass ? "encrypted" : "plain");
        ASSERT_EQ(ssh1_save(dir.file("k.key"), &key, pass, &pool), 1);
        std::string text = read_file(dir.file("k.key"));
        EXPECT_EQ(text[33], pass ? 3 : 0);
        std::string comment;
        EXPECT_EQ(ssh1_is_encrypted(dir.file("k.key"), &comment), pass ? 1 : 0);
        EXPECT_EQ(comment, "ssh1 test key");

        rsa_key back;
        const char* err = nullptr;
        ASSERT_EQ(ssh1_load(dir.file("k.key"), &back, pass, &err), 1) << err;
        EXPECT_EQ(bn_compare(back.modulus, key.modulus), 0);
        EXPECT_EQ(bn_compare(back.private_exponent, key.private_exponent), 0);
        EXPECT_EQ(back.comment.value_or(""), "ssh1 test key");

        std::vector<uint8_t> blob;
        ASSERT_EQ(ssh1_load_public(dir.file("k.key"), &blob, &comment, &err), 1) << err;
        EXPECT_EQ(blob, rsa_ssh1_public_blob(&key));
    }
}

TEST_F(Ssh1KeyFileTest, WrongPassphraseAndCheckBytes) {
    ASSERT_EQ(ssh1_save(dir.file("k.key"), &key, "right", &pool), 1);
    std::string enc = read_file(dir.file("k.key"));
    const char* err = nullptr;
    EXPECT_EQ(load(enc, "wrong", &err), -1);
    EXPECT_STREQ(err, "wrong passphrase");

    // A plain file whose check bytes do not repeat reads as a wrong passphrase.
    ASSERT_EQ(ssh1_save(dir.file("p.key"), &key, nullptr, &pool), 1);
    std::string plain = read_file(dir.file("p.key"));
    size_t check_at = plain.find("ssh1 test key") + 13;
    plain[check_at + 2] = char(plain[check_at] ^ 1);
    EXPECT_EQ(load(plain, nullptr, &err), -1);
    EXPECT_STREQ(err, "wrong passphrase");
}

TEST_F(Ssh1KeyFileTest, HostileFiles) {
    ASSERT_EQ(ssh1_save(dir.file("p.key"), &key, nullptr, &pool), 1);
    std::string plain = read_file(dir.file("p.key"));
    std::string bad_modulus = plain;
    bad_modulus[42] = char(0x7f);  // modulus bit count far past the file
    std::string long_comment = plain;
    size_t cpos = plain.find("ssh1 test key") - 4;
    long_comment[cpos] = char(0x7f);
    std::string bad_cipher = plain;
    bad_cipher[33] = 1;
    std::string broken_private = plain;
    broken_private[plain.size() - 20] ^= 0x55;
    struct {
        const char* what;
        std::string text;
        int result;
        const char* error;
    } cases[] = {
        {"header only", plain.substr(0, 32), 0, "file format error"},
        {"cut in the modulus", plain.substr(0, 60), 0, "file format error"},
        {"cut in the private part", plain.substr(0, plain.size() - 40), 0, "file format error"},
        {"modulus length past the file", bad_modulus, 0, "file format error"},
        {"comment length past the file", long_comment, 0, "file format error"},
        {"unknown cipher", bad_cipher, 0, "file format error"},
        {"private numbers changed", broken_private, 0, "rsa_verify failed"},
        {"not SSH-1", "SSH PRIVATE KEY FILE FORMAT 1.0\n" + plain.substr(32), 0, "not an SSH-1 RSA file"},
        {"oversized", plain.substr(0, 32) + std::string(16384, '\0'), 0, "error reading file"},
    };
    for (auto& c : cases) {
        const char* err = nullptr;
        EXPECT_EQ(load(c.text, nullptr, &err), c.result) << c.what;
        EXPECT_STREQ(err, c.error) << c.what;
    }
    const char* err = nullptr;
    rsa_key out;
    EXPECT_EQ(ssh1_load(dir.file("missing"), &out, nullptr, &err), 0);
    EXPECT_STREQ(err, "can't open file");
}

}  // namespace
