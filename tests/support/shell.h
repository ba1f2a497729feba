// Runs a shell command for a test, with its output and exit status.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kvtest {

// Standard output only; status gets the exit code, or -1 when the command
// did not exit normally.
inline std::string shell(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

struct shell_result {
    int status;       // exit status, -1 when it did not exit normally
    std::string out;  // standard output and error together
};

inline shell_result sh(const std::string& cmd) {
    shell_result r{-1, {}};
    r.out = shell("(" + cmd + ") 2>&1", &r.status);
    return r;
}

}  // namespace kvtest
