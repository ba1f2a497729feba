/*
 * Checks the store of known host keys: where it lies, how entries are matched and rewritten, what
 * the user is asked, and how stored text turns back into a key. The fixture points HOME at a
 * temporary directory, so the tests write the store by hand, call the functions and read the file
 * back. Tests that ask the user register a connection_context as the popup context, set its answer
 * beforehand and unregister it at the end. The tests with real keys take ssh-keygen's output as
 * the reference, so that program has to be installed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "../support/shell.h"
#include "peers.h"
#include "common/wire.h"
#include "crypto/pubkey.h"
#include "keys/keyfile.h"
#include "ssh/host_key_text.h"
#include "ssh/hostkeys.h"
#include "test_frontend.h"

namespace {

// The blob of an OpenSSH public key file, and the store's text of it.
std::vector<uint8_t> public_blob(const std::string& pub_file, std::string* text) {
    // The file holds "type base64 comment" on one line. The first cut drops the type, the second
    // the comment, which leaves the base64 of the key blob.
    std::string line = read_file(pub_file);
    std::string b64 = line.substr(line.find(' ') + 1);
    b64 = b64.substr(0, b64.find(' '));
    std::vector<uint8_t> blob;
    if (!kv::base64_decode(b64, blob)) return {};
    kv::wire_reader r(blob);
    std::string_view name;
    // The blob begins with its own algorithm name, which picks the parser. An unreadable or
    // unknown name gives a null algorithm, then a null key, and so an empty result with text left
    // untouched.
    const kv::pubkey_alg* alg = r.get_string(name) ? kv::pubkey_alg_by_name(name) : nullptr;
    void* parsed = alg ? alg->new_key(blob.data(), blob.size()) : nullptr;
    if (!parsed) return {};
    *text = alg->format_key(parsed);
    // The parsed key belongs to this function, so it is freed once its text has been taken. The
    // blob is a separate copy and outlives it.
    alg->free_key(parsed);
    return blob;
}

// "SHA256:..." as ssh-keygen -l shows it for the key file.
std::string keygen_sha256(const std::string& pub_file) {
    std::string l = kvtest::shell("ssh-keygen -l -E sha256 -f " + pub_file);
    // A line looks like "256 SHA256:abc comment (ED25519)"; the part from "SHA256:" to the next
    // space is kept. If ssh-keygen printed no such part, the result is empty.
    size_t at = l.find("SHA256:");
    return at == std::string::npos ? "" : l.substr(at, l.find(' ', at) - at);
}

class KnownHosts : public ::testing::Test {
protected:
    // Makes the home directory but not .kvpsftp inside it. Tests that write the store themselves
    // create that directory first, while others depend on its absence.
    void SetUp() override {
        home = temp_dir("home");
        setenv("HOME", (home + "/").c_str(), 1);  // the trailing slash is dropped
    }
    void TearDown() override { run_shell("rm -rf " + home); }
    // Spelled out here instead of calling known_hosts_path, so the tests do not take the path from
    // the code they check.
    std::string file() const { return home + "/.kvpsftp/sshhostkeys"; }
    std::string home;
};

TEST_F(KnownHosts, PathsUnderHome) {
    EXPECT_EQ(known_hosts_path(), home + "/.kvpsftp/sshhostkeys");
    EXPECT_EQ(known_hosts_tmp_path(), home + "/.kvpsftp/sshhostkeys.tmp");
}

TEST_F(KnownHosts, LookupTable) {
    mkdir((home + "/.kvpsftp").c_str(), 0700);
    write_file(file(),
               "rsa2@22:box 0x23,0xabc\n"
               "rsa2@2222:box 0x23,0xdef\n"
               "dss@22:box 0x1,0x2,0x3,0x4\n"
               "rsa2@22:Mixed 0x23,0x111\n"
               "rsa2@22:dup 0x1,0x1\n"
               "rsa2@22:dup 0x2,0x2\n"
               "rsa2@22:crlf 0x5,0x5\r\n"
               "rsa2@22:boxy 0x9,0x9");
    // The wanted result is 0 for a matching key, 1 for no entry and 2 for an entry with a
    // different key. Port 2200 has no entry although the host does, and "bo" must not match as a
    // prefix of "box".
    struct { const char* host; int port; const char* type; const char* key; int want; } cases[] = {
        {"box", 22, "rsa2", "0x23,0xabc", 0},
        {"box", 22, "rsa2", "0x23,0xdef", 2},
        {"box", 2222, "rsa2", "0x23,0xdef", 0},
        {"box", 22, "dss", "0x1,0x2,0x3,0x4", 0},
        {"box", 2200, "rsa2", "0x23,0xabc", 1},
        {"mixed", 22, "rsa2", "0x23,0x111", 1},  // case-sensitive
        {"dup", 22, "rsa2", "0x1,0x1", 0},       // the first entry decides
        {"dup", 22, "rsa2", "0x2,0x2", 2},
        {"crlf", 22, "rsa2", "0x5,0x5", 0},
        {"boxy", 22, "rsa2", "0x9,0x9", 0},      // last line without a line end
        {"bo", 22, "rsa2", "0x23,0xabc", 1},
    };
    for (auto& t : cases)
        EXPECT_EQ(known_host_lookup(t.host, t.port, t.type, t.key), t.want) << t.host << "@" << t.port << " " << t.key;
}

// Even the directory is absent here; that counts as an unknown host, not as an error.
TEST_F(KnownHosts, MissingFileIsUnknown) { EXPECT_EQ(known_host_lookup("box", 22, "rsa2", "0x1"), 1); }

// Entries are per key type: a stored RSA key says nothing of an Ed25519 one,
// and the type tags never match each other's prefixes.
TEST_F(KnownHosts, EntriesPerKeyType) {
    mkdir((home + "/.kvpsftp").c_str(), 0700);
    write_file(file(), "rsa2@22:box 0x23,0xabc\nssh-ed25519@2222:box 0x1,0x2\n");
    // The same key text is looked up in each row. It differs from the stored RSA key, giving 2,
    // equals the Ed25519 key on port 2222, giving 0, and finds no entry in the other rows, giving
    // 1.
    struct { int port; const char* type; bool has; int lookup; } cases[] = {
        {22, "rsa2", true, 2},          {22, "ssh-ed25519", false, 1}, {2222, "ssh-ed25519", true, 0},
        {2222, "rsa2", false, 1},       {22, "dss", false, 1},
    };
    for (auto& t : cases) {
        EXPECT_EQ(known_host_has_entry("box", t.port, t.type), t.has) << t.port << " " << t.type;
        EXPECT_EQ(known_host_lookup("box", t.port, t.type, "0x1,0x2"), t.lookup) << t.port << " " << t.type;
    }
    // Neither the RSA entry on this port nor the Ed25519 entry on port 2222 is the same entry, so
    // both stay and a third line is added at the end.
    known_host_store("box", 22, "ssh-ed25519", "0x3,0x4");
    EXPECT_EQ(read_file(file()), "rsa2@22:box 0x23,0xabc\nssh-ed25519@2222:box 0x1,0x2\nssh-ed25519@22:box 0x3,0x4\n");
}

TEST_F(KnownHosts, StoreReplacesEveryDuplicateAndKeepsOtherLinesInOrder) {
    mkdir((home + "/.kvpsftp").c_str(), 0700);
    write_file(file(), "rsa2@22:a 0x1\nrsa2@22:box 0x2\ndss@22:box 0x3\nrsa2@22:box 0x4\nrsa2@22:z 0x5");
    known_host_store("box", 22, "rsa2", "0x9");
    // Both rsa2@22:box lines are gone and the new one stands last. The dss line for the same host
    // stays, and the z line, which had no line end, gets one so that the new entry does not run
    // into it.
    EXPECT_EQ(read_file(file()), "rsa2@22:a 0x1\ndss@22:box 0x3\nrsa2@22:z 0x5\nrsa2@22:box 0x9\n");
    // No temporary file may be left beside the store after a successful write.
    EXPECT_EQ(access((file() + ".tmp").c_str(), F_OK), -1);
}

TEST_F(KnownHosts, StoreCreatesTheDirectory) {
    known_host_store("box", 22, "rsa2", "0x9");
    EXPECT_EQ(read_file(file()), "rsa2@22:box 0x9\n");
}

// Which servers a user reaches is the user's own business: whatever the
// umask or the old file's mode, the store is written 0600.
TEST_F(KnownHosts, StoreIsPrivate) {
    // With this mask a file created in the usual way would come out as 0644, so the 0600 below has
    // to be the store's own doing.
    mode_t old_mask = umask(022);
    mkdir((home + "/.kvpsftp").c_str(), 0700);
    write_file(file(), "rsa2@22:a 0x1\n");
    chmod(file().c_str(), 0644);
    known_host_store("box", 22, "rsa2", "0x9");
    // The mask belongs to the whole process, so it is put back before the first ASSERT, which
    // could leave the test early.
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(file()), "rsa2@22:a 0x1\nrsa2@22:box 0x9\n");
}

TEST_F(KnownHosts, FailedStoreKeepsTheOldFile) {
    // A directory where the temporary file should go: it cannot be written,
    // not even by root.
    mkdir((home + "/.kvpsftp").c_str(), 0700);
    mkdir((file() + ".tmp").c_str(), 0700);
    write_file(file(), "rsa2@22:a 0x1\n");
    known_host_store("box", 22, "rsa2", "0x9");
    // The new entry is lost, but the entries already there are not.
    EXPECT_EQ(read_file(file()), "rsa2@22:a 0x1\n");
}

TEST_F(KnownHosts, Decision) {
    connection_context ctx;
    set_popup_context(&ctx);
    // Both y and n go on with the connection, returning 1, but just y stores the key. No answer
    // (0) or another character such as q returns 0 and marks the connection abandoned.
    struct { char answer; int want; bool stored; bool abandoned; } cases[] = {
        {'y', 1, true, false}, {'Y', 1, true, false}, {'n', 1, false, false}, {'N', 1, false, false},
        {0, 0, false, true}, {'q', 0, false, true},
    };
    for (auto& t : cases) {
        // A key stored by an earlier row would match and suppress the question, so each row starts
        // without a store. The context is shared between the rows too, hence the resets below.
        remove(file().c_str());
        ctx.popup_answer = t.answer;
        ctx.abandoned = false;
        ctx.popups = 0;
        EXPECT_EQ(verify_host_key_interactive(&ctx, "u", "box", 22, "rsa2", "0x23,0x1", "ssh-rsa 2048 aa:bb"), t.want);
        EXPECT_EQ(ctx.popups, 1);
        EXPECT_EQ(known_host_lookup("box", 22, "rsa2", "0x23,0x1"), t.stored ? 0 : 1) << t.answer;
        EXPECT_EQ(ctx.abandoned, t.abandoned);
    }
    // Stored: no question; changed: the warning.
    ctx.popup_answer = 'y';
    // The last row removed the store and saved nothing, so this call still asks, and its y puts
    // the key in place for the checks that follow.
    ASSERT_EQ(verify_host_key_interactive(&ctx, "u", "box", 22, "rsa2", "0x23,0x1", "fp"), 1);
    ctx.popups = 0;
    EXPECT_EQ(verify_host_key_interactive(&ctx, "u", "box", 22, "rsa2", "0x23,0x1", "fp"), 1);
    EXPECT_EQ(ctx.popups, 0);
    ctx.popup_answer = 'n';
    // Same host, port and type but another key: the question comes back as a warning, and n
    // accepts the new key for this once.
    EXPECT_EQ(verify_host_key_interactive(&ctx, "u", "box", 22, "rsa2", "0x23,0x2", "ssh-rsa 2048 cc"), 1);
    EXPECT_EQ(ctx.popups, 1);
    // Searching backwards from position 0 can match just at the start, so this tests that the
    // popup begins with the text.
    EXPECT_EQ(ctx.last_popup.rfind("u@box\r\n\r\nWARNING - POTENTIAL SECURITY BREACH!\r\n", 0), 0u);
    EXPECT_NE(ctx.last_popup.find("The new rsa2 key fingerprint is:\r\nssh-rsa 2048 cc\r\n"), std::string::npos);
    // The context is a local of this test, so the popup code must not keep a pointer to it.
    set_popup_context(nullptr);
}

// A changed key: the question shows the new key's fingerprint and, beside
// it, the one of the key the store holds, in the terminal text and in
// kvauth's.
TEST_F(KnownHosts, ChangedKeyShowsTheCachedKeysFingerprint) {
    ASSERT_EQ(run_shell("ssh-keygen -q -N '' -t ed25519 -f " + home + "/old >/dev/null 2>&1"), 0);
    std::string text;
    // Also fills text with the store's form of the key, which is then saved as the known key.
    ASSERT_FALSE(public_blob(home + "/old.pub", &text).empty());
    known_host_store("box", 2222, "ssh-ed25519", text.c_str());
    connection_context ctx;
    set_popup_context(&ctx);
    ctx.popup_answer = 'n';
    EXPECT_EQ(verify_host_key_interactive(&ctx, "u", "box", 2222, "ssh-ed25519", "0x1,0x2", "ssh-ed25519 255 SHA256:new"),
              1);
    // The cached key's line is computed from the store, so it is compared with ssh-keygen's
    // fingerprint. The new key's line, with its 255, is just the text handed in by the caller.
    std::string cached = "The fingerprint of the cached key is:\r\nssh-ed25519 256 " + keygen_sha256(home + "/old.pub") +
                         "\r\n";
    for (const std::string* shown : {&ctx.last_popup, &ctx.last_popup_dialog}) {
        EXPECT_NE(shown->find("The new ssh-ed25519 key fingerprint is:\r\nssh-ed25519 255 SHA256:new\r\n"),
                  std::string::npos)
            << *shown;
        EXPECT_NE(shown->find(cached), std::string::npos) << *shown;
    }
    // A store line that holds no key says so instead.
    write_file(file(), "ssh-ed25519@2222:box 0x23,junk\n");
    // Type, host and port still match the line, so this counts as a changed key, not an unknown
    // host; the answer n from above still applies.
    EXPECT_EQ(verify_host_key_interactive(&ctx, "u", "box", 2222, "ssh-ed25519", "0x1,0x2", "fp"), 1);
    EXPECT_NE(ctx.last_popup.find("The fingerprint of the cached key is:\r\n(unreadable: the line in " + file() +
                                  " holds no key)\r\n"),
              std::string::npos)
        << ctx.last_popup;
    set_popup_context(nullptr);
}

// The store's text of real keys (made by ssh-keygen) read back gives the
// same blob and ssh-keygen's own SHA-256 fingerprint.
TEST_F(KnownHosts, StoredKeyTextGivesTheKeysFingerprint) {
    // Pairs ssh-keygen's options with the store's name for the type, which for RSA and DSA differs
    // from the name inside the blob.
    struct { const char* keygen; const char* keytype; } cases[] = {
        {"-t rsa -b 2048", "rsa2"},
        {"-t ed25519", "ssh-ed25519"},
        {"-t ecdsa -b 256", "ecdsa-sha2-nistp256"},
        {"-t ecdsa -b 384", "ecdsa-sha2-nistp384"},
        {"-t ecdsa -b 521", "ecdsa-sha2-nistp521"},
        {"-t dsa", "dss"},
    };
    int checked = 0;
    for (const auto& c : cases) {
        // Several keys each: the low bit of Ed25519's x and the leading zeros
        // of the numbers differ between them.
        for (int k = 0; k < 4; k++) {
            std::string key = home + "/k" + std::to_string(k);
            if (run_shell(std::string("ssh-keygen -q -N '' ") + c.keygen + " -f " + key + " >/dev/null 2>&1") != 0) {
                // Failing to make a key is accepted for DSA alone; for another type this reports
                // it. Either way the remaining rounds of that type are skipped.
                EXPECT_STREQ(c.keytype, "dss") << "ssh-keygen " << c.keygen;  // DSA may be gone from ssh-keygen
                break;
            }
            std::string text;
            std::vector<uint8_t> blob = public_blob(key + ".pub", &text);
            ASSERT_FALSE(blob.empty()) << c.keygen;
            // Full round trip: blob to store text to blob, which must agree byte for byte.
            EXPECT_EQ(stored_key_blob(c.keytype, text), blob) << c.keygen << " " << text;
            std::string bits = kvtest::shell("ssh-keygen -l -f " + key + ".pub");
            bits = bits.substr(0, bits.find(' '));
            // The expected text is the name used in the blob, the size and the hash, so an rsa2
            // key shows as "ssh-rsa 2048 SHA256:...".
            EXPECT_EQ(stored_key_fingerprint(c.keytype, text),
                      std::string(c.keytype == std::string("rsa2") ? "ssh-rsa" : c.keytype == std::string("dss")
                                                                                  ? "ssh-dss"
                                                                                  : c.keytype) +
                          " " + bits + " " + keygen_sha256(key + ".pub"))
                << c.keygen;
            // The names k0 to k3 are used again for the next type, and ssh-keygen asks before it
            // overwrites a file.
            run_shell("rm -f " + key + " " + key + ".pub");
            checked++;
        }
    }
    // Five types with four keys make 20 without DSA, 24 with it. The check fails if keys were
    // skipped for another reason.
    EXPECT_GE(checked, 20);
}

TEST_F(KnownHosts, StoredTextThatIsNoKeyGivesNothing) {
    // Two numbers of 64 hex digits, 256 bits each, the size of a P-256 coordinate.
    std::string p256 = "0x" + std::string(64, 'a') + ",0x" + std::string(64, 'b');
    // Covers missing, extra and empty numbers, a missing 0x, a bad digit, a trailing space and
    // numbers that are too large. For Ed25519, 0x8 and 63 zeros is 2^255, one bit more than y may
    // have, because the top bit of the 32 bytes holds the sign of x. For P-256, 0x1 and 64 zeros
    // needs 257 bits.
    struct { const char* keytype; std::string text; } cases[] = {
        {"rsa2", ""},
        {"rsa2", "0x"},
        {"rsa2", "0x23"},
        {"rsa2", "0x23,0x1,0x5"},
        {"rsa2", "0x23,,0x1"},
        {"rsa2", "23,0x1"},
        {"rsa2", "0x2g,0x1"},
        {"rsa2", "0x23,0x1 "},
        {"rsa2", "0x23,0x" + std::string(5000, 'f')},
        {"dss", "0x1,0x2,0x3"},
        {"ssh-ed25519", "0x1,0x8" + std::string(63, '0')},  // y of 256 bits
        {"ssh-ed25519", "0x1,0x1" + std::string(64, '0')},
        {"ecdsa-sha2-nistp256", "0x1" + std::string(64, '0') + ",0x1"},
        {"ecdsa-sha2-nistp999", p256},
        {"no-such-type", "0x1,0x1"},
        {"rsa", "0x23,0x0"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(stored_key_blob(c.keytype, c.text).empty()) << c.keytype << " " << c.text;
        EXPECT_EQ(stored_key_fingerprint(c.keytype, c.text), "") << c.keytype << " " << c.text;
    }
    // The same text is taken under the right type name, so the nistp999 row above was refused for
    // its name and not for its numbers.
    EXPECT_FALSE(stored_key_blob("ecdsa-sha2-nistp256", p256).empty());
    // SSH-1 keys show as the SSH-1 question shows them: bits and MD5.
    EXPECT_EQ(stored_key_fingerprint("rsa", "0x23,0xc5").rfind("8 ", 0), 0u);
}

}  // namespace
