// PEM and PKCS #8 private keys as ssh-keygen writes them, read by the
// format the plug-in uses for keyfile=.
#include <gtest/gtest.h>

#include <sstream>

#include "keys/foreign_text.h"
#include "keys/key_fixtures.h"
#include "keys/key_format.h"

using kvtest::blob_of_line;
using kvtest::read_file;
using kvtest::run_program;
using kvtest::write_file;

namespace {

using namespace kv;

class PemKeys : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kvtest::have_program("ssh-keygen")) GTEST_SKIP() << "ssh-keygen (openssh-client) missing";
    }
    kvtest::scratch_dir dir;
};

TEST_F(PemKeys, ReadsWhatSshKeygenWrites) {
    struct {
        const char* type;
        const char* format;
        const char* pass;
        const char* begin;
        const char* key_type;
    } cases[] = {
        {"rsa", "PEM", "", "-----BEGIN RSA PRIVATE KEY-----", "ssh-rsa"},
        {"rsa", "PEM", "pem phrase", "-----BEGIN RSA PRIVATE KEY-----", "ssh-rsa"},
        {"dsa", "PEM", "pem phrase", "-----BEGIN DSA PRIVATE KEY-----", "ssh-dss"},
        {"rsa", "PKCS8", "", "-----BEGIN PRIVATE KEY-----", "ssh-rsa"},
        {"rsa", "PKCS8", "pkcs8-phrase", "-----BEGIN ENCRYPTED PRIVATE KEY-----", "ssh-rsa"},
        {"dsa", "PKCS8", "", "-----BEGIN PRIVATE KEY-----", "ssh-dss"},
        {"dsa", "PKCS8", "pkcs8-phrase", "-----BEGIN ENCRYPTED PRIVATE KEY-----", "ssh-dss"},
        {"ecdsa", "PEM", "", "-----BEGIN EC PRIVATE KEY-----", "ecdsa-sha2-nistp256"},
        {"ecdsa", "PEM", "pem phrase", "-----BEGIN EC PRIVATE KEY-----", "ecdsa-sha2-nistp256"},
        {"ecdsa", "PKCS8", "pkcs8-phrase", "-----BEGIN ENCRYPTED PRIVATE KEY-----", "ecdsa-sha2-nistp256"},
    };
    for (auto& c : cases) {
        std::string label = std::string(c.type) + "-" + c.format + (*c.pass ? "-encrypted" : "");
        SCOPED_TRACE(label);
        if (!key_alg_by_type(c.key_type)) {
            std::printf("skipped %s: no %s in this build\n", label.c_str(), c.key_type);
            continue;
        }
        std::string file = dir.file(label);
        auto gen = run_program({"ssh-keygen", "-q", "-t", c.type, "-m", c.format, "-N", c.pass, "-f", file});
        ASSERT_EQ(gen.status, 0) << gen.err;
        std::string text = read_file(file);
        ASSERT_EQ(text.rfind(c.begin, 0), 0u) << text.substr(0, 40);
        ASSERT_EQ(key_file_type(file), key_type_openssh);
        const key_format* f = key_format_of_type(key_type_openssh);
        key_file_info info;
        ASSERT_EQ(f->info(file, info), nullptr);
        EXPECT_EQ(info.encrypted, *c.pass != 0);
        std::string want = blob_of_line(read_file(file + ".pub"));
        if (!*c.pass) EXPECT_EQ(base64_encode(info.public_blob.data(), info.public_blob.size()), want);
        else EXPECT_TRUE(info.public_blob.empty());

        const char* error = nullptr;
        user_key_ptr key = f->load(file, *c.pass ? c.pass : nullptr, &error);
        ASSERT_TRUE(key && key.get() != wrong_passphrase_key) << (error ? error : "");
        std::vector<uint8_t> pub = key->alg->public_blob(key->key);
        EXPECT_EQ(base64_encode(pub.data(), pub.size()), want);
        EXPECT_STREQ(key->alg->blob_name, c.key_type);
        if (*c.pass) {
            user_key_ptr wrong = f->load(file, "wrong one", &error);
            EXPECT_EQ(wrong.get(), wrong_passphrase_key);
            wrong.release();
        }
        EXPECT_EQ(read_file(file), text);
    }
}

// PBES2 parameters a reader must refuse in words of their own.
TEST_F(PemKeys, BadPkcs8ParametersAreRefused) {
    std::string file = dir.file("p8");
    auto gen = run_program({"ssh-keygen", "-q", "-t", "rsa", "-m", "PKCS8", "-N", "pkcs8-phrase", "-f", file});
    ASSERT_EQ(gen.status, 0) << gen.err;
    std::vector<secret_string> lines;
    ASSERT_TRUE(read_key_lines(file, lines));
    base64_body body;
    for (size_t i = 1; i + 1 < lines.size(); i++) ASSERT_TRUE(body.add_line(lines[i]));
    const secret_bytes der = body.bytes();
    // The iteration count: INTEGER 0x0800 in ssh-keygen's files.
    const uint8_t iter[] = {0x02, 0x02, 0x08, 0x00};
    auto at = std::search(der.begin(), der.end(), std::begin(iter), std::end(iter));
    ASSERT_NE(at, der.end());
    auto pem = [](const secret_bytes& d) {
        std::string b = base64_encode(d.data(), d.size()), out = "-----BEGIN ENCRYPTED PRIVATE KEY-----\n";
        for (size_t i = 0; i < b.size(); i += 64) out += b.substr(i, 64) + "\n";
        return out + "-----END ENCRYPTED PRIVATE KEY-----\n";
    };
    secret_bytes zero = der, cut = der;
    zero[size_t(at - der.begin()) + 2] = 0;
    cut.resize(cut.size() - 20);
    struct {
        const char* name;
        std::string text;
        const char* error;
    } cases[] = {
        {"iterations 0", pem(zero), "PBKDF2 iteration count of PKCS#8 key is 0 or too large"},
        {"cut short", pem(cut), "ASN.1 decoding failure"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = dir.file("bad");
        write_file(bad, c.text);
        const char* error = nullptr;
        user_key_ptr key = key_format_pem.load(bad, "pkcs8-phrase", &error);
        if (key.get() == wrong_passphrase_key) key.release();
        EXPECT_FALSE(key);
        EXPECT_STREQ(error, c.error);
        EXPECT_EQ(read_file(bad), c.text);
    }
}

}  // namespace

namespace {

// ssh-keygen writes no Ed25519 PKCS #8 keys: python3-cryptography does,
// plain and under its own PBES2 choice.
TEST(PemOracle, Ed25519Pkcs8FromPythonCryptography) {
    kvtest::scratch_dir dir;
    const std::string script =
        "import sys\n"
        "from cryptography.hazmat.primitives.asymmetric import ed25519\n"
        "from cryptography.hazmat.primitives import serialization as s\n"
        "k = ed25519.Ed25519PrivateKey.generate()\n"
        "d = sys.argv[1]\n"
        "open(d + '/plain', 'wb').write(k.private_bytes(s.Encoding.PEM, s.PrivateFormat.PKCS8, s.NoEncryption()))\n"
        "open(d + '/enc', 'wb').write(k.private_bytes(s.Encoding.PEM, s.PrivateFormat.PKCS8,\n"
        "    s.BestAvailableEncryption(b'oracle phrase')))\n"
        "open(d + '/pub', 'wb').write(k.public_key().public_bytes(s.Encoding.OpenSSH, s.PublicFormat.OpenSSH))\n";
    write_file(dir.file("make.py"), script);
    auto r = run_program({"/usr/bin/python3", dir.file("make.py"), dir.path});
    if (r.status != 0) GTEST_SKIP() << "python3-cryptography missing: " << r.err;
    std::string want = blob_of_line(read_file(dir.file("pub")));
    for (const char* name : {"plain", "enc"}) {
        SCOPED_TRACE(name);
        const char* error = nullptr;
        bool enc = std::string(name) == "enc";
        user_key_ptr key = key_format_pem.load(dir.file(name), enc ? "oracle phrase" : nullptr, &error);
        ASSERT_TRUE(key && key.get() != wrong_passphrase_key) << (error ? error : "");
        std::vector<uint8_t> pub = key->alg->public_blob(key->key);
        EXPECT_EQ(base64_encode(pub.data(), pub.size()), want);
    }
    user_key_ptr wrong = key_format_pem.load(dir.file("enc"), "not it", nullptr);
    EXPECT_EQ(wrong.get(), wrong_passphrase_key);
    wrong.release();
}

}  // namespace

namespace {

// What we write as PKCS #8, plain and encrypted, every key type: read back by
// ssh-keygen -y (it reads no Ed25519 PKCS #8), by python3-cryptography and
// by our own reader, to the same public key.
TEST_F(PemKeys, Pkcs8WeWriteIsReadBySshKeygenAndPythonCryptography) {
    ::entropy_pool pool{};
    pool_init(&pool, nullptr);
    pool_ref(&pool);
    const std::pair<const char*, const char*> types[] = {{"rsa", "2048"},  {"dsa", "1024"}, {"ecdsa", "256"},
                                                         {"ecdsa", "384"}, {"ecdsa", "521"}, {"ed25519", "256"}};
    std::string py_cases;
    std::vector<std::pair<std::string, std::string>> written;  // file, its public line's blob
    for (auto [type, bits] : types) {
        std::string src = dir.file(std::string("src-") + type + bits);
        ASSERT_EQ(run_program({"ssh-keygen", "-q", "-t", type, "-b", bits, "-N", "", "-f", src}).status, 0);
        std::string want = blob_of_line(read_file(src + ".pub"));
        user_key_ptr key = key_format_openssh_v1.load(src, nullptr, nullptr);
        ASSERT_TRUE(key);
        for (const char* pass : {static_cast<const char*>(nullptr), "pkcs8-phrase"}) {
            SCOPED_TRACE(std::string(type) + bits + (pass ? " encrypted" : ""));
            std::string out = src + (pass ? ".enc.pem" : ".pem");
            key_save_options o;
            o.pkcs8 = true;
            ASSERT_EQ(key_format_pem.save(out, key.get(), pass, &pool, o), 1);
            std::string text = read_file(out);
            EXPECT_TRUE(text.starts_with(pass ? "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
                                              : "-----BEGIN PRIVATE KEY-----\n"))
                << text;
            EXPECT_EQ(key_file_type(out), key_type_openssh);
            if (std::string(type) != "ed25519") {
                auto y = run_program({"ssh-keygen", "-y", "-P", pass ? pass : "", "-f", out});
                ASSERT_EQ(y.status, 0) << y.err;
                EXPECT_EQ(blob_of_line(y.out), want);
            }
            const char* error = nullptr;
            user_key_ptr back = key_format_pem.load(out, pass, &error);
            ASSERT_TRUE(back && back.get() != wrong_passphrase_key) << (error ? error : "");
            EXPECT_EQ(back->alg->private_blob(back->key), key->alg->private_blob(key->key));
            if (pass) {
                user_key_ptr wrong = key_format_pem.load(out, "not it", nullptr);
                EXPECT_EQ(wrong.get(), wrong_passphrase_key);
                wrong.release();
            }
            py_cases += out + " " + (pass ? pass : "-") + "\n";
            written.emplace_back(out, want);
        }
    }
    pool_unref(&pool);
    write_file(dir.file("cases"), py_cases);
    write_file(dir.file("read.py"),
               "import sys\n"
               "from cryptography.hazmat.primitives import serialization as s\n"
               "for line in open(sys.argv[1]):\n"
               "    f, p = line.split()\n"
               "    k = s.load_pem_private_key(open(f, 'rb').read(), None if p == '-' else p.encode())\n"
               "    print(k.public_key().public_bytes(s.Encoding.OpenSSH, s.PublicFormat.OpenSSH).decode())\n");
    auto r = run_program({"/usr/bin/python3", dir.file("read.py"), dir.file("cases")});
    if (r.status != 0 && r.err.find("No module named") != std::string::npos)
        GTEST_SKIP() << "python3-cryptography missing: " << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    for (auto& [file, want] : written) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << file;
        EXPECT_EQ(blob_of_line(line), want) << file;
    }
}

}  // namespace
