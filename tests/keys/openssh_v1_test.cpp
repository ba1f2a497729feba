// "openssh-key-v1" files against ssh-keygen: what it writes we read, what we
// write it reads, and every kind of bad file is refused with its own words
// and left as it was.
#include <gtest/gtest.h>

#include <sstream>

#include "common/wire.h"
#include "crypto/random_pool.h"
#include "keys/key_fixtures.h"
#include "keys/key_format.h"

using kvtest::blob_of_line;
using kvtest::read_file;
using kvtest::run_program;
using kvtest::write_file;

namespace {

using namespace kv;

std::string b64(const std::vector<uint8_t>& v) { return base64_encode(v.data(), v.size()); }

class OpensshV1 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kvtest::have_program("ssh-keygen")) GTEST_SKIP() << "ssh-keygen (openssh-client) missing";
    }
    // ssh-keygen's key; false when it refused the options.
    bool keygen(const std::string& file, std::vector<std::string> opts) {
        std::vector<std::string> argv{"ssh-keygen", "-q", "-f", file};
        argv.insert(argv.end(), opts.begin(), opts.end());
        auto r = run_program(argv);
        return r.status == 0;
    }
    kvtest::scratch_dir dir;
};

TEST_F(OpensshV1, ReadsWhatSshKeygenWrites) {
    struct {
        const char* type;
        const char* bits;
        const char* cipher;  // nullptr: unencrypted
        const char* rounds;
    } cases[] = {
        {"rsa", "2048", nullptr, nullptr},          {"rsa", "2048", "aes256-ctr", "16"},
        {"rsa", "3072", "aes128-ctr", "1"},         {"rsa", "2048", "aes256-cbc", "2"},
        {"rsa", "2048", "aes192-ctr", "3"},         {"rsa", "2048", "aes128-cbc", "1"},
        {"rsa", "2048", "3des-cbc", "1"},           {"dsa", "1024", nullptr, nullptr},
        {"dsa", "1024", "aes256-ctr", "5"},
        {"rsa", "2048", "aes256-gcm@openssh.com", "2"},
        {"rsa", "2048", "aes128-gcm@openssh.com", "1"},
        {"rsa", "2048", "chacha20-poly1305@openssh.com", "2"},
        {"ed25519", "256", nullptr, nullptr},
        {"ed25519", "256", "aes256-ctr", "16"},
        {"ed25519", "256", "chacha20-poly1305@openssh.com", "1"},
        {"ecdsa", "256", nullptr, nullptr},
        {"ecdsa", "384", "aes256-gcm@openssh.com", "1"},
        {"ecdsa", "521", "aes256-cbc", "1"},
    };
    for (auto& c : cases) {
        std::string label = std::string(c.type) + "-" + c.bits + "-" + (c.cipher ? c.cipher : "none");
        SCOPED_TRACE(label);
        std::string file = dir.file(label);
        std::vector<std::string> opts{"-t", c.type, "-b", c.bits, "-C", "comment of " + label};
        const char* pass = c.cipher ? "pass phrase" : "";
        opts.insert(opts.end(), {"-N", pass});
        if (c.cipher) opts.insert(opts.end(), {"-Z", c.cipher, "-a", c.rounds});
        ASSERT_TRUE(keygen(file, opts));
        std::string before = read_file(file);
        ASSERT_EQ(key_file_type(file), key_type_openssh_v1);
        const key_format* f = key_format_of_type(key_type_openssh_v1);

        key_file_info info;
        ASSERT_EQ(f->info(file, info), nullptr);
        EXPECT_EQ(info.encrypted, c.cipher != nullptr);
        EXPECT_EQ(b64(info.public_blob), blob_of_line(read_file(file + ".pub")));
        EXPECT_EQ(info.comment, c.cipher ? file : "comment of " + label);

        const char* error = nullptr;
        user_key_ptr key = f->load(file, c.cipher ? pass : nullptr, &error);
        ASSERT_TRUE(key && key.get() != wrong_passphrase_key) << (error ? error : "");
        EXPECT_EQ(key->comment, "comment of " + label);
        EXPECT_EQ(b64(key->alg->public_blob(key->key)), blob_of_line(read_file(file + ".pub")));
        // The loaded key signs what the public half verifies.
        const uint8_t msg[] = "data to sign";
        std::vector<uint8_t> sig = key->alg->sign(key->key, msg, sizeof msg);
        EXPECT_TRUE(key->alg->verify_signature(key->key, sig.data(), sig.size(), msg, sizeof msg));
        if (c.cipher) {
            user_key_ptr wrong = f->load(file, "not it", &error);
            EXPECT_EQ(wrong.get(), wrong_passphrase_key);
            wrong.release();
            EXPECT_STREQ(error, "wrong passphrase");
        }
        EXPECT_EQ(read_file(file), before);
    }
}

TEST_F(OpensshV1, SshKeygenReadsWhatWeWrite) {
    ::entropy_pool pool{};
    pool_init(&pool, nullptr);
    pool_ref(&pool);
    for (const char* type : {"rsa", "dsa", "ed25519", "ecdsa"}) {
        std::string src = dir.file(std::string("src-") + type);
        ASSERT_TRUE(keygen(src, {"-t", type, "-N", "", "-C", "a \"quoted\" comment"}));
        for (const char* pass : {static_cast<const char*>(nullptr), "a phrase"}) {
            SCOPED_TRACE(std::string(type) + (pass ? " encrypted" : ""));
            const key_format* f = &key_format_openssh_v1;
            user_key_ptr key = f->load(src, nullptr, nullptr);
            ASSERT_TRUE(key);
            std::string out = dir.file(std::string("out-") + type + (pass ? "e" : ""));
            ASSERT_EQ(f->save(out, key.get(), pass, &pool, {}), 1);
            auto y = run_program({"ssh-keygen", "-y", "-P", pass ? pass : "", "-f", out});
            ASSERT_EQ(y.status, 0) << y.err;
            EXPECT_EQ(blob_of_line(y.out), blob_of_line(read_file(src + ".pub")));
            EXPECT_NE(y.out.find("a \"quoted\" comment"), std::string::npos) << y.out;
            // And back through our own reader.
            user_key_ptr again = f->load(out, pass, nullptr);
            ASSERT_TRUE(again && again.get() != wrong_passphrase_key);
            EXPECT_EQ(again->alg->public_blob(again->key), key->alg->public_blob(key->key));
        }
    }
    pool_unref(&pool);
}

// The cipher and bcrypt rounds of a file we write are the ones asked for,
// ssh-keygen reads each, and what a reader would refuse is never written.
TEST_F(OpensshV1, CipherAndRoundsAreChosen) {
    ::entropy_pool pool{};
    pool_init(&pool, nullptr);
    pool_ref(&pool);
    std::string src = dir.file("src");
    ASSERT_TRUE(keygen(src, {"-t", "ed25519", "-N", ""}));
    user_key_ptr key = key_format_openssh_v1.load(src, nullptr, nullptr);
    ASSERT_TRUE(key);
    struct {
        const char* cipher;
        uint32_t rounds;
    } cases[] = {{"aes256-ctr", 16}, {"aes128-ctr", 1},  {"aes192-ctr", 2},
                 {"aes256-cbc", 3},  {"aes128-cbc", 1},  {"3des-cbc", 1},
                 {"aes256-gcm@openssh.com", 2},          {"aes128-gcm@openssh.com", 1},
                 {"chacha20-poly1305@openssh.com", 4}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.cipher);
        key_save_options o;
        o.openssh_cipher = c.cipher;
        o.openssh_rounds = c.rounds;
        std::string out = dir.file(std::string("out-") + c.cipher);
        ASSERT_EQ(key_format_openssh_v1.save(out, key.get(), "phrase", &pool, o), 1);
        // The header as written: cipher, "bcrypt", salt and rounds.
        std::string text = read_file(out);
        std::string b64;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            if (!l.starts_with("-----")) b64 += l;
        std::vector<uint8_t> blob;
        ASSERT_TRUE(base64_decode(b64, blob));
        wire_reader r(blob.data() + 15, blob.size() - 15);
        std::string_view cipher, kdf;
        std::span<const uint8_t> opts, salt;
        uint32_t rounds = 0;
        ASSERT_TRUE(r.get_string(cipher) && r.get_string(kdf) && r.get_string(opts));
        wire_reader ro(opts.data(), opts.size());
        ASSERT_TRUE(ro.get_string(salt) && ro.get_u32(rounds));
        EXPECT_EQ(cipher, c.cipher);
        EXPECT_EQ(kdf, "bcrypt");
        EXPECT_EQ(rounds, c.rounds);
        auto y = run_program({"ssh-keygen", "-y", "-P", "phrase", "-f", out});
        ASSERT_EQ(y.status, 0) << y.err;
        EXPECT_EQ(blob_of_line(y.out), blob_of_line(read_file(src + ".pub")));
        user_key_ptr back = key_format_openssh_v1.load(out, "phrase", nullptr);
        ASSERT_TRUE(back && back.get() != wrong_passphrase_key);
    }
    key_save_options defaults;
    EXPECT_EQ(defaults.openssh_cipher, "aes256-ctr");
    EXPECT_EQ(defaults.openssh_rounds, 16u);
    struct {
        const char* label;
        const char* cipher;
        uint32_t rounds;
    } refused[] = {{"unknown cipher", "aes512-ctr", 16}, {"none under a passphrase", "none", 16},
                   {"zero rounds", "aes256-ctr", 0}, {"rounds past the reader's limit", "aes256-ctr", 16385}};
    for (auto& c : refused) {
        key_save_options o;
        o.openssh_cipher = c.cipher;
        o.openssh_rounds = c.rounds;
        EXPECT_EQ(key_format_openssh_v1.save(dir.file("refused"), key.get(), "phrase", &pool, o), 0) << c.label;
        EXPECT_EQ(key_file_type(dir.file("refused")), key_type_unopenable) << c.label;
    }
    pool_unref(&pool);
}

// A file put together from its parts, so each part can be spoiled.
struct v1_parts {
    std::string cipher = "none", kdf = "none";
    secret_bytes kdfopts;
    uint32_t nkeys = 1;
    std::vector<uint8_t> pub;
    secret_bytes priv;  // the private section as it is stored
    size_t cut = 0;     // bytes taken off the end of the blob

    std::string text() const {
        wire_writer w;
        w.put_bytes("openssh-key-v1", 15);
        w.put_string(cipher);
        w.put_string(kdf);
        w.put_string(std::span<const uint8_t>(kdfopts.data(), kdfopts.size()));
        w.put_u32(nkeys);
        w.put_string(std::span<const uint8_t>(pub));
        w.put_string(std::span<const uint8_t>(priv.data(), priv.size()));
        std::string b = base64_encode(w.data(), w.size() - cut);
        std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
        for (size_t i = 0; i < b.size(); i += 70) out += b.substr(i, 70) + "\n";
        return out + "-----END OPENSSH PRIVATE KEY-----\n";
    }
};

// An unencrypted RSA key's private section, built from a loaded key.
secret_bytes private_section(const user_key& key, uint32_t check1, uint32_t check2, bool good_padding = true) {
    wire_writer w;
    w.put_u32(check1);
    w.put_u32(check2);
    w.put_string(std::string_view(key.alg->blob_name));
    secret_bytes nums(key.alg->openssh_format_key(key.key, nullptr, 0));
    key.alg->openssh_format_key(key.key, nums.data(), nums.size());
    w.put_bytes(nums.data(), nums.size());
    w.put_string(key.comment);
    for (uint8_t i = 1; w.size() % 8; i++) w.put_u8(good_padding ? i : 0);
    if (!good_padding && w.size() % 8 == 0) {
        for (int i = 0; i < 8; i++) w.put_u8(0);
    }
    return w.buffer();
}

TEST_F(OpensshV1, BadFilesAreRefusedWithTheirCauseAndLeftAlone) {
    std::string src = dir.file("good");
    ASSERT_TRUE(keygen(src, {"-t", "rsa", "-b", "2048", "-N", "", "-C", "c"}));
    user_key_ptr key = key_format_openssh_v1.load(src, nullptr, nullptr);
    ASSERT_TRUE(key);
    std::string enc = dir.file("enc");
    ASSERT_TRUE(keygen(enc, {"-t", "rsa", "-b", "2048", "-N", "right", "-a", "1"}));

    v1_parts good;
    good.pub = key->alg->public_blob(key->key);
    good.priv = private_section(*key, 7, 7);
    auto with = [&](auto change) {
        v1_parts p = good;
        change(p);
        return p.text();
    };
    auto bcrypt_opts = [](uint32_t rounds) {
        wire_writer w;
        const uint8_t salt[16] = {1, 2, 3};
        w.put_string(salt, sizeof salt);
        w.put_u32(rounds);
        return w.buffer();
    };
    std::string pubfile = read_file(src + ".pub");
    std::string good_text = good.text();

    struct {
        const char* name;
        std::string text;
        const char* pass;
        const char* error;
    } cases[] = {
        {"truncated body", good_text.substr(0, good_text.size() / 2) + "\n", nullptr, "unexpected end of file"},
        {"cut blob", with([](v1_parts& p) { p.cut = 40; }), nullptr,
         "OpenSSH key is truncated or its lengths run past the end"},
        {"wrong check values", with([&](v1_parts& p) { p.priv = private_section(*key, 7, 8); }), nullptr,
         "check values of OpenSSH key do not match"},
        {"bad padding", with([&](v1_parts& p) { p.priv = private_section(*key, 7, 7, false); }), nullptr,
         "padding of OpenSSH key is wrong"},
        {"unknown kdf", with([&](v1_parts& p) { p.cipher = "aes256-ctr"; p.kdf = "scrypt"; p.kdfopts = bcrypt_opts(16); }),
         "x", "OpenSSH key uses an unknown key derivation"},
        {"kdf without cipher", with([&](v1_parts& p) { p.kdf = "bcrypt"; p.kdfopts = bcrypt_opts(16); }), nullptr,
         "OpenSSH key uses an unknown key derivation"},
        {"unknown cipher", with([](v1_parts& p) { p.cipher = "rot13"; }), "x",
         "OpenSSH key is encrypted with an unknown cipher"},
        {"rounds 0", with([&](v1_parts& p) { p.cipher = "aes256-ctr"; p.kdf = "bcrypt"; p.kdfopts = bcrypt_opts(0); }),
         "x", "bcrypt rounds of OpenSSH key are 0 or too many"},
        {"rounds huge", with([&](v1_parts& p) { p.cipher = "aes256-ctr"; p.kdf = "bcrypt"; p.kdfopts = bcrypt_opts(0xffffffff); }),
         "x", "bcrypt rounds of OpenSSH key are 0 or too many"},
        {"salt length past the end",
         with([&](v1_parts& p) {
             p.cipher = "aes256-ctr";
             p.kdf = "bcrypt";
             p.kdfopts = bcrypt_opts(16);
             p.kdfopts[3] = 200;
         }),
         "x", "OpenSSH key is truncated or its lengths run past the end"},
        {"two keys", with([](v1_parts& p) { p.nkeys = 2; }), nullptr, "OpenSSH key file does not hold exactly one key"},
        {"halves differ",
         with([&](v1_parts& p) {
             p.pub[p.pub.size() - 1] ^= 2;
         }),
         nullptr, "public and private halves of OpenSSH key differ"},
        {"encrypted part not whole blocks",
         with([&](v1_parts& p) {
             p.cipher = "aes256-ctr";
             p.kdf = "bcrypt";
             p.kdfopts = bcrypt_opts(1);
             p.priv.push_back(0);
         }),
         "x", "encrypted part of OpenSSH key is not a multiple of cipher block size"},
        {"bad magic", [&] { std::string t = good_text; t[36] = 'B'; return t; }(), nullptr, "not an openssh-key-v1 key"},
        {"public key in its place", pubfile, nullptr, "key file holds only a public key"},
        {"wrong passphrase", read_file(enc), "wrong", "wrong passphrase"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = dir.file("bad");
        write_file(file, c.text);
        int type = key_file_type(file);
        const key_format* f = key_format_of_type(type);
        ASSERT_NE(f, nullptr);
        const char* error = nullptr;
        user_key_ptr k = f->load(file, c.pass, &error);
        if (k.get() == wrong_passphrase_key) k.release();
        EXPECT_FALSE(k);
        EXPECT_STREQ(error, c.error);
        EXPECT_EQ(read_file(file), c.text);
    }
}

}  // namespace
