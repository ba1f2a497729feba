// kv's control socket, in a runtime directory of the test's own: a kv busy
// with a log-off still says where it is mounted, and a socket whose kv takes
// no connections (hung or stopped, its backlog full) holds up no caller for
// ever. Other kvs of the machine may answer too; each test looks for its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "host/kv_control.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts control servers inside the test process and asks after them the way another program
// would, through the control functions. The fixture points XDG_RUNTIME_DIR at a directory of its
// own before a server starts, because the sockets are looked for there, and puts the variable back
// afterwards. One test keeps a server's handler waiting while a second caller asks for the mount;
// the other puts a socket that accepts nothing beside a working server. Both use a second thread
// and bounded waits, so a fault shows up as a failed check and not as a hang.
class ControlSocket : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("kv-control-test-" + std::to_string(getpid()));
        fs::create_directories(root / "kvpsftp");
        // Replaces the mode outright, so the directory is open to its owner alone whatever the
        // umask was.
        fs::permissions(root / "kvpsftp", fs::perms::owner_all, fs::perm_options::replace);
        // Copied into a string at once, because the pointer from getenv may no longer be valid
        // after the setenv below.
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved = old;
        setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
        // The process id makes the mount point unique, so an answer from another kv on the machine
        // cannot be mistaken for this one. Nothing is mounted there.
        mount_point = "/kv-control-test-" + std::to_string(getpid()) + "/mnt";
    }
    void TearDown() override {
        if (saved.empty()) unsetenv("XDG_RUNTIME_DIR");
        else setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
        fs::remove_all(root);
    }
    fs::path root;
    std::string saved, mount_point;
};

TEST_F(ControlSocket, WhereIsAnsweredWhileAnIoctlWaits) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    // Declared after the mutex, the condition variable and the flags that its handler refers to,
    // so it is destroyed before them.
    kv::control_server server;
    ASSERT_EQ(server.start(mount_point,
                           [&](uint32_t, const std::string&, const std::string&, uintptr_t, uintptr_t, uintptr_t) {
                               std::unique_lock<std::mutex> lk(m);
                               entered = true;
                               cv.notify_all();
                               // The limit lets the handler end by itself if a failed check leaves
                               // the test before release is set; otherwise the future's destructor
                               // would wait for it without end.
                               cv.wait_for(lk, 60s, [&] { return release; });
                               return 0u;
                           }),
              0);
    auto ioctl = std::async(std::launch::async, [&] {
        // Starts at a value the handler never returns, so a zero shows that the answer really came
        // back.
        uint32_t result = 99;
        return kv::control_ioctl(server.path(), 1, "sftp", "SFTP", 0, 0, 0, result) && result == 0;
    });
    {
        std::unique_lock<std::mutex> lk(m);
        ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return entered; }));
    }
    kv::control_mount found;
    // Asks for a path below the mount point, which must lead to the mount that contains it. The
    // result is checked only after the handler has been released, so that a failure cannot leave
    // the other thread waiting.
    bool where = kv::control_find_mount(mount_point + "/some/file", found);
    {
        std::lock_guard<std::mutex> lk(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(ioctl.get());
    ASSERT_TRUE(where) << "the kv busy with an IOCTL did not say where it is mounted";
    EXPECT_EQ(found.socket_path, server.path());
}

TEST_F(ControlSocket, ASocketThatTakesNoConnectionsHoldsUpNobody) {
    // A listener that never accepts, its backlog filled.
    int hung = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(hung, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = (root / "kvpsftp/kv-1.ctl").string();
    // Strictly less, as the copy below includes the terminating zero.
    ASSERT_LT(path.size(), sizeof sa.sun_path);
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(hung, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
    ASSERT_EQ(listen(hung, 0), 0);
    std::vector<int> queued;
    // A backlog of 0 still lets the kernel queue a connection or so, so clients are added until
    // one is turned away. They do not block, since a blocking connect on a full queue would hang
    // the test itself.
    for (int i = 0; i < 16; i++) {
        int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(c);
            break;
        }
        queued.push_back(c);
    }
    kv::control_server server;
    ASSERT_EQ(server.start(mount_point, [](uint32_t, const std::string&, const std::string&, uintptr_t, uintptr_t,
                                           uintptr_t) { return 0u; }),
              0);
    // Runs in its own thread so that the wait can be given a limit. The lookup has to get past the
    // stuck socket and still find the working server.
    auto find = std::async(std::launch::async, [&] {
        kv::control_mount found;
        return kv::control_find_mount(mount_point, found) && found.socket_path == server.path();
    });
    bool answered = find.wait_for(60s) == std::future_status::ready;
    // Closed either way, so that a caller that waits on it ends.
    close(hung);
    for (int c : queued) close(c);
    EXPECT_TRUE(answered) << "a caller waits on a kv that takes no connections";
    EXPECT_TRUE(find.get());
}

}  // namespace
