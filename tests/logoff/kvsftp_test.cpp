// kvsftp end to end: the real program, the real libkvcalls.so and a control
// socket served in the test in place of kv.
#include <gtest/gtest.h>

#include "kv_build_info.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "host/kv_control.h"

namespace fs = std::filesystem;

namespace {

// Drives the built kvsftp through the shell while a control server inside the test process answers
// for a mounted directory. The fixture's handler notes the calls that reach it and replies with
// result_, so a test can set the answer, run the program and then compare its status, its texts
// and the number of calls. The mount is a plain temporary directory, and relative paths are
// resolved from the directory the program is started in. The last two tests call the client
// functions directly, without the program.
struct run_result {
    int status;
    std::string out, err;
};

// Runs kvsftp with args in cwd and the given extra environment.
run_result run_kvsftp(const std::string& args, const std::string& cwd, const std::string& env = "") {
    fs::path tmp = fs::temp_directory_path() / ("kvsftp-test-" + std::to_string(getpid()));
    fs::create_directories(tmp);
    std::string out = (tmp / "out").string(), err = (tmp / "err").string();
    std::string cmd = "cd '" + cwd + "' && env " + env + " '" KV_BIN_DIR "/kvsftp' " + args + " >" + out +
                      " 2>" + err;
    int rc = std::system(cmd.c_str());
    auto slurp = [](const std::string& p) {
        std::ifstream f(p);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    // system() returns a wait status, which has to be unpacked; -1 stands for an end other than a
    // normal exit. Both files are read before the directory is removed.
    run_result r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
    fs::remove_all(tmp);
    return r;
}

const char* const help_text =
    "kvsftp 3.1.5 - SFTP command line utility for kvpsftp on Linux.\n"
    "Usage: kvsftp <command> [arguments]>\n  Commands:\n    logoff <path>     - log off and disconnect from the "
    "SFTP server mounted at 'path'.\n                        The SFTP plugin will connect to the SFTP server "
    "again when the server is accessed.\n";

class KvsftpTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kvsftp-mount-" + std::to_string(getpid()));
        fs::create_directories(root_ / "sub" / "deeper");
        mount_ = root_.string();
        int err = server_.start(mount_, [this](uint32_t code, const std::string& module, const std::string& type,
                                               uintptr_t p1, uintptr_t p2, uintptr_t p3) {
            // The lock and the atomic result_ let the handler run on a server thread while the
            // test reads or sets them.
            std::lock_guard<std::mutex> lock(mu_);
            // The three parameters are joined without separators, so three zeros read `000`.
            calls_.push_back(std::to_string(code) + " " + module + " " + type + " " + std::to_string(p1) +
                             std::to_string(p2) + std::to_string(p3));
            return result_.load();
        });
        ASSERT_EQ(err, 0);
    }
    void TearDown() override {
        // Stopping has to come first. Members are destroyed in reverse order, so mu_ and calls_ go
        // before server_, and a handler still running then would use dead objects.
        server_.stop();
        fs::remove_all(root_);
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mu_);
        return calls_;
    }

    fs::path root_;
    std::string mount_;
    kv::control_server server_;
    std::mutex mu_;
    std::vector<std::string> calls_;
    std::atomic<uint32_t> result_{0};
};

}  // namespace

TEST_F(KvsftpTest, CommandLines) {
    struct Case {
        const char* args;
        int status;
        const char* out;
        const char* err;
        int calls;
    } cases[] = {
        {"", 0, help_text, "", 0},
        {"/?", 0, help_text, "", 0},
        {"-h", 0, help_text, "", 0},
        {"help", 0, help_text, "", 0},
        {"--help", 0, help_text, "", 0},
        {"--version", 0, "kvsftp " KV_VERSION " (built " KV_BUILD_DATE ") for Linux\n", "", 0},
        {"HELP extra", 0, help_text, "", 0},
        {"logout X:", 2, "", "kvsftp: unrecognized command 'logout'. Type kvsftp for help.\n", 0},
        {"logoff", 2, "", "kvsftp: logoff: path is missing. Type kvsftp for help.\n", 0},
        {"LogOff sub", 0, "kvsftp: logged off successfully.\n", "", 1},
        {"/logoff sub/deeper/..", 0, "kvsftp: logged off successfully.\n", "", 1},
        {"-logoff .", 0, "kvsftp: logged off successfully.\n", "", 1},
    };
    for (const auto& c : cases) {
        size_t before = calls().size();
        run_result r = run_kvsftp(c.args, mount_);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.out, c.out) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
        // calls_ is not cleared between rows, so the difference is what this row sent; a rejected
        // command line must send nothing.
        EXPECT_EQ(calls().size() - before, size_t(c.calls)) << c.args;
    }
    ASSERT_FALSE(calls().empty());
    EXPECT_EQ(calls().front(), "1 kvpsftp sftp 000");
}

TEST_F(KvsftpTest, FailureResultAndUnmountedPath) {
    result_ = 19;
    run_result r = run_kvsftp("logoff sub", mount_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kvsftp: failed to log off: 19\n");
    // A path outside every mount reaches no kv: "no resource".
    r = run_kvsftp("logoff /", "/");
    // result_ is still 19, so the 9 cannot have come from the handler.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kvsftp: failed to log off: 9\n");
}

TEST_F(KvsftpTest, LibraryLocation) {
    // KVFSDIR naming a file is passed over for the program's own directory.
    std::string file = (root_ / "not-a-dir").string();
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before kvsftp looks at it.
    std::ofstream(file) << "x";
    run_result r = run_kvsftp("logoff sub", mount_, "KVFSDIR=" + file);
    EXPECT_EQ(r.status, 0) << r.err;
    // KVFSDIR naming a directory without the library fails to bind.
    r = run_kvsftp("logoff sub", mount_, "KVFSDIR=" + root_.string() + " LD_LIBRARY_PATH=/nonexistent");
    // Its own directory is no longer tried once KVFSDIR names a directory, so
    // only the system search remains and finds nothing.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kvsftp: failed to load kvcalls.dll.\n");
}

TEST_F(KvsftpTest, AnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    size_t before = calls().size();
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first, because once the user is no longer root the process may not change
        // it. _exit skips the fixture's clean-up, which would remove the parent's directory. 3
        // means the switch failed, 1 that the call got through, 0 that it was refused.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        uint32_t result = 0;
        bool reached = kv::control_ioctl(server_.path(), 1, "kvpsftp", "sftp", 0, 0, 0, result);
        _exit(reached ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a user other than the owner reached the mount";
    EXPECT_EQ(calls().size(), before);
}

TEST(AbsolutePath, ResolvesDotsTextually) {
    // The work is on the text alone, so in `/a/b/../c` the b is dropped even if it were a link
    // elsewhere, and `/..` stays at the root.
    struct Case { const char* in; const char* out; } cases[] = {
        {"/a/b/../c", "/a/c"}, {"/a/./b/", "/a/b"}, {"/..", "/"}, {"/", "/"}, {"/x//y", "/x/y"},
    };
    for (auto& c : cases) EXPECT_EQ(kv::absolute_path(c.in), c.out) << c.in;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(kv::absolute_path("rel"), kv::absolute_path(std::string(cwd) + "/rel"));
}
