// One real kv mount of the SSH-1 test server: ordinary tools list, read and
// write files, compared by checksum. Skips without /dev/fuse.
#include <unistd.h>

#include <cstdio>

#include "../support/shell.h"
#include "ssh1_fixture.h"

namespace {

using namespace ssh1test;

const std::string bin = KV_BIN_DIR;

using kvtest::sh;

TEST(SshOneMount, ListReadAndWriteThroughKv) {
    std::string why = missing_prerequisite();
    if (!why.empty()) GTEST_SKIP() << why;
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
    if (access((bin + "/kv").c_str(), X_OK) != 0) GTEST_SKIP() << "needs build/bin/kv";
    kvtest::scratch_dir dir{"ssh1"};
    fs::create_directories(dir / "home/.kvpsftp");
    fs::create_directories(dir / "mnt");
    server srv(dir.path, {"--password", "pw", "--ciphers", "3des", "--max-connections", "50"});
    ASSERT_TRUE(srv.ready());
    write_file(dir / "home/.kvpsftp/sshhostkeys", srv.known_hosts_line());
    fs::path mnt = dir / "mnt", root = srv.root();
    ASSERT_EQ(sh("head -c 400000 /dev/urandom > " + (root / "down.bin").string()).status, 0);
    ASSERT_EQ(sh("head -c 333333 /dev/urandom > " + (dir / "up.bin").string()).status, 0);

    std::string env = "HOME=" + (dir / "home").string() + " RMTS_LOG=" + (dir / "kvpsftp.log").string() +
                      " SFTP_PM_POPUP_DISABLE=1";
    std::string mount = "u@127.0.0.1:" + srv.port() + ";directory=" + root.string() + ";password=pw;timeout=5";
    auto r = sh("env " + env + " setsid -w " + bin + "/kv mount sftp " + mnt.string() + " '" + mount + "' w");
    if (r.status != 0) {
        std::string log = read_file(dir / "kvpsftp.log");
        FAIL() << "kv mount failed: " << r.out << "\n" << log;
    }
    r = sh("ls " + mnt.string());
    EXPECT_NE(r.out.find("down.bin"), std::string::npos) << r.out;
    r = sh("cp " + (dir / "up.bin").string() + " " + mnt.string() + "/up.bin && cd " + dir.path +
           " && sha256sum < mnt/down.bin > a && sha256sum < root/down.bin > b && cmp a b"
           " && sha256sum < root/up.bin > c && sha256sum < up.bin > d && cmp c d");
    EXPECT_EQ(r.status, 0) << r.out;
    sh(bin + "/kv unmount " + mnt.string());
}

}  // namespace
