// kv through a server that answers out of order: sshd runs a relay as its
// sftp subsystem that shuffles the real sftp-server's replies within windows
// of 2 to 64, and, for marked names, misbehaves (unknown identifiers, second
// replies, replies of the wrong type).
#include <fstream>

#include "mount_fixture.h"

namespace fs = std::filesystem;

namespace {

using kvtest::peers;
using kvtest::sh;

class Relay : public kvtest::MountSuite {
protected:
    // Which request meets a marked name must not hang on the measured round
    // trip: no listing stands in for a STAT here.
    static void SetUpTestSuite() {
        start_suite("relay-test", "/usr/bin/python3 " + peers + "/reorder_relay.py bad 2 64", ";prefetch=0");
    }
    static void TearDownTestSuite() { stop_suite(); }
};

TEST_F(Relay, TreesCopiedListedAndRenamedIntact) {
    fs::path src = work / "relay-src";
    fs::create_directories(src / "sub/deeper");
    auto r = sh("cd " + src.string() +
                " && : > empty && printf x > one && head -c 100000 /dev/urandom > a100000"
                " && head -c 32768 /dev/urandom > sub/b32768 && for i in $(seq 60); do echo $i > sub/deeper/f$i; done"
                " && head -c 6000000 /dev/urandom > big");
    ASSERT_EQ(r.status, 0) << r.out;
    r = sh("cp -r " + src.string() + " " + (remote / "in").string() + " && diff -r " + src.string() + " " +
           (local / "in").string());
    ASSERT_EQ(r.status, 0) << r.out;
    r = sh("cp -r " + (remote / "in").string() + " " + (work / "relay-out").string() + " && diff -r " +
           src.string() + " " + (work / "relay-out").string());
    EXPECT_EQ(r.status, 0) << r.out;
    r = sh("cd " + remote.string() + " && mv in moved && ls moved/sub/deeper | sort -V | tr '\\n' ' ' && ls -l moved | wc -l");
    EXPECT_EQ(r.status, 0) << r.out;
    std::string expect;
    for (int i = 1; i <= 60; i++) expect += "f" + std::to_string(i) + " ";
    EXPECT_EQ(r.out, expect + "6\n");
    EXPECT_TRUE(fs::exists(local / "moved/big"));
}

// Bad replies fail only the request they name, and the mount goes on.
TEST_F(Relay, BadRepliesFailOnlyTheirRequest) {
    for (const char* name : {"unknownid", "duplicate", "wrongtype", "plain"}) std::ofstream(local / name) << name;
    auto r = sh("cat " + (remote / "unknownid").string() + " " + (remote / "duplicate").string());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "unknownidduplicate");
    r = sh("stat " + (remote / "wrongtype").string());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("Input/output error"), std::string::npos) << r.out;
    r = sh("cat " + (remote / "plain").string() + " && echo more > " + (remote / "duplicate2").string() + " && cat " +
           (remote / "duplicate2").string());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "plainmore\n");
}

}  // namespace

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each hostile reply fails the operation it answers (or only the entries at
// fault), says so in the log, and the mount serves a good file afterwards,
// reconnecting where the stream could not be trusted any more.
TEST_F(Relay, HostileRepliesAreLoggedAndTheMountGoesOn) {
    for (const char* name : {"unknownid", "unknowntype", "unknownstatus", "overlong", "hugelength", "plain"})
        std::ofstream(local / name) << name;
    fs::create_directories(local / "badnames");
    fs::create_directories(local / "endless");
    const struct {
        const char* what;
        const char* command;  // on the name below the test's directory
        bool fails;
        const char* output;  // found in what the command prints
        const char* log;     // found in what the log gained
    } cases[] = {
        {"reply with an unknown id", "cat unknownid", false, "unknownid", "to unknown request"},
        {"unknown reply type", "stat unknowntype", true, "Input/output error", "reply of type 150"},
        {"unknown status code", "stat unknownstatus", true, "Input/output error",
         "status code 77 outside the table"},
        {"data longer than its packet", "cat overlong", true, "Input/output error",
         "READ returned malformed SSH_FXP_DATA packet: reply of type 103"},
        {"names holding NUL and '/'", "ls badnames", false, "good", "holds NUL or '/'"},
        {"1 GiB length field", "stat hugelength", true, "", "packet length 1073741824 refused"},
        {"listing that never ends", "ls -f endless > /dev/null", true, "Input/output error",
         "listing cut after 1002000 entries"},
    };
    const fs::path log = work / "kvpsftp.log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = fs::exists(log) ? fs::file_size(log) : 0;
        auto r = sh("cd " + remote.string() + " && " + c.command);
        EXPECT_EQ(r.status != 0, c.fails) << r.out;
        EXPECT_NE(r.out.find(c.output), std::string::npos) << r.out;
        std::string gained = read_file(log).substr(before);
        EXPECT_NE(gained.find(c.log), std::string::npos) << gained;
        r = sh("cat " + (remote / "plain").string() + " || cat " + (remote / "plain").string());
        EXPECT_EQ(r.out.substr(r.out.size() >= 5 ? r.out.size() - 5 : 0), "plain") << r.out;
    }
    auto r = sh("ls " + (remote / "badnames").string());
    EXPECT_EQ(r.out, "good\n");
}

}  // namespace
