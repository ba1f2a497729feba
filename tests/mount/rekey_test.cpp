// A mount whose server re-keys after every megabyte (sshd's RekeyLimit):
// large reads and writes from many threads at once cross dozens of key
// exchanges while the owner thread opens packets without the connection's
// lock and operations send meanwhile; every byte arrives as written. Real
// sshd, real FUSE mount; needs root and /dev/fuse.
#include <gtest/gtest.h>

#include <string>

#include "mount_fixture.h"

namespace {

using kvtest::peers;
using kvtest::sh;

class Rekeying : public kvtest::MountSuite {
protected:
    static void SetUpTestSuite() {
        sshd_config = "'RekeyLimit 1M'";
        start_suite("rekey-test");
    }
    static void TearDownTestSuite() { stop_suite(); }

    size_t server_rekeys() const {
        std::string log = sh("cat " + (work / "kvpsftp.log").string()).out;
        size_t n = 0;
        for (size_t at = 0; (at = log.find("Server initiated key re-exchange", at)) != std::string::npos; at++) n++;
        return n;
    }
};

TEST_F(Rekeying, LargeTransfersAcrossKeyExchangesArriveIntact) {
    const std::string io = peers + "/../mount/large_io.py";
    size_t before = server_rekeys();
    auto r = sh(io + " write " + (local / "out").string() + " " + (remote / "out").string() + " 24000007");
    EXPECT_EQ(r.out, "ok\n");
    size_t after_write = server_rekeys();
    EXPECT_GE(after_write - before, 10u) << "the write crossed too few key exchanges";
    r = sh(io + " read " + (local / "out").string() + " " + (remote / "out").string());
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_GE(server_rekeys() - after_write, 10u) << "the reads crossed too few key exchanges";
    // Sequential reads with read-ahead in flight across the exchanges.
    r = sh("head -c 40000000 /dev/urandom > " + (local / "seq").string() + " && cat " + (remote / "seq").string() +
           " | cmp - " + (local / "seq").string() + " && echo same");
    EXPECT_EQ(r.out, "same\n");
}

}  // namespace
