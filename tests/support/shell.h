// Runs a shell command for a test, with its output and exit status.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kvtest {

struct shell_result {
    int status;       // exit status, -1 when it did not exit normally
    std::string out;  // standard output and error together
};

inline shell_result sh(const std::string& cmd) {
    std::string full = "(" + cmd + ") 2>&1";
    FILE* p = popen(full.c_str(), "r");
    shell_result r{-1, {}};
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace kvtest
