// The SSH-2 key file: round trips, the MAC and passphrase rules, and hostile
// files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "crypto/hash.h"
#include "crypto/mac.h"
#include "keys/key_fixtures.h"
#include "keys/keyfile.h"

using namespace kv;
using kvtest::read_file;
using kvtest::write_file;

namespace {

class PpkTest : public ::testing::Test {
protected:
    void SetUp() override {
        rsa = kvtest::vector_key("testrsa.pem");
        dsa = kvtest::vector_key("dsa.1024.pem");
        if (!rsa || !dsa) GTEST_SKIP() << "python3-cryptography-vectors not installed";
        rsa->comment = "rsa test key";
        dsa->comment = "dsa \"quoted\" key";
    }
    // Saves a key and returns the file's text.
    std::string saved(const user_key* k, const char* pass, const std::string& name = "k.ppk") {
        EXPECT_EQ(ssh2_save_userkey(dir.file(name), k, pass), 1);
        return read_file(dir.file(name));
    }
    const char* load_error(const std::string& text, const char* pass = nullptr) {
        write_file(dir.file("bad.ppk"), text);
        const char* err = nullptr;
        user_key_ptr k = ppk_load(dir.file("bad.ppk"), pass, &err);
        EXPECT_TRUE(k == nullptr || k.get() == wrong_passphrase_key);
        return err ? err : "(none)";
    }
    static std::string replace(std::string s, const std::string& from, const std::string& to) {
        size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    }
    kvtest::scratch_dir dir;
    user_key_ptr rsa, dsa;
};

TEST_F(PpkTest, RoundTripsEveryKeyWithAndWithoutPassphrase) {
    for (user_key* k : {rsa.get(), dsa.get()}) {
        for (const char* pass : {static_cast<const char*>(nullptr), "correct horse"}) {
            SCOPED_TRACE(std::string(k->alg->blob_name) + (pass ? " encrypted" : " plain"));
            std::string text = saved(k, pass);
            EXPECT_EQ(text.find("Encryption: " + std::string(pass ? "aes256-cbc" : "none") + "\n"),
                      text.find('\n') + 1);
            struct stat st;
            ASSERT_EQ(stat(dir.file("k.ppk").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);

            std::string comment;
            EXPECT_EQ(ppk_is_encrypted(dir.file("k.ppk"), &comment), pass ? 1 : 0);
            EXPECT_EQ(comment, k->comment);
            std::string alg;
            const char* err = nullptr;
            auto blob = ppk_load_public(dir.file("k.ppk"), &alg, &comment, &err);
            ASSERT_TRUE(blob) << err;
            EXPECT_EQ(*blob, k->alg->public_blob(k->key));
            EXPECT_EQ(alg, k->alg->blob_name);

            user_key_ptr back = ppk_load(dir.file("k.ppk"), pass, &err);
            ASSERT_TRUE(back && back.get() != wrong_passphrase_key) << err;
            EXPECT_EQ(back->comment, k->comment);
            EXPECT_EQ(back->alg->public_blob(back->key), k->alg->public_blob(k->key));
            EXPECT_EQ(back->alg->private_blob(back->key), k->alg->private_blob(k->key));
        }
    }
}

TEST_F(PpkTest, UnencryptedPrivateBlobIsNotPadded) {
    std::string text = saved(rsa.get(), nullptr);
    size_t priv_len = rsa->alg->private_blob(rsa->key).size();
    EXPECT_NE(text.find("Private-Lines: " + std::to_string((priv_len + 47) / 48) + "\n"), std::string::npos);
}

TEST_F(PpkTest, CommentWithLineEndIsNotSaved) {
    rsa->comment = "two\nlines";
    EXPECT_EQ(ssh2_save_userkey(dir.file("nl.ppk"), rsa.get(), nullptr), 0);
    EXPECT_EQ(key_file_type(dir.file("nl.ppk")), key_type_unopenable);
}

// A comment imported from another format may hold any byte but a line end.
TEST_F(PpkTest, CommentWithZeroByteRoundTrips) {
    rsa->comment = std::string("nul\0inside", 10);
    saved(rsa.get(), "pw");
    const char* err = nullptr;
    user_key_ptr back = ppk_load(dir.file("k.ppk"), "pw", &err);
    ASSERT_TRUE(back && back.get() != wrong_passphrase_key) << err;
    EXPECT_EQ(back->comment, rsa->comment);
}

TEST_F(PpkTest, PassphraseRules) {
    saved(rsa.get(), "right");
    const char* err = nullptr;
    user_key_ptr k = ppk_load(dir.file("k.ppk"), "wrong", &err);
    EXPECT_EQ(k.get(), wrong_passphrase_key);
    EXPECT_STREQ(err, "wrong passphrase");
    k = ppk_load(dir.file("k.ppk"), nullptr, &err);
    EXPECT_EQ(k, nullptr);
    EXPECT_STREQ(err, "file format error");

    // A passphrase given for a plain file is not part of its MAC key.
    saved(rsa.get(), nullptr);
    k = ppk_load(dir.file("k.ppk"), "anything", &err);
    EXPECT_TRUE(k && k.get() != wrong_passphrase_key) << err;
}

TEST_F(PpkTest, TamperedFilesAreRefused) {
    std::string plain = saved(rsa.get(), nullptr);
    std::string mac = plain.substr(plain.find("Private-MAC: ") + 13, 40);
    std::string upper = mac;
    for (auto& c : upper) c = char(std::toupper(c));
    ASSERT_NE(upper, mac);
    EXPECT_STREQ(load_error(replace(plain, mac, upper)), "MAC failed");
    EXPECT_STREQ(load_error(replace(plain, "Comment: rsa", "Comment: RSA")), "MAC failed");
    std::string enc = saved(rsa.get(), "pw");
    std::string mac2 = enc.substr(enc.find("Private-MAC: ") + 13, 40);
    std::string flipped = mac2;
    flipped[0] = flipped[0] == '0' ? '1' : '0';
    EXPECT_STREQ(load_error(replace(enc, mac2, flipped), "pw"), "wrong passphrase");
}

// The MAC covers what was written, so only the key check finds p < q.
TEST_F(PpkTest, KeyFailingItsCheckIsRefusedAfterAGoodMac) {
    auto* k = static_cast<rsa_key*>(rsa->key);
    std::swap(k->p, k->q);
    saved(rsa.get(), nullptr);
    EXPECT_STREQ(load_error(read_file(dir.file("k.ppk"))), "createkey failed");
}

TEST_F(PpkTest, MalformedFilesGiveFormatErrors) {
    std::string plain = saved(dsa.get(), nullptr);
    std::string no_final_newline = plain.substr(0, plain.size() - 1);
    size_t pub_at = plain.find("Public-Lines: ");
    size_t first_b64 = plain.find('\n', pub_at) + 1;
    std::string cut_line = plain.substr(0, first_b64 + 30);
    std::string odd_line = replace(plain, plain.substr(first_b64, 4), plain.substr(first_b64, 3));
    std::string bad_char = replace(plain, plain.substr(first_b64, 4), "AA*A");
    std::string huge = replace(plain, plain.substr(pub_at, plain.find('\n', pub_at) - pub_at),
                               "Public-Lines: 44739242");
    std::string negative = replace(plain, plain.substr(pub_at, plain.find('\n', pub_at) - pub_at),
                                   "Public-Lines: -1");
    std::string unknown_alg = replace(plain, "ssh-dss", "ssh-foo");
    struct {
        const char* what;
        std::string text;
        const char* error;
    } cases[] = {
        {"last line without line end", no_final_newline, "file format error"},
        {"cut Base64 line", cut_line, "file format error"},
        {"line not a multiple of 4", odd_line, "file format error"},
        {"bad Base64 character", bad_char, "file format error"},
        {"line count past the file", huge, "file format error"},
        {"negative line count", negative, "file format error"},
        {"unknown algorithm", unknown_alg, "file format error"},
        {"other first header", "PuTTY-User-Key-File-4: ssh-rsa\n", "not a PuTTY SSH-2 private key"},
        {"first line not a header", "PuTTY-User-Key-File-2 ssh-rsa\n", "(none)"},
        {"empty file", "", "(none)"},
    };
    for (auto& c : cases) EXPECT_STREQ(load_error(c.text), c.error) << c.what;
    // A lying count is never trusted for an allocation: this returns at once.
    EXPECT_EQ(ppk_is_encrypted(dir.file("bad.ppk"), nullptr), 0);
}

TEST_F(PpkTest, HeaderNameLengthAndLineEnds) {
    std::string plain = saved(rsa.get(), nullptr);
    // Names of 38 characters are read, 39 are not (seen through ppk_is_encrypted).
    std::string name38(38, 'N'), name39(39, 'N');
    write_file(dir.file("h.ppk"), "PuTTY-User-Key-File-2: ssh-rsa\nEncryption: aes256-cbc\n" + name38 + ": x\n");
    EXPECT_EQ(ppk_is_encrypted(dir.file("h.ppk"), nullptr), 1);  // read, but not "Comment"
    write_file(dir.file("h.ppk"), "PuTTY-User-Key-File-2: ssh-rsa\nEncryption: none\nComment: " + name39 + "\n");
    EXPECT_EQ(ppk_is_encrypted(dir.file("h.ppk"), nullptr), 0);

    for (const char* eol : {"\r\n", "\r", "\n\r"}) {
        std::string text;
        for (char c : plain) c == '\n' ? text += eol : text += c;
        write_file(dir.file("eol.ppk"), text);
        const char* err = nullptr;
        user_key_ptr k = ppk_load(dir.file("eol.ppk"), nullptr, &err);
        EXPECT_TRUE(k && k.get() != wrong_passphrase_key) << "line end " << int(eol[0]) << " " << err;
    }
}

TEST_F(PpkTest, OlderFormatIsReadWithItsHash) {
    // The older form hashes (or MACs) the private blob alone.
    std::string v1 = kvtest::older_format(saved(rsa.get(), nullptr), *rsa);
    ASSERT_EQ(v1.substr(0, 22), "PuTTY-User-Key-File-1:");
    write_file(dir.file("v1.ppk"), v1);
    const char* err = nullptr;
    bool old = false;
    user_key_ptr k = ppk_load(dir.file("v1.ppk"), nullptr, &err, &old);
    ASSERT_TRUE(k && k.get() != wrong_passphrase_key) << err;
    EXPECT_TRUE(old);
    // "Private-Hash" belongs to the older form only.
    write_file(dir.file("v2.ppk"), replace(v1, "PuTTY-User-Key-File-1", "PuTTY-User-Key-File-2"));
    EXPECT_EQ(ppk_load(dir.file("v2.ppk"), nullptr, &err), nullptr);
    EXPECT_STREQ(err, "file format error");
}

TEST(KeyFileType, RecognisesByTheFirst32Bytes) {
    kvtest::scratch_dir dir;
    const std::string pad(40, 'x');
    struct {
        std::string text;
        int type;
    } cases[] = {
        {"SSH PRIVATE KEY FILE FORMAT 1.1\n" + pad, key_type_ssh1},
        {"PuTTY-User-Key-File-2: ssh-rsa\n" + pad, key_type_ssh2},
        {"PuTTY-User-Key-File-2: ssh-rsa", key_type_unknown},  // 31 bytes
        {"-----BEGIN RSA PRIVATE KEY-----\n" + pad, key_type_openssh},
        {"---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n" + pad, key_type_sshcom},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\n" + pad, key_type_openssh_v1},
        {"-----BEGIN OPENSSH PRIVATE KEY--", key_type_openssh},  // too short for the new form
        {"---- BEGIN SSH2 PUBLIC KEY ----\n" + pad, key_type_public},
        {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + pad, key_type_public},
        {"ssh-ed25519 notbase64" + pad, key_type_unknown},
        {pad, key_type_unknown},
    };
    for (auto& c : cases) {
        write_file(dir.file("f"), c.text);
        EXPECT_EQ(key_file_type(dir.file("f")), c.type) << c.text.substr(0, 32);
    }
    EXPECT_EQ(key_file_type(dir.file("missing")), key_type_unopenable);
    EXPECT_STREQ(key_file_type_text(key_type_ssh2), "PuTTY SSH-2 private key");
    EXPECT_STREQ(key_file_type_text(99), "INTERNAL ERROR");
}

TEST(Base64, AtomsAndPadding) {
    struct {
        const char* atom;
        int len;
        const char* bytes;
    } cases[] = {
        {"TWFu", 3, "Man"}, {"TWE=", 2, "Ma"}, {"TQ==", 1, "M"},
        {"T===", 0, ""},    {"=QQQ", 0, ""},   {"TW=u", 0, ""}, {"TW-u", 0, ""},
    };
    for (auto& c : cases) {
        uint8_t out[3] = {};
        int n = base64_decode_atom(c.atom, out);
        EXPECT_EQ(n, c.len) << c.atom;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size_t(n > 0 ? n : 0)), c.bytes) << c.atom;
    }
    EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t*>("Many"), 4), "TWFueQ==");
}

}  // namespace
