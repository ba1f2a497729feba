/*
 * Starts the tests' child processes, kvauth and an X server, and waits for them within time
 * limits. start_xvfb yields a display name that a test can pass on to start_kvauth, which
 * otherwise runs the helper without a display. Ends are collected through wait_exit, which reaps
 * the child, so a pid is good for one successful wait only.
 */
#include "kvauth_test_support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/popup_socket.h"

extern char** environ;

namespace kvtest {

std::string kvauth_program() { return std::string(KV_BIN_DIR) + "/kvauth"; }

// The environment is built in full before the fork, so the child only has to call execve or _exit;
// allocating there could deadlock when the test has other threads.
kvauth_process start_kvauth(const std::string& runtime, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; e++) {
        std::string kv = *e;
        size_t eq = kv.find('=');
        // Split at the first "=", so a value may hold more of them: "A=b=c" gives A the value
        // "b=c".
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Whatever the person running the tests has set for these must not change the helper's
    // behaviour.
    all.erase("DISPLAY");
    all.erase("WAYLAND_DISPLAY");
    all.erase("SFTP_PM_POPUP_DISABLE");
    all.erase("RMTS_LOG_PMPIPE");
    all["XDG_RUNTIME_DIR"] = runtime;
    for (const auto& [k, v] : env) {
        // Applied last, so a test can override anything set above. The excepted variable has a
        // meaning even when empty.
        if (v.empty() && k != "SFTP_PM_POPUP_DISABLE") all.erase(k);
        else all[k] = v;
    }
    std::vector<std::string> strings;
    for (const auto& [k, v] : all) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers go into the strings themselves, so the vector must be complete before this loop
    // and stay unchanged until execve.
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = kvauth_program();
    kvauth_process p;
    p.runtime = runtime;
    p.pid = fork();
    if (p.pid == 0) {
        char* argv[] = {prog.data(), nullptr};
        execve(prog.c_str(), argv, envp.data());
        // _exit leaves out the exit handlers and buffered output copied from the test process.
        _exit(127);
    }
    return p;
}

// Looks only for the file: one left behind by a dead instance satisfies it at once.
bool wait_for_socket(const std::string& path, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Looks at least once, even with a timeout of 0, then every 20 ms. -2 means waitpid failed, for
// instance because the pid was already reaped.
int wait_exit(pid_t pid, int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        }
        if (r < 0) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

bool start_xvfb(pid_t* pid, std::string* display) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    *pid = fork();
    if (*pid == 0) {
        dup2(fds[1], 3);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // With this copy left open, a server that dies early would never show as end of file on the
    // read end.
    close(fds[1]);
    // Xvfb writes the number and its newline in two writes, and dies when the
    // second finds the pipe closed: read up to the newline before closing.
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Skipped when fork failed. The deadline covers all reads together, not each one.
    while (*pid > 0 && number.find('\n') == std::string::npos && number.size() < 16) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                           .count());
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        char buf[16];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, size_t(n));
    }
    close(fds[0]);
    // The newline proves the number is complete: "9" could be the start of "99". atoi stops at it,
    // so "99\n" gives ":99".
    if (number.find('\n') == std::string::npos) {
        stop_xvfb(pid);
        return false;
    }
    *display = std::string(":").append(std::to_string(std::atoi(number.c_str())));
    return true;
}

void stop_xvfb(pid_t* pid) {
    // kill with pid -1 would signal every process the user may signal, so a server that never
    // started or was already stopped is passed over.
    if (*pid > 0) {
        kill(*pid, SIGTERM);
        // A server that ignores the signal must not hang the test.
        if (wait_exit(*pid, 3000) == -1) {
            kill(*pid, SIGKILL);
            wait_exit(*pid, 1000);
        }
    }
    *pid = -1;
}

}  // namespace kvtest
