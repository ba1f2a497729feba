// Hidden prompts on a real terminal: the typed passphrase is never echoed.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "keys/key_fixtures.h"

namespace {

// Reads from the terminal until `want` shows up or the time is up.
bool read_until(int fd, std::string& seen, const std::string& want, int timeout_ms = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (seen.find(want) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return seen.find(want) != std::string::npos;
        seen.append(buf, size_t(n));
    }
    return true;
}

TEST(ConsoleTty, HiddenPromptsDoNotEcho) {
    kvtest::scratch_dir dir;
    std::string kvkey = kvtest::kvkey_path();
    if (access(kvkey.c_str(), X_OK) != 0) GTEST_SKIP() << "kvkey not built";
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) GTEST_SKIP() << "no pseudo-terminal";
    if (pid == 0) {
        std::string out = dir.file("tty.ppk");
        execl(kvkey.c_str(), "kvkey", "-q", "-t", "dsa", "-o", out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string seen;
    EXPECT_TRUE(read_until(master, seen, "Enter passphrase to save key: ")) << seen;
    (void)!write(master, "hunter2\n", 8);
    EXPECT_TRUE(read_until(master, seen, "Re-enter passphrase to verify: ")) << seen;
    (void)!write(master, "hunter2\n", 8);
    read_until(master, seen, "\x01never", 5000);  // to the end of the output
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    close(master);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << seen;
    EXPECT_EQ(seen.find("hunter2"), std::string::npos) << seen;
    std::string comment;
    EXPECT_EQ(kv::ppk_is_encrypted(dir.file("tty.ppk"), &comment), 1);
}

}  // namespace
