// The foreign formats: the PEM vectors, byte-exact round trips, padding,
// the vendor format, and hostile files of both.
#include <gtest/gtest.h>

#include "common/wire.h"
#include "crypto/random_pool.h"
#include "keys/key_fixtures.h"
#include "keys/foreign_formats.h"
#include "keytool/import.h"

using namespace kv;
using kvtest::read_file;
using kvtest::write_file;

namespace {

class ImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        vec = kvtest::vector_dir();
        if (vec.empty()) GTEST_SKIP() << "python3-cryptography-vectors not installed";
        pool_init(&pool, &keytool_pool_noise);
        pool_ref(&pool);
    }
    void TearDown() override {
        if (!vec.empty()) pool_unref(&pool);
    }
    // Imports a file written from text; returns the error (or "ok").
    std::string import_error(int type, const std::string& text, const char* pass = nullptr,
                             bool* wrong = nullptr) {
        write_file(dir.file("in"), text);
        const char* err = nullptr;
        user_key_ptr k = import_key(dir.file("in"), type, pass, &err);
        if (wrong) *wrong = k.get() == wrong_passphrase_key;
        if (k && k.get() != wrong_passphrase_key) return "ok";
        return err ? err : "(none)";
    }
    std::string vec;
    kvtest::scratch_dir dir;
    entropy_pool pool{};
};

TEST_F(ImportTest, VectorsImport) {
    struct {
        const char* file;
        const char* pass;
        const char* alg;
    } cases[] = {
        {"testrsa.pem", nullptr, "ssh-rsa"},
        {"dsa.1024.pem", nullptr, "ssh-dss"},
        {"key1.pem", "123456", "ssh-rsa"},               // DES-EDE3-CBC
        {"testrsa-encrypted.pem", "password", "ssh-rsa"},  // AES-128-CBC
    };
    for (auto& c : cases) {
        std::string path = vec + "/" + c.file, comment;
        EXPECT_EQ(import_is_encrypted(path, key_type_openssh, &comment), c.pass ? 1 : 0) << c.file;
        EXPECT_EQ(comment, path);
        const char* err = nullptr;
        user_key_ptr k = import_key(path, key_type_openssh, c.pass, &err);
        ASSERT_TRUE(k && k.get() != wrong_passphrase_key) << c.file << ": " << (err ? err : "");
        EXPECT_STREQ(k->alg->blob_name, c.alg);
        EXPECT_EQ(k->comment, "imported-openssh-key");
        if (c.pass) {
            k = import_key(path, key_type_openssh, "not it", &err);
            EXPECT_EQ(k.get(), wrong_passphrase_key) << c.file;
        }
    }
}

TEST_F(ImportTest, AesPemFromAnIndependentWriter) {
    if (kvtest::run_program({"/usr/bin/python3", "-c", "import Cryptodome"}).status != 0)
        GTEST_SKIP() << "python3-pycryptodome missing";
    user_key_ptr plain = kvtest::vector_key("testrsa.pem");
    ASSERT_TRUE(plain);
    for (const char* bits : {"128", "192", "256"}) {
        std::string out = dir.file(std::string("aes") + bits + ".pem");
        auto r = kvtest::run_program({"/usr/bin/python3", std::string(KV_SOURCE_DIR) + "/tests/keytool/make_aes_pem.py",
                                      vec + "/testrsa.pem", out, bits, "aes pass"});
        ASSERT_EQ(r.status, 0) << r.err;
        const char* err = nullptr;
        user_key_ptr k = import_key(out, key_type_openssh, "aes pass", &err);
        ASSERT_TRUE(k && k.get() != wrong_passphrase_key) << bits << ": " << (err ? err : "");
        EXPECT_EQ(k->alg->private_blob(k->key), plain->alg->private_blob(plain->key)) << bits;
        EXPECT_EQ(import_key(out, key_type_openssh, "other", &err).get(), wrong_passphrase_key) << bits;
    }
}

TEST_F(ImportTest, OpenSshRoundTripIsByteExact) {
    for (const char* file : {"testrsa.pem", "dsa.1024.pem"}) {
        user_key_ptr k = kvtest::vector_key(file);
        ASSERT_TRUE(k);
        ASSERT_EQ(export_key(dir.file("out.pem"), key_type_openssh, k.get(), nullptr, &pool), 1);
        pem_key a, b;
        ASSERT_EQ(openssh_load(vec + "/" + file, a), nullptr);
        ASSERT_EQ(openssh_load(dir.file("out.pem"), b), nullptr);
        EXPECT_EQ(a.body, b.body) << file;
    }
}

TEST_F(ImportTest, EncryptedExportPadsOneToEightBytes) {
    user_key_ptr k = kvtest::vector_key("testrsa.pem");
    pem_key plain;
    ASSERT_EQ(openssh_load(vec + "/testrsa.pem", plain), nullptr);
    ASSERT_EQ(export_key(dir.file("e.pem"), key_type_openssh, k.get(), "pw", &pool), 1);
    std::string text = read_file(dir.file("e.pem"));
    EXPECT_NE(text.find("Proc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC,"), std::string::npos);
    pem_key enc;
    ASSERT_EQ(openssh_load(dir.file("e.pem"), enc), nullptr);
    size_t pad = enc.body.size() - plain.body.size();
    EXPECT_GE(pad, 1u);
    EXPECT_LE(pad, 8u);
    EXPECT_EQ(enc.body.size() % 8, 0u);
    const char* err = nullptr;
    user_key_ptr back = import_key(dir.file("e.pem"), key_type_openssh, "pw", &err);
    ASSERT_TRUE(back && back.get() != wrong_passphrase_key) << err;
    EXPECT_EQ(back->alg->private_blob(back->key), k->alg->private_blob(k->key));
}

TEST_F(ImportTest, HostileOpenSshFiles) {
    std::string good = read_file(vec + "/testrsa.pem");
    std::string enc = read_file(vec + "/key1.pem");
    size_t body = good.find('\n') + 1;
    auto with_body_line = [&](const std::string& line) { return good.substr(0, body) + line + "\n" + good.substr(body); };
    auto rsa_pem = [](const char* b64) {
        return "-----BEGIN RSA PRIVATE KEY-----\n" + std::string(b64) + "\n-----END RSA PRIVATE KEY-----\n";
    };
    // A SEQUENCE whose first INTEGER claims more bytes than there are.
    std::string lying = rsa_pem("MAoCBQAB");
    struct {
        const char* what;
        std::string text;
        const char* error;
    } cases[] = {
        {"no header", "hello\n", "file does not begin with OpenSSH key header"},
        {"other label", "-----BEGIN XYZ PRIVATE KEY-----\n", "unrecognised key type"},
        {"no end line", good.substr(0, good.size() - 31), "unexpected end of file"},
        {"header in body", good.substr(0, body + 65) + "Proc-Type: 4,ENCRYPTED\n" + good.substr(body + 65),
         "header found in body of key data"},
        {"Proc-Type 3", with_body_line("Proc-Type: 3,ENCRYPTED"), "Proc-Type is not 4 (only 4 is supported)"},
        {"unknown cipher", with_body_line("DEK-Info: BF-CBC,0011223344556677"),
         "ciphers other than DES-EDE3-CBC not supported"},
        {"short iv", with_body_line("DEK-Info: DES-EDE3-CBC,00112233"), "expected 16-digit iv in DEK-Info"},
        {"short AES iv", with_body_line("DEK-Info: AES-128-CBC,0011223344556677"),
         "expected 32-digit iv in DEK-Info"},
        {"bad Base64", with_body_line("AB=C"), "invalid base64 encoding"},
        {"empty body", "-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----\n", "key body not present"},
        {"DER length past the body", lying, "ASN.1 decoding failure"},
        // SEQUENCE { INTEGER 1 }: a version other than 0.
        {"version 1", rsa_pem("MAMCAQE="), "version number mismatch"},
        // Version 0 and eight zero integers: well-formed DER, no usable key.
        {"zero numbers", rsa_pem("MBsCAQACAQACAQACAQACAQACAQACAQACAQACAQA="),
         "unable to create key data structure"},
        {"cut Base64", good.substr(0, body + 100) + "\n-----END RSA PRIVATE KEY-----\n", "ASN.1 decoding failure"},
        {"encrypted body cut to a partial block",
         enc.substr(0, enc.find("\n\n") + 2) + "AAAA\n-----END RSA PRIVATE KEY-----\n",
         "encrypted key blob is not a multiple of cipher block size"},
    };
    for (auto& c : cases) EXPECT_EQ(import_error(key_type_openssh, c.text), c.error) << c.what;
    bool wrong = false;
    EXPECT_EQ(import_error(key_type_openssh, enc, "654321", &wrong), "ASN.1 decoding failure");
    EXPECT_TRUE(wrong);
}

TEST_F(ImportTest, VendorRoundTripsAndCommentWrapping) {
    user_key_ptr rsa = kvtest::vector_key("testrsa.pem"), dsa = kvtest::vector_key("dsa.1024.pem");
    ASSERT_TRUE(rsa && dsa);
    for (user_key* k : {rsa.get(), dsa.get()}) {
        for (const char* pass : {static_cast<const char*>(nullptr), "vendor pass"}) {
            for (size_t clen : {size_t(0), size_t(60), size_t(61), size_t(200)}) {
                SCOPED_TRACE(std::string(k->alg->blob_name) + (pass ? " enc " : " plain ") + std::to_string(clen));
                k->comment = std::string(clen, 'c');
                ASSERT_EQ(export_key(dir.file("v.key"), key_type_sshcom, k, pass, &pool), 1);
                std::string text = read_file(dir.file("v.key"));
                size_t cline = text.find("Comment: \"");
                size_t eol = text.find('\n', cline);
                EXPECT_EQ(text[eol - 1], clen > 60 ? '\\' : '"');
                EXPECT_EQ(key_file_type(dir.file("v.key")), key_type_sshcom);
                std::string comment;
                EXPECT_EQ(import_is_encrypted(dir.file("v.key"), key_type_sshcom, &comment), pass ? 1 : 0);
                EXPECT_EQ(comment, k->comment.substr(0, 255));
                const char* err = nullptr;
                user_key_ptr back = import_key(dir.file("v.key"), key_type_sshcom, pass, &err);
                ASSERT_TRUE(back && back.get() != wrong_passphrase_key) << err;
                EXPECT_EQ(back->alg->public_blob(back->key), k->alg->public_blob(k->key));
                EXPECT_EQ(back->alg->private_blob(back->key), k->alg->private_blob(k->key));
                if (pass) {
                    EXPECT_EQ(import_key(dir.file("v.key"), key_type_sshcom, "no", &err).get(), wrong_passphrase_key);
                }
            }
        }
    }
}

// Builds a vendor file around a blob.
std::string vendor_file(const wire_writer& blob) {
    return "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n" + base64_encode(blob.data(), blob.size()) +
           "\n---- END SSH2 ENCRYPTED PRIVATE KEY ----\n";
}

TEST_F(ImportTest, HostileVendorFiles) {
    auto blob = [](const char* type, const char* cipher, const std::vector<uint32_t>& keypart_words,
                   uint32_t keypart_len_override = 0) {
        wire_writer w, kp;
        for (uint32_t v : keypart_words) kp.put_u32(v);
        w.put_u32(0x3f6ff9eb);
        w.put_u32(0);
        w.put_string(type);
        w.put_string(cipher);
        w.put_u32(keypart_len_override ? keypart_len_override : uint32_t(kp.size()));
        w.put_bytes(kp.data(), kp.size());
        return w;
    };
    const char* dsa_type = "dl-modp{sign{dsa-nist-sha1},dh{plain}}";
    const char* rsa_type = "if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}";
    wire_writer bad_magic, no_type, no_cipher;
    bad_magic.put_u32(0x12345678);
    bad_magic.put_u32(0);
    for (auto* w : {&no_type, &no_cipher}) {
        w->put_u32(0x3f6ff9eb);
        w->put_u32(0);
    }
    no_type.put_u32(100);  // a type string that runs past the blob
    no_cipher.put_string(rsa_type);
    struct {
        const char* what;
        wire_writer w;
        const char* error;
    } cases[] = {
        {"bad magic", bad_magic, "key does not begin with magic number"},
        {"no type string", no_type, "key blob does not contain a key type string"},
        {"no cipher string", no_cipher, "key blob does not contain a cipher type string"},
        {"unknown type", blob("if-modn{sign{xyz}}", "none", {4, 0}), "key is of unknown type"},
        {"unknown cipher", blob(rsa_type, "aes", {4, 0}), "key encryption is of unknown type"},
        {"key length past the blob", blob(rsa_type, "none", {4, 0}, 1000), "key blob does not contain actual key data"},
        {"empty key data", blob(rsa_type, "none", {}), "length of key data is zero"},
        {"inner length past the key", blob(rsa_type, "none", {100, 0}), "containing string was ill-formed"},
        {"integer bits past the key", blob(rsa_type, "none", {8, 4096, 1}), "key data did not contain six integers"},
        {"predefined DSA parameters", blob(dsa_type, "none", {4, 1}), "predefined DSA parameters not supported"},
        {"DSA short", blob(dsa_type, "none", {8, 0, 8}), "key data did not contain five integers"},
        {"six zero integers", blob(rsa_type, "none", {24, 0, 0, 0, 0, 0, 0}), "unable to create key data structure"},
        {"encrypted partial block", blob(rsa_type, "3des-cbc", {4, 0, 0}),
         "encrypted part of key is not a multiple of cipher block size"},
    };
    for (auto& c : cases) EXPECT_EQ(import_error(key_type_sshcom, vendor_file(c.w)), c.error) << c.what;

    struct {
        const char* what;
        std::string text;
        const char* error;
    } texts[] = {
        {"no header", "---- BEGIN SSH2 PUBLIC KEY ----\n", "file does not begin with ssh.com key header"},
        {"no end", "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nAAAA\n", "unexpected end of file"},
        {"continued header at the end", "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"a\\\n",
         "unexpected end of file"},
        {"empty", "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n---- END SSH2 ENCRYPTED PRIVATE KEY ----\n",
         "key body not present"},
        {"header in body",
         "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nAAAA\nComment: x\n---- END SSH2 ENCRYPTED PRIVATE KEY ----\n",
         "header found in body of key data"},
    };
    for (auto& c : texts) EXPECT_EQ(import_error(key_type_sshcom, c.text), c.error) << c.what;
}

}  // namespace
