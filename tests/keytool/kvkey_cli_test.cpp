// kvkey's command line as a user meets it: messages, exit codes, prompts,
// the temporary file and its move.
#include <gtest/gtest.h>

#include "kv_build_info.h"
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "keys/key_fixtures.h"
#include "keys/keyfile.h"
#include "../support/sanitizers.h"

using kvtest::read_file;
using kvtest::run_program;
using kvtest::write_file;

namespace {

// Runs the built kvkey as a child process and checks what a user would see: exit status, standard
// output, standard error and the files left behind. For each test the fixture makes new keys in a
// scratch directory by running kvkey itself, so a broken conversion or generation shows up first
// in the set-up. A command line goes through kv, which splits it into words, and then run_in_dir,
// which starts it inside that directory; text for the prompts is piped to standard input.
const std::string usage =
    "Usage: kvkey ( keyfile | -t type [ -b bits ] )\n"
    "                [ -C comment ] [ -P ] [ -q ]\n"
    "                [ -o output-keyfile ] [ -O type | -l | -L | -p ]\n";
const std::string hint = "Use \"kvkey --help\" for more detail.\n";

class KvkeyCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        kvkey = kvtest::kvkey_path();
        struct stat st;
        if (stat(kvkey.c_str(), &st) != 0) GTEST_SKIP() << "kvkey not built";
        std::string vec = kvtest::vector_dir();
        if (vec.empty()) GTEST_SKIP() << "python3-cryptography-vectors not installed";
        // Fixtures: an SSH-2 key file, an encrypted one and an SSH-1 one.
        write_file(dir.file("id_rsa"), read_file(vec + "/testrsa.pem"));
        // The order counts: both conversions read id_rsa, written just above. Later tests depend
        // on k.ppk being unencrypted and on enc.ppk having the passphrase pw.
        ASSERT_EQ(kv("id_rsa -o k.ppk", "\n\n").status, 0);
        ASSERT_EQ(kv("id_rsa -o enc.ppk -P", "pw\npw\n").status, 0);
        ASSERT_EQ(kv("-q -t rsa1 -b 512 -o k1.key", "\n\n").status, 0);
    }
    // Splits on spaces without any quoting, so an argument cannot hold a space itself. `-t foo`
    // becomes kvkey, -t, foo; an empty string leaves the program name alone, which is the bare
    // command line tested below.
    kvtest::run_result kv(const std::string& args, const std::string& input = "") {
        std::vector<std::string> argv{kvkey};
        std::string cur;
        bool any = false;
        // The added space ends the last word, which would otherwise stay in cur. The flag keeps a
        // run of spaces from producing empty arguments.
        for (char c : args + " ") {
            if (c == ' ') {
                if (any) argv.push_back(cur);
                cur.clear();
                any = false;
            } else {
                cur += c;
                any = true;
            }
        }
        return run_in_dir(argv, input);
    }
    kvtest::run_result run_in_dir(std::vector<std::string> argv, const std::string& input) {
        // The word after the script is the shell's $0, so the directory lands there and "$@" is
        // exactly argv, whatever characters it has. exec replaces the shell, so the status seen is
        // the program's own; if cd fails, nothing is started.
        std::vector<std::string> full{"sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path};
        full.insert(full.end(), argv.begin(), argv.end());
        return run_program(full, input);
    }
    std::string kvkey;
    kvtest::scratch_dir dir;
};

TEST_F(KvkeyCliTest, MessagesAndExitCodes) {
    struct {
        const char* args;
        int status;
        std::string err;
    } cases[] = {
        {"-q", 1, usage + hint},
        {"-b", 1, "kvkey: option `-b' expects a parameter\n"},
        {"-t foo", 1, "kvkey: unknown key type `foo'\n"},
        {"-O bar k.ppk", 1, "kvkey: unknown output type `bar'\n"},
        {"-X k.ppk", 1, "kvkey: no such option `-X'\n"},
        {"--foo=1 k.ppk", 1, "kvkey: no such option `--foo'\n"},
        {"k.ppk k1.key", 1, "kvkey: cannot handle more than one input file\n"},
        {"-x -j k.ppk", 1, "kvkey: no such option `-x'\nkvkey: no such option `-j'\n"},
        {"k.ppk -l -E sha1", 1, "kvkey: unknown fingerprint hash `sha1'\n"},
        {"-t rsa k.ppk", 1, "kvkey: cannot both load and generate a key\n"},
        {"-t rsa -O public", 1, "kvkey: this would generate a new key but discard the private part\n"},
        {"-t dsa -l", 1, "kvkey: this would generate a new key but discard the private part\n"},
        {"missing.ppk", 1, "kvkey: unable to load file `missing.ppk': unable to open file\n"},
        {"k.ppk.txt", 1, "kvkey: unable to load file `k.ppk.txt': not a private key\n"},
        {"k.ppk", 1, "kvkey: this command would perform no useful action\n"},
        {"k1.key", 1, "kvkey: this command would perform no useful action\n"},
        {"k.ppk -O private-openssh", 1, "kvkey: need to specify an output file\n"},
        {"k1.key -O private-sshcom -o x", 1, "kvkey: conversion from SSH-1 to SSH-2 keys not supported\n"},
        {"-t dsa -b 160 -o x", 1, "kvkey: cannot generate a key of 160 bits\n"},
        {"-t rsa -b 16 -o x", 1, "kvkey: cannot generate a key of 16 bits\n"},
        {"-V", 0, ""},
        {"", 0, usage + hint},
    };
    // This file can be opened but holds no key, so it gives `not a private key', where
    // missing.ppk, which does not exist, gives `unable to open file'.
    write_file(dir.file("k.ppk.txt"), std::string(40, 'z'));
    for (auto& c : cases) {
        auto r = kv(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
    // The version and date of this build, not a fixed text.
    std::string version = kv("-V").out;
    EXPECT_EQ(version.rfind("KVKEY Kvpsftp " KV_VERSION " built " KV_BUILD_DATE " for Linux\n", 0), 0u) << version;
    auto help = kv("--help");
    EXPECT_EQ(help.status, 0);
    // Skips the first line of the help and compares exactly as many characters as the usage text
    // has.
    EXPECT_EQ(help.out.substr(help.out.find('\n') + 1, usage.size()), usage);
    EXPECT_NE(help.out.find("  -p    equivalent to `-O public'\n"), std::string::npos);
    EXPECT_EQ(help.err, "");
}

TEST_F(KvkeyCliTest, GenerationAsksTwiceAndShowsProgress) {
    auto r = kv("-t rsa -b 1024 -o gen.ppk", "secret\nsecret\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // The two prompts are 31 and 32 characters with their line ends, 63 together. Only the tail is
    // compared because the progress display comes before them on the same stream.
    EXPECT_EQ(r.out.substr(r.out.size() - 63),
              "Enter passphrase to save key: \nRe-enter passphrase to verify: \n");
    EXPECT_NE(r.out.find('+'), std::string::npos);
    EXPECT_NE(r.err.find('\n'), std::string::npos);
    std::string text = read_file(dir.file("gen.ppk"));
    EXPECT_EQ(text.substr(0, 23), "PuTTY-User-Key-File-2: ");
    EXPECT_NE(text.find("Comment: rsa-key-20"), std::string::npos);
    EXPECT_NE(text.find("Encryption: aes256-cbc"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(dir.file("gen.ppk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto mismatch = kv("-q -t dsa -o d.ppk", "one\ntwo\n");
    EXPECT_EQ(mismatch.status, 1);
    EXPECT_EQ(mismatch.err, "kvkey: passphrases do not match\n");
    EXPECT_NE(kv("-q -t rsa -b 8 -o tiny.ppk").status, 0);
    // Standard input at its end is no answer: never an unprotected key.
    auto ended = kv("-q -t dsa -o none.ppk");
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.err, "kvkey: no passphrase given: standard input ended (type it on a terminal or pipe it in)\n");
    EXPECT_NE(access(dir.file("none.ppk").c_str(), F_OK), 0);
}

// The bit count is 2^31 - 8, the largest multiple of eight that fits a 32-bit int, so it passes as
// a number and the run fails only when the entropy is collected. run_in_dir is called directly
// because kv would split the script at its spaces. The inner shell sets the limit, in KiB, and
// then becomes kvkey, so the limit binds that process and not the test.
TEST_F(KvkeyCliTest, EntropyBufferThatCannotBeHadHasItsOwnMessage) {
#ifdef KV_UNDER_SANITIZER
    // The sanitizers reserve more address space than the limit below allows.
    GTEST_SKIP() << "an address-space limit does not work under a sanitizer";
#else
    // bits / 8 = 256 MiB of entropy against a 128 MiB address space.
    auto r = run_in_dir({"sh", "-c", "ulimit -v 131072 && exec \"$0\" -q -t rsa -b 2147483640 -o big.ppk", kvkey}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kvkey: failed to collect entropy, could not generate key\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("big.ppk")));
#endif
}

TEST_F(KvkeyCliTest, RewritesInPlaceThroughTheTemporaryFile) {
    // Loosened first, so that the 0600 found below must come from the rewrite and not from the
    // mode the file already had.
    chmod(dir.file("k.ppk").c_str(), 0644);
    auto r = kv("k.ppk -P", "newpass\nnewpass\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Enter passphrase to load key"), std::string::npos);  // it was not encrypted
    struct stat st;
    EXPECT_NE(stat(dir.file("k.ppk.tmp").c_str(), &st), 0);
    ASSERT_EQ(stat(dir.file("k.ppk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One passphrase line is enough here: the one that opened the key also protects the new file,
    // which the next check finds still encrypted.
    EXPECT_EQ(kv("k.ppk -C renamed", "newpass\n").status, 0);
    std::string comment;
    EXPECT_EQ(kv::ppk_is_encrypted(dir.file("k.ppk"), &comment), 1);
    EXPECT_EQ(comment, "renamed");

    // A link waiting at the temporary name is replaced, not followed.
    write_file(dir.file("victim"), "untouched");
    // Writing through the link would overwrite victim. The comment is read back as well, because a
    // run that did nothing would also leave victim untouched.
    ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("k.ppk.tmp").c_str()), 0);
    EXPECT_EQ(kv("k.ppk -C again", "newpass\n").status, 0);
    EXPECT_EQ(read_file(dir.file("victim")), "untouched");
    EXPECT_EQ(kv::ppk_is_encrypted(dir.file("k.ppk"), &comment), 1);
    EXPECT_EQ(comment, "again");

    // An output that cannot be written is reported, not claimed as saved.
    mkdir(dir.file("d.ppk").c_str(), 0700);
    // A directory holds the output name. A file can neither be opened for writing nor moved there,
    // even by root, so this failure does not depend on who runs the tests.
    auto bad = kv("enc.ppk -C x -o d.ppk", "pw\n");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "kvkey: unable to save SSH-2 private key\n");
}

// Version 3 on request, kept by later rewrites, and version 2 on request
// again; bad values are refused before anything is written.
TEST_F(KvkeyCliTest, PpkVersionIsChosenAndKept) {
    auto first_line = [&](const std::string& f) {
        std::string t = read_file(dir.file(f));
        return t.substr(0, t.find('\n'));
    };
    ASSERT_EQ(kv("enc.ppk -o v3.ppk --ppk-version=3 --kdf=argon2i --kdf-memory=1024 --kdf-passes 3", "pw\n").status, 0);
    std::string text = read_file(dir.file("v3.ppk"));
    EXPECT_EQ(first_line("v3.ppk"), "PuTTY-User-Key-File-3: ssh-rsa");
    // The lines are matched as one block, so their order counts too. Parallelism was not asked
    // for, so 1 is the default.
    EXPECT_NE(text.find("\nKey-Derivation: Argon2i\nArgon2-Memory: 1024\nArgon2-Passes: 3\nArgon2-Parallelism: 1\n"),
              std::string::npos) << text;
    // In place, without -P or -C, a version change alone is the action.
    ASSERT_EQ(kv("k.ppk --ppk-version=3", "\n").status, 0);
    EXPECT_EQ(first_line("k.ppk"), "PuTTY-User-Key-File-3: ssh-rsa");
    // No version is named here, so the rewrite has to take it from the file; falling back to
    // version 2 would fail the next check.
    ASSERT_EQ(kv("v3.ppk -C renamed", "pw\n").status, 0);
    EXPECT_EQ(first_line("v3.ppk"), "PuTTY-User-Key-File-3: ssh-rsa");
    std::string comment;
    EXPECT_EQ(kv::ppk_is_encrypted(dir.file("v3.ppk"), &comment), 1);
    EXPECT_EQ(comment, "renamed");
    ASSERT_EQ(kv("v3.ppk -o v2.ppk --ppk-version 2", "pw\n").status, 0);
    EXPECT_EQ(first_line("v2.ppk"), "PuTTY-User-Key-File-2: ssh-rsa");

    struct { const char* args; const char* err; } bad[] = {
        {"k.ppk -o x.ppk --ppk-version=4", "kvkey: unknown PuTTY key file version `4'\n"},
        {"k.ppk -o x.ppk --kdf=scrypt", "kvkey: unknown key derivation `scrypt'\n"},
        {"k.ppk -o x.ppk --kdf-memory=lots", "kvkey: bad value `lots' for --kdf-memory\n"},
        {"k.ppk -o x.ppk --kdf-passes", "kvkey: option `--kdf-passes' expects a parameter\n"},
        {"k.ppk -O private-openssh-new -o x -a 0", "kvkey: bad number of rounds `0'\n"},
    };
    for (auto& b : bad) {
        auto r = kv(b.args, "\n");
        EXPECT_EQ(r.status, 1) << b.args;
        EXPECT_EQ(r.err, b.err) << b.args;
    }
    // Argon2 cost the reader would refuse is not written.
    auto r = kv("k.ppk -o big.ppk --ppk-version=3 --kdf-memory=4000000 -P", "pw\npw\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kvkey: unable to save SSH-2 private key"), std::string::npos) << r.err;
    struct stat st;
    EXPECT_NE(stat(dir.file("big.ppk").c_str(), &st), 0);
}

TEST_F(KvkeyCliTest, OlderFormatIsWarnedAboutAndSavedInTheCurrentOne) {
    const char* err = nullptr;
    kv::user_key_ptr k = kv::ppk_load(dir.file("k.ppk"), nullptr, &err);
    // wrong_passphrase_key is a marker, not null and not a usable key, so testing k alone would
    // let it through to the dereference below.
    ASSERT_TRUE(k && k.get() != kv::wrong_passphrase_key) << err;
    write_file(dir.file("v1.ppk"), kvtest::older_format(read_file(dir.file("k.ppk")), *k));
    auto r = kv("v1.ppk -C converted -o v2.ppk");
    // Standard input is empty, and an answer missing there is an error, so this also shows that an
    // unencrypted key is saved again without a passphrase prompt.
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string first = "You are loading an SSH-2 private key which has an\n";
    const std::string last = "this conversion simply by saving it again.\n";
    EXPECT_EQ(r.err.substr(0, first.size()), first);
    // Without this check a short text would make the subtraction below wrap round to a huge
    // position, and substr would throw.
    ASSERT_GE(r.err.size(), last.size());
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 9);
    EXPECT_EQ(read_file(dir.file("v2.ppk")).substr(0, 22), "PuTTY-User-Key-File-2:");
    // The public half alone is read without the warning.
    auto fp = kv("v1.ppk -l");
    EXPECT_EQ(fp.status, 0) << fp.err;
    EXPECT_EQ(fp.err, "");
}

TEST_F(KvkeyCliTest, PassphraseIsAskedOnlyWhenThePrivateHalfIsNeeded) {
    auto fp = kv("enc.ppk -l");
    ASSERT_EQ(fp.status, 0) << fp.err;
    EXPECT_EQ(fp.out.find("Enter passphrase"), std::string::npos);
    EXPECT_EQ(fp.out.substr(0, 11), "512 SHA256:");

    ASSERT_EQ(kv("enc.ppk -O private-openssh -o enc.pem", "pw\npw\n").status, 0);
    // In this PEM form the public numbers sit inside the encrypted part, so even a fingerprint
    // needs the passphrase.
    auto pem_fp = kv("enc.pem -l", "pw\n");
    EXPECT_EQ(pem_fp.status, 0) << pem_fp.err;
    EXPECT_EQ(pem_fp.out.substr(0, 30), "Enter passphrase to load key: ");
    // The same key, whatever the comment: bits and hash agree.
    auto bits_and_hash = [](const std::string& line) { return line.substr(0, line.find(' ', line.find(' ') + 1)); };
    // The prompt shares standard output, so the first line is dropped before comparing. The lambda
    // then cuts at the second space: `512 SHA256:abc name` becomes `512 SHA256:abc`.
    EXPECT_EQ(bits_and_hash(pem_fp.out.substr(pem_fp.out.find('\n') + 1)), bits_and_hash(fp.out));

    auto wrong = kv("enc.ppk -O private -o x.ppk -P", "nope\n\n\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "kvkey: error loading `enc.ppk': wrong passphrase\n");
}

TEST_F(KvkeyCliTest, Ssh1PublicOutputs) {
    auto pub = kv("k1.key -p");
    ASSERT_EQ(pub.status, 0) << pub.err;
    EXPECT_EQ(pub.out.substr(0, 7), "512 37 ") << pub.out;  // the size asked for
    EXPECT_NE(pub.out.find(" rsa-key-20"), std::string::npos);
    auto fp = kv("k1.key -l");
    EXPECT_EQ(fp.out.substr(0, 4), pub.out.substr(0, 4));
    // `512 ` is 4 characters, the hash is 16 bytes as 32 hex digits with 15 colons, 47; then come
    // a space, the 16-character comment and the line end, 69 in all.
    EXPECT_EQ(fp.out.size(), 4 + 47 + 1 + 16 + 1u) << fp.out;  // bits, MD5 hex, comment
}

}  // namespace

namespace {

TEST_F(KvkeyCliTest, HostileFixturesFailCleanly) {
    const std::string data = std::string(KV_SOURCE_DIR) + "/tests/data/keys";
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(data)) {
        std::string name = e.path().filename().string();
        if (name.rfind("bad-", 0) != 0) continue;
        n++;
        auto r = kv(e.path().string() + " -C x -o out.key", "pass\n");
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err.rfind("kvkey: error loading `" + e.path().string() + "': ", 0), 0u) << name << ": " << r.err;
        struct stat st;
        EXPECT_NE(stat(dir.file("out.key").c_str(), &st), 0) << name;
    }
    // Without this a directory with no matching names would run no checks and pass.
    EXPECT_GE(n, 8);
}

}  // namespace
