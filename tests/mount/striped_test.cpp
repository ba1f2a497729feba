// A mount whose connection runs four SFTP channels for data (channels=4)
// besides the metadata channel: a file's writes spread over them in
// stripes, each its own server process, and the
// file on the server is as written, overwrites and all; a write that fails
// on any channel fails the file's fsync or close. Real sshd, real FUSE
// mount; needs root and /dev/fuse.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>
#include <regex>
#include <string>

#include "mount_fixture.h"

namespace fs = std::filesystem;

namespace {

using kvtest::peers;
using kvtest::sh;

class Striped : public kvtest::MountSuite {
protected:
    // The server logs every open and close with the bytes it wrote.
    static void SetUpTestSuite() { start_suite("striped-test", "/usr/lib/openssh/sftp-server -e -l INFO 2>>@WORK@/sftp.log", ";channels=4"); }
    static void TearDownTestSuite() { stop_suite(); }

    // Bytes the server wrote through each handle of this test's files, in
    // the order the handles were closed.
    std::vector<long long> written_per_handle() const {
        std::vector<long long> out;
        std::string text = sh("cat " + (work / "sftp.log").string()).out;
        std::regex line("close \"" + local.string() + "/[^\"]*\" bytes read \\d+ written (\\d+)");
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
            out.push_back(std::stoll((*it)[1]));
        return out;
    }
};

// Writes from eight threads with overwrites of every size on top (which
// cross stripes, and so channels): every byte as written, read back through
// the mount too; the writes went over all five server processes (the
// metadata channel's took the first stripe).
TEST_F(Striped, LargeWritesAndOverwritesAtAnyOffset) {
    const std::string io = peers + "/../mount/large_io.py";
    auto r = sh(io + " write " + (local / "out").string() + " " + (remote / "out").string() + " 24000007");
    EXPECT_EQ(r.out, "ok\n");
    r = sh(io + " read " + (local / "out").string() + " " + (remote / "out").string());
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_NE(sh("cat " + (work / "kvpsftp.log").string()).out.find("SFTP channels: 5"), std::string::npos);
    // One handle per channel wrote, and the read's handles did not.
    auto handles = written_per_handle();
    long long total = 0, writers = 0;
    for (long long n : handles) {
        total += n;
        writers += n > 0;
    }
    EXPECT_EQ(writers, 5) << sh("grep close " + (work / "sftp.log").string()).out;
    EXPECT_GE(total, 24000007);
}

// A server out of room for the stripes that go on the lanes: the file's
// fsync or close fails with ENOSPC or EIO although every write was
// acknowledged, and after room is made the mount writes on.
TEST_F(Striped, FullServerDiskFailsFsyncOrCloseFromAnyChannel) {
    fs::create_directories(local / "full");
    auto r = sh("mount -t tmpfs -o size=2m kvtest-striped " + (local / "full").string());
    if (r.status != 0) GTEST_SKIP() << "cannot mount a tmpfs: " << r.out;
    // Stripes 5 to 7 (MiB) go on lanes 1 to 3: the first fits, the rest not.
    const std::string one(1 << 20, 'a'), two(2 << 20, 'b');
    for (bool with_fsync : {true, false}) {
        SCOPED_TRACE(with_fsync ? "fsync" : "close");
        // A name of its own: the mount still knows the other one as there.
        std::string path = (remote / (with_fsync ? "full/f1" : "full/f2")).string();
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ssize_t a = pwrite(fd, one.data(), one.size(), 5 << 20);
        ssize_t b = pwrite(fd, two.data(), two.size(), 6 << 20);
        EXPECT_EQ(a, ssize_t(one.size()));
        int failed = b < 0 ? errno : 0;
        if (with_fsync && !failed && fsync(fd) != 0) failed = errno;
        int closed = close(fd);
        if (!failed && closed != 0) failed = errno;
        EXPECT_TRUE(failed == ENOSPC || failed == EIO) << strerror(failed);
        if (with_fsync) {
            EXPECT_EQ(closed, -1);  // the failure stays for close
        }
        sh("rm -f " + (local / "full").string() + "/*");
    }
    r = copied_in_intact(1500000, "full/ok");
    EXPECT_EQ(r.status, 0) << r.out;
    sh("umount " + (local / "full").string());
}

}  // namespace
