#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "peers.h"
#include "ssh/hostkeys.h"
#include "test_frontend.h"

namespace {

class KnownHosts : public ::testing::Test {
protected:
    void SetUp() override {
        home = temp_dir("home");
        setenv("HOME", (home + "/").c_str(), 1);  // the trailing slash is dropped
    }
    void TearDown() override { run_shell("rm -rf " + home); }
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

TEST_F(KnownHosts, MissingFileIsUnknown) { EXPECT_EQ(known_host_lookup("box", 22, "rsa2", "0x1"), 1); }

// Entries are per key type: a stored RSA key says nothing of an Ed25519 one,
// and the type tags never match each other's prefixes.
TEST_F(KnownHosts, EntriesPerKeyType) {
    mkdir((home + "/.kvpsftp").c_str(), 0700);
    write_file(file(), "rsa2@22:box 0x23,0xabc\nssh-ed25519@2222:box 0x1,0x2\n");
    struct { int port; const char* type; bool has; int lookup; } cases[] = {
        {22, "rsa2", true, 2},          {22, "ssh-ed25519", false, 1}, {2222, "ssh-ed25519", true, 0},
        {2222, "rsa2", false, 1},       {22, "dss", false, 1},
    };
    for (auto& t : cases) {
        EXPECT_EQ(known_host_has_entry("box", t.port, t.type), t.has) << t.port << " " << t.type;
        EXPECT_EQ(known_host_lookup("box", t.port, t.type, "0x1,0x2"), t.lookup) << t.port << " " << t.type;
    }
    known_host_store("box", 22, "ssh-ed25519", "0x3,0x4");
    EXPECT_EQ(read_file(file()), "rsa2@22:box 0x23,0xabc\nssh-ed25519@2222:box 0x1,0x2\nssh-ed25519@22:box 0x3,0x4\n");
}

TEST_F(KnownHosts, StoreReplacesEveryDuplicateAndKeepsOtherLinesInOrder) {
    mkdir((home + "/.kvpsftp").c_str(), 0700);
    write_file(file(), "rsa2@22:a 0x1\nrsa2@22:box 0x2\ndss@22:box 0x3\nrsa2@22:box 0x4\nrsa2@22:z 0x5");
    known_host_store("box", 22, "rsa2", "0x9");
    EXPECT_EQ(read_file(file()), "rsa2@22:a 0x1\ndss@22:box 0x3\nrsa2@22:z 0x5\nrsa2@22:box 0x9\n");
    EXPECT_EQ(access((file() + ".tmp").c_str(), F_OK), -1);
}

TEST_F(KnownHosts, StoreCreatesTheDirectory) {
    known_host_store("box", 22, "rsa2", "0x9");
    EXPECT_EQ(read_file(file()), "rsa2@22:box 0x9\n");
}

// Which servers a user reaches is the user's own business: whatever the
// umask or the old file's mode, the store is written 0600.
TEST_F(KnownHosts, StoreIsPrivate) {
    mode_t old_mask = umask(022);
    mkdir((home + "/.kvpsftp").c_str(), 0700);
    write_file(file(), "rsa2@22:a 0x1\n");
    chmod(file().c_str(), 0644);
    known_host_store("box", 22, "rsa2", "0x9");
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
    EXPECT_EQ(read_file(file()), "rsa2@22:a 0x1\n");
}

TEST_F(KnownHosts, Decision) {
    connection_context ctx;
    set_popup_context(&ctx);
    struct { char answer; int want; bool stored; bool abandoned; } cases[] = {
        {'y', 1, true, false}, {'Y', 1, true, false}, {'n', 1, false, false}, {'N', 1, false, false},
        {0, 0, false, true}, {'q', 0, false, true},
    };
    for (auto& t : cases) {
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
    verify_host_key_interactive(&ctx, "u", "box", 22, "rsa2", "0x23,0x1", "fp");
    ctx.popups = 0;
    EXPECT_EQ(verify_host_key_interactive(&ctx, "u", "box", 22, "rsa2", "0x23,0x1", "fp"), 1);
    EXPECT_EQ(ctx.popups, 0);
    ctx.popup_answer = 'n';
    EXPECT_EQ(verify_host_key_interactive(&ctx, "u", "box", 22, "rsa2", "0x23,0x2", "ssh-rsa 2048 cc"), 1);
    EXPECT_EQ(ctx.popups, 1);
    EXPECT_EQ(ctx.last_popup.rfind("u@box\r\n\r\nWARNING - POTENTIAL SECURITY BREACH!\r\n", 0), 0u);
    EXPECT_NE(ctx.last_popup.find("The new rsa2 key fingerprint is:\r\nssh-rsa 2048 cc\r\n"), std::string::npos);
    set_popup_context(nullptr);
}

}  // namespace
