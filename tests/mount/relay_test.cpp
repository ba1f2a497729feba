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
    static void SetUpTestSuite() { start_suite("relay-test", "/usr/bin/python3 " + peers + "/reorder_relay.py bad 2 64"); }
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
