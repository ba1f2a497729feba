// kvkey against the real peers: ssh-keygen makes and reads the OpenSSH
// forms, npm ssh2 and sshpk read our SSH-2 key files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "keys/key_fixtures.h"
#include "keys/keyfile.h"

using kvtest::read_file;
using kvtest::run_program;
using kvtest::write_file;

namespace {

// "type base64" of a one-line public key (the comment dropped).
std::string type_and_blob(const std::string& line) {
    std::istringstream in(line);
    std::string type, blob;
    in >> type >> blob;
    return type + " " + blob;
}

class InteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        kvkey = kvtest::kvkey_path();
        struct stat st;
        if (stat(kvkey.c_str(), &st) != 0) GTEST_SKIP() << "kvkey not built";
        if (!kvtest::have_program("ssh-keygen")) GTEST_SKIP() << "ssh-keygen (openssh-client) missing";
    }
    kvtest::run_result kv(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), kvkey);
        return run_program(args, input);
    }
    std::string public_of(const std::string& file, const std::string& pass) {
        auto r = run_program({"ssh-keygen", "-y", "-P", pass, "-f", file});
        EXPECT_EQ(r.status, 0) << r.err;
        return type_and_blob(r.out);
    }
    std::string kvkey;
    kvtest::scratch_dir dir;
};

TEST_F(InteropTest, SshKeygenKeysConvertBothWays) {
    struct {
        const char* type;
        const char* bits;
        const char* pass;
    } cases[] = {
        {"rsa", "2048", ""}, {"rsa", "2048", "pw one"}, {"rsa", "3072", ""},
        {"dsa", "1024", ""}, {"dsa", "1024", "pw two"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.bits + (*c.pass ? " encrypted" : ""));
        std::string pem = dir.file(std::string("id_") + c.type + c.bits + (*c.pass ? "e" : ""));
        auto gen = run_program({"ssh-keygen", "-q", "-m", "PEM", "-t", c.type, "-b", c.bits, "-N", c.pass,
                                "-C", "", "-f", pem});
        ASSERT_EQ(gen.status, 0) << gen.err;
        std::string want = public_of(pem, c.pass);
        std::string in = *c.pass ? std::string(c.pass) + "\n" : "";

        auto line = kv({"-L", pem}, in);
        ASSERT_EQ(line.status, 0) << line.err;
        EXPECT_EQ(type_and_blob(line.out.substr(line.out.rfind('\n', line.out.size() - 2) + 1)), want);

        // Fingerprints as ssh-keygen -l prints them, SHA256 and MD5; only the
        // comment differs (the PEM file has none of its own).
        for (const char* hash : {"sha256", "md5"}) {
            auto fp = kv({"-l", "-E", hash, pem}, in);
            auto ref = run_program({"ssh-keygen", "-l", "-E", hash, "-f", pem + ".pub"});
            ASSERT_EQ(ref.status, 0) << ref.err;
            std::string line = fp.out.substr(fp.out.rfind('\n', fp.out.size() - 2) + 1);
            auto first_two = [](const std::string& l) { return l.substr(0, l.find(' ', l.find(' ') + 1)); };
            EXPECT_EQ(first_two(line), first_two(ref.out)) << fp.out << " vs " << ref.out;
            EXPECT_EQ(line.substr(line.rfind(' ')), ref.out.substr(ref.out.rfind(' ')));
        }

        std::string ppk = pem + ".ppk", back = pem + ".back";
        ASSERT_EQ(kv({pem, "-o", ppk}, in + in + in).status, 0);
        auto exp = kv({ppk, "-O", "private-openssh", "-o", back}, in);
        ASSERT_EQ(exp.status, 0) << exp.err;
        EXPECT_EQ(public_of(back, c.pass), want);
        struct stat st;
        ASSERT_EQ(stat(back.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(InteropTest, GeneratedKeysSignAndSshKeygenReadsThem) {
    for (const char* type : {"rsa", "dsa"}) {
        SCOPED_TRACE(type);
        std::string ppk = dir.file(std::string(type) + ".ppk");
        ASSERT_EQ(kv({"-q", "-t", type, "-o", ppk}, "\n\n").status, 0);
        auto pub = kv({"-L", ppk});
        ASSERT_EQ(pub.status, 0) << pub.err;
        write_file(ppk + ".pub", pub.out);
        // The RFC 4716 block (with a comment that needs escaping) is read back
        // by ssh-keygen as the same key.
        auto block = kv({"-p", "-C", "a \"quoted\" \\ comment", ppk});
        ASSERT_EQ(block.status, 0) << block.err;
        write_file(ppk + ".rfc", block.out);
        auto imported = run_program({"ssh-keygen", "-i", "-f", ppk + ".rfc"});
        EXPECT_EQ(imported.status, 0) << imported.err;
        EXPECT_EQ(type_and_blob(imported.out), type_and_blob(pub.out));
        auto ref = run_program({"ssh-keygen", "-l", "-f", ppk + ".pub"});
        EXPECT_EQ(ref.status, 0) << ref.err;
        EXPECT_NE(ref.out.find(std::string("(") + (type[0] == 'r' ? "RSA" : "DSA") + ")"), std::string::npos);
        if (type[0] == 'r') {
            EXPECT_EQ(ref.out.substr(0, 5), "2048 ") << ref.out;  // the default size
        }

        const char* err = nullptr;
        kv::user_key_ptr k = kv::ppk_load(ppk, nullptr, &err);
        ASSERT_TRUE(k && k.get() != kv::wrong_passphrase_key) << err;
        // The public key as ssh-keygen gave it back verifies our signature.
        std::string b64 = type_and_blob(pub.out);
        std::vector<uint8_t> blob = k->alg->public_blob(k->key);
        EXPECT_EQ(b64, std::string(k->alg->blob_name) + " " + kv::base64_encode(blob.data(), blob.size()));
        void* verifier = k->alg->new_key(blob.data(), blob.size());
        ASSERT_NE(verifier, nullptr);
        const uint8_t data[] = "data to sign";
        std::vector<uint8_t> sig = k->alg->sign(k->key, data, sizeof data);
        EXPECT_TRUE(k->alg->verify_signature(verifier, sig.data(), sig.size(), data, sizeof data));
        EXPECT_FALSE(k->alg->verify_signature(verifier, sig.data(), sig.size(), data, sizeof data - 1));
        k->alg->free_key(verifier);
    }
}

TEST_F(InteropTest, NodeReadersAgreeOnOurKeyFiles) {
    const std::string peers = std::string(KV_SOURCE_DIR) + "/tests/peers";
    if (!std::filesystem::exists(peers + "/node_modules/ssh2") || !std::filesystem::exists(peers + "/node_modules/sshpk"))
        GTEST_SKIP() << "npm packages missing: cd tests/peers && npm install";
    if (!kvtest::have_program("node")) GTEST_SKIP() << "node missing";
    std::string vec = kvtest::vector_dir();
    if (vec.empty()) GTEST_SKIP() << "python3-cryptography-vectors not installed";
    for (const char* src : {"testrsa.pem", "dsa.1024.pem"}) {
        for (const char* pass : {"", "node pass"}) {
            SCOPED_TRACE(std::string(src) + (*pass ? " encrypted" : ""));
            std::string ppk = dir.file(std::string(src) + (*pass ? ".e" : "") + ".ppk");
            std::string in = std::string(pass) + "\n" + pass + "\n";
            ASSERT_EQ(kv({vec + "/" + src, "-o", ppk, "-P"}, in).status, 0);
            std::string want = type_and_blob(kv({"-L", ppk}).out);
            auto r = run_program({"node", peers + "/ppk_readers.js", ppk, pass});
            ASSERT_EQ(r.status, 0) << r.err;
            std::istringstream lines(r.out);
            std::string l;
            std::getline(lines, l);
            EXPECT_EQ(l, "ssh2 " + want);
            std::getline(lines, l);
            // sshpk names key types its own way ("rsa", "dsa").
            EXPECT_EQ(l.substr(l.rfind(' ')), want.substr(want.find(' '))) << l;
            EXPECT_EQ(l.substr(0, 6), "sshpk ");

            // ssh2 checks the MAC: one changed digit and it refuses the file.
            std::string text = read_file(ppk);
            size_t at = text.find("Private-MAC: ") + 13;
            text[at] = text[at] == 'a' ? 'b' : 'a';
            write_file(ppk + ".bad", text);
            auto bad = run_program({"node", peers + "/ppk_readers.js", ppk + ".bad", pass});
            EXPECT_EQ(bad.out.substr(0, 11), "ssh2 error ") << bad.out;
        }
    }
}

}  // namespace

namespace {

// Every type kvkey makes, in every private form it writes that ssh-keygen
// reads: the same public key and the same fingerprint, files 0600.
TEST_F(InteropTest, NewKeyTypesRoundTripThroughSshKeygen) {
    struct {
        std::vector<std::string> gen;
        const char* label;
    } cases[] = {
        {{"-t", "ed25519"}, "ED25519"},
        {{"-t", "ecdsa"}, "ECDSA"},
        {{"-t", "ecdsa", "-b", "384"}, "ECDSA"},
        {{"-t", "ecdsa", "-b", "521"}, "ECDSA"},
    };
    int n = 0;
    for (auto& c : cases) {
        std::string base = dir.file("k" + std::to_string(n++));
        SCOPED_TRACE(c.gen.back());
        // The SSH-2 key file first, then the other forms from it.
        std::vector<std::string> args = c.gen;
        args.insert(args.end(), {"-q", "-C", "made by kvkey", "-o", base + ".ppk"});
        auto gen = kv(args, "\n\n");
        ASSERT_EQ(gen.status, 0) << gen.err;
        auto line = kv({"-y", base + ".ppk"});
        ASSERT_EQ(line.status, 0) << line.err;
        write_file(base + ".pub", line.out);
        auto ours = kv({"-l", base + ".ppk"});
        auto ref = run_program({"ssh-keygen", "-l", "-f", base + ".pub"});
        ASSERT_EQ(ref.status, 0) << ref.err;
        EXPECT_EQ(ours.out, ref.out);
        EXPECT_NE(ours.out.find(std::string("(") + c.label + ")\n"), std::string::npos) << ours.out;
        auto md5 = kv({"-l", "-E", "md5", base + ".ppk"});
        auto ref_md5 = run_program({"ssh-keygen", "-l", "-E", "md5", "-f", base + ".pub"});
        EXPECT_EQ(md5.out, ref_md5.out);

        for (const char* form : {"private-openssh-new", "private-openssh"}) {
            SCOPED_TRACE(form);
            std::string out = base + "." + form;
            for (const char* pass : {"", "new phrase"}) {
                std::string p = std::string(pass) + "\n";
                auto exp = kv({base + ".ppk", "-O", form, "-P", "-o", out}, p + p);
                // The PEM form holds RSA, DSA and EC keys, not Ed25519.
                if (std::string(form) == "private-openssh" && std::string(c.label) == "ED25519") {
                    EXPECT_NE(exp.status, 0);
                    continue;
                }
                ASSERT_EQ(exp.status, 0) << exp.err;
                struct stat st;
                ASSERT_EQ(stat(out.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0600u);
                auto y = run_program({"ssh-keygen", "-y", "-P", pass, "-f", out});
                ASSERT_EQ(y.status, 0) << y.err;
                EXPECT_EQ(type_and_blob(y.out), type_and_blob(line.out));
                // And back into an SSH-2 key file.
                auto back = kv({out, "-o", out + ".ppk"}, p);
                ASSERT_EQ(back.status, 0) << back.err;
                EXPECT_EQ(type_and_blob(kv({"-y", out + ".ppk"}).out), type_and_blob(line.out));
            }
        }
    }
}

}  // namespace
