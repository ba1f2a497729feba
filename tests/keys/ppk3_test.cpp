// The SSH-2 key file at version 3: every key type round trips, plain and
// under each Argon2 form; the MAC is HMAC-SHA-256 with an empty key when
// unencrypted; hostile parameters and damaged files are refused with their
// own words before any work, and the file is left as it was.
#include <gtest/gtest.h>

#include <map>

#include "crypto/mac.h"
#include "crypto/random_pool.h"
#include "keys/key_fixtures.h"
#include "keys/key_format.h"

using kvtest::read_file;
using kvtest::run_program;
using kvtest::write_file;

namespace {

using namespace kv;

// Small Argon2 parameters keep the tests quick; the format is the same.
const ppk3_kdf_params quick{argon2_type::id, 64, 2, 1};

class Ppk3 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!kvtest::have_program("ssh-keygen")) return;
        keydir = new kvtest::scratch_dir;
        const std::pair<const char*, const char*> types[] = {{"rsa", "2048"},  {"dsa", "1024"},
                                                             {"ecdsa", "256"}, {"ecdsa", "384"},
                                                             {"ecdsa", "521"}, {"ed25519", "256"}};
        for (auto [type, bits] : types) {
            std::string name = std::string(type) + bits;
            std::string file = keydir->file(name);
            auto r = run_program({"ssh-keygen", "-q", "-t", type, "-b", bits, "-N", "", "-C", name + " key",
                                  "-f", file});
            if (r.status == 0) files[name] = file;
        }
    }
    static void TearDownTestSuite() {
        delete keydir;
        keydir = nullptr;
        files.clear();
    }
    void SetUp() override {
        if (files.size() != 6) GTEST_SKIP() << "ssh-keygen (openssh-client) missing";
        pool_init(&pool, nullptr);
        pool_ref(&pool);
    }
    void TearDown() override {
        if (files.size() == 6) pool_unref(&pool);
    }
    user_key_ptr key(const std::string& name) { return key_format_openssh_v1.load(files[name], nullptr, nullptr); }
    // A saved version 3 file's text.
    std::string saved(const user_key* k, const char* pass, const ppk3_kdf_params& kdf = quick) {
        EXPECT_EQ(ppk3_save_userkey(dir.file("k.ppk"), k, pass, kdf, &pool), 1);
        return read_file(dir.file("k.ppk"));
    }

    static kvtest::scratch_dir* keydir;
    static std::map<std::string, std::string> files;
    kvtest::scratch_dir dir;
    ::entropy_pool pool{};
};
kvtest::scratch_dir* Ppk3::keydir = nullptr;
std::map<std::string, std::string> Ppk3::files;

std::string field(const std::string& text, const std::string& name) {
    size_t at = text.find("\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 3;
    return text.substr(at, text.find('\n', at) - at);
}

std::string replace(std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

TEST_F(Ppk3, EveryKeyTypeRoundTripsPlainAndUnderEachArgon2) {
    const std::pair<const char*, argon2_type> kdfs[] = {
        {"Argon2id", argon2_type::id}, {"Argon2i", argon2_type::i}, {"Argon2d", argon2_type::d}};
    for (auto& [name, file] : files) {
        user_key_ptr k = key(name);
        ASSERT_TRUE(k) << name;
        for (int variant = 0; variant < 4; variant++) {
            const char* pass = variant ? "correct horse" : nullptr;
            ppk3_kdf_params kdf = quick;
            if (variant) kdf.type = kdfs[variant - 1].second;
            SCOPED_TRACE(name + (variant ? std::string(" ") + kdfs[variant - 1].first : " plain"));
            std::string text = saved(k.get(), pass, kdf);
            EXPECT_TRUE(text.starts_with(std::string("PuTTY-User-Key-File-3: ") + k->alg->blob_name + "\n"));
            EXPECT_EQ(field(text, "Encryption"), pass ? "aes256-cbc" : "none");
            EXPECT_EQ(field(text, "Key-Derivation"), variant ? kdfs[variant - 1].first : "");
            if (pass) {
                EXPECT_EQ(field(text, "Argon2-Memory"), "64");
                EXPECT_EQ(field(text, "Argon2-Passes"), "2");
                EXPECT_EQ(field(text, "Argon2-Parallelism"), "1");
                EXPECT_EQ(field(text, "Argon2-Salt").size(), 32u);
            }
            EXPECT_EQ(field(text, "Private-MAC").size(), 64u);
            EXPECT_EQ(key_file_type(dir.file("k.ppk")), key_type_ssh2);

            key_file_info info;
            ASSERT_EQ(key_format_ppk.info(dir.file("k.ppk"), info), nullptr);
            EXPECT_EQ(info.encrypted, pass != nullptr);
            EXPECT_EQ(info.comment, k->comment);
            EXPECT_EQ(info.public_blob, k->alg->public_blob(k->key));

            const char* err = nullptr;
            user_key_ptr back = key_format_ppk.load(dir.file("k.ppk"), pass, &err);
            ASSERT_TRUE(back && back.get() != wrong_passphrase_key) << err;
            EXPECT_EQ(back->comment, k->comment);
            EXPECT_EQ(back->alg->private_blob(back->key), k->alg->private_blob(k->key));
        }
    }
}

TEST_F(Ppk3, TheFormatTableWritesVersion3OnRequestAndVersion2ByDefault) {
    user_key_ptr k = key("ed25519256");
    key_save_options v3;
    v3.ppk_version = 3;
    v3.ppk3 = quick;
    ASSERT_EQ(key_format_ppk.save(dir.file("3.ppk"), k.get(), "pw", &pool, v3), 1);
    ASSERT_EQ(key_format_ppk.save(dir.file("2.ppk"), k.get(), "pw", &pool, {}), 1);
    EXPECT_TRUE(read_file(dir.file("3.ppk")).starts_with("PuTTY-User-Key-File-3: ssh-ed25519\n"));
    EXPECT_TRUE(read_file(dir.file("2.ppk")).starts_with("PuTTY-User-Key-File-2: ssh-ed25519\n"));
    // Two saves of one key get different salts.
    ASSERT_EQ(key_format_ppk.save(dir.file("3b.ppk"), k.get(), "pw", &pool, v3), 1);
    EXPECT_NE(field(read_file(dir.file("3.ppk")), "Argon2-Salt"), field(read_file(dir.file("3b.ppk")), "Argon2-Salt"));
}

// Unencrypted, the MAC key is empty: HMAC-SHA-256 under no key of the five
// fields, as version 2 covers them.
TEST_F(Ppk3, UnencryptedMacIsHmacSha256UnderAnEmptyKey) {
    user_key_ptr k = key("ecdsa256");
    std::string text = saved(k.get(), nullptr);
    std::vector<uint8_t> pub = k->alg->public_blob(k->key);
    secret_bytes priv = k->alg->private_blob(k->key);
    std::string data;
    auto put = [&](const void* p, size_t n) {
        for (int s = 24; s >= 0; s -= 8) data.push_back(char(n >> s));
        data.append(static_cast<const char*>(p), n);
    };
    put("ecdsa-sha2-nistp256", 19);
    put("none", 4);
    put(k->comment.data(), k->comment.size());
    put(pub.data(), pub.size());
    put(priv.data(), priv.size());
    uint8_t mac[32];
    hmac_sha256_digest("", 0, data.data(), data.size(), mac);
    std::string hex;
    for (uint8_t b : mac) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    EXPECT_EQ(field(text, "Private-MAC"), hex);
}

TEST_F(Ppk3, WriterRefusesWhatTheReaderWouldRefuse) {
    user_key_ptr k = key("ed25519256");
    for (ppk3_kdf_params bad : {ppk3_kdf_params{argon2_type::id, 1u << 30, 1, 1},
                                ppk3_kdf_params{argon2_type::id, 64, 0, 1},
                                ppk3_kdf_params{argon2_type::id, 64, 1, 0},
                                ppk3_kdf_params{argon2_type(7), 64, 1, 1}}) {
        EXPECT_EQ(ppk3_save_userkey(dir.file("no.ppk"), k.get(), "pw", bad, &pool), 0);
    }
    EXPECT_EQ(key_file_type(dir.file("no.ppk")), key_type_unopenable);
}

// Each damaged or hostile file: its error, a wrong passphrase told apart,
// and the file untouched.
TEST_F(Ppk3, BadFilesAreRefusedWithTheirOwnWordsAndLeftAlone) {
    user_key_ptr k = key("rsa2048");
    const std::string enc = saved(k.get(), "right");
    const std::string plain = saved(k.get(), nullptr);
    std::string mac = field(enc, "Private-MAC");
    std::string flipped_mac = mac;
    flipped_mac[10] = flipped_mac[10] == '0' ? '1' : '0';
    std::string pmac = field(plain, "Private-MAC");
    std::string flipped_pmac = pmac;
    flipped_pmac[0] = flipped_pmac[0] == '0' ? '1' : '0';
    const char* argon2_err = "Argon2 parameters of key file are zero or beyond what kvpsftp accepts";
    struct row {
        const char* label;
        std::string text;
        const char* pass;
        const char* error;
        bool wrong_passphrase;
    } rows[] = {
        {"wrong passphrase", enc, "wrong", "wrong passphrase", true},
        {"no passphrase", enc, nullptr, "file format error", false},
        {"MAC changed (encrypted)", replace(enc, mac, flipped_mac), "right", "wrong passphrase", true},
        {"MAC changed (plain)", replace(plain, pmac, flipped_pmac), nullptr, "MAC failed", false},
        {"MAC in upper case", replace(plain, pmac, [&] { std::string u = pmac; for (auto& c : u) c = char(toupper(c)); return u; }()),
         nullptr, "MAC failed", false},
        {"MAC of version 2 length", replace(plain, pmac, pmac.substr(0, 40)), nullptr, "MAC failed", false},
        {"comment changed", replace(plain, "Comment: rsa2048 key", "Comment: rsa2048 kez"), nullptr, "MAC failed", false},
        {"unknown KDF", replace(enc, "Key-Derivation: Argon2id", "Key-Derivation: scrypt"), "right",
         "key file uses an unknown key derivation", false},
        {"KDF name in lower case", replace(enc, "Key-Derivation: Argon2id", "Key-Derivation: argon2id"), "right",
         "key file uses an unknown key derivation", false},
        {"absurd memory", replace(enc, "Argon2-Memory: 64", "Argon2-Memory: 4294967295"), "right", argon2_err, false},
        {"memory just past the limit", replace(enc, "Argon2-Memory: 64", "Argon2-Memory: 262145"), "right", argon2_err, false},
        {"absurd passes", replace(enc, "Argon2-Passes: 2", "Argon2-Passes: 4000000000"), "right", argon2_err, false},
        {"memory times passes too much", replace(replace(enc, "Argon2-Memory: 64", "Argon2-Memory: 262144"),
                                                  "Argon2-Passes: 2", "Argon2-Passes: 33"), "right", argon2_err, false},
        {"zero passes", replace(enc, "Argon2-Passes: 2", "Argon2-Passes: 0"), "right", argon2_err, false},
        {"zero parallelism", replace(enc, "Argon2-Parallelism: 1", "Argon2-Parallelism: 0"), "right", argon2_err, false},
        {"memory under 8 per lane", replace(enc, "Argon2-Parallelism: 1", "Argon2-Parallelism: 9"), "right", argon2_err, false},
        {"memory overflowing 32 bits", replace(enc, "Argon2-Memory: 64", "Argon2-Memory: 4294967360"), "right",
         "file format error", false},
        {"memory not a number", replace(enc, "Argon2-Memory: 64", "Argon2-Memory: 64k"), "right", "file format error", false},
        {"negative passes", replace(enc, "Argon2-Passes: 2", "Argon2-Passes: -2"), "right", "file format error", false},
        {"salt odd hex", replace(enc, "Argon2-Salt: ", "Argon2-Salt: 0"), "right", "file format error", false},
        {"salt not hex", replace(enc, "Argon2-Salt: ", "Argon2-Salt: zz"), "right", "file format error", false},
        {"salt line missing", replace(enc, "Argon2-Salt: ", "Argon2-Sal: "), "right", "file format error", false},
        {"KDF lines in a plain file", replace(plain, "Private-Lines", enc.substr(enc.find("Key-Derivation"),
                                             enc.find("Private-Lines") - enc.find("Key-Derivation")) + "Private-Lines"),
         nullptr, "file format error", false},
        {"truncated in the private lines", enc.substr(0, enc.find("Private-Lines") + 40), "right", "file format error", false},
        {"truncated before the MAC", enc.substr(0, enc.find("Private-MAC")), "right", "file format error", false},
        {"MAC line without its end", enc.substr(0, enc.size() - 1), "right", "file format error", false},
        {"version 4", replace(enc, "File-3", "File-4"), "right", "not a PuTTY SSH-2 private key", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        write_file(dir.file("bad.ppk"), r.text);
        const char* err = nullptr;
        user_key_ptr got = ppk_load(dir.file("bad.ppk"), r.pass, &err);
        if (r.wrong_passphrase) {
            EXPECT_EQ(got.get(), wrong_passphrase_key);
        } else {
            EXPECT_EQ(got, nullptr);
        }
        if (got.get() == wrong_passphrase_key) got.release();
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(err, r.error);
        EXPECT_EQ(read_file(dir.file("bad.ppk")), r.text);
    }
}

}  // namespace
