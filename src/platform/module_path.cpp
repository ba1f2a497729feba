/*
 * Finds the path and directory of the running program, or of the module that contains a given
 * address; a failed look-up gives an empty string.
 */
#include "platform/module_path.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace kv {

namespace {
std::string program_path() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink writes no terminating zero, so the string is built from the returned length.
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

std::string directory_of(const std::string& p) {
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return {};
    // For "/kvkey" the directory is "/", where substr would give an empty string.
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}
}  // namespace

std::string program_dir() { return directory_of(program_path()); }

std::string module_path(const void* addr) {
    Dl_info info{};
    if (!dladdr(addr, &info) || !info.dli_fname || !*info.dli_fname) return {};
    std::string path = info.dli_fname;
    // The main program reports a bare name; ask the kernel instead.
    if (path.find('/') == std::string::npos) path = program_path();
    char real[PATH_MAX];
    // If the path cannot be resolved, it is returned as found.
    if (realpath(path.c_str(), real)) path = real;
    return path;
}

std::string module_dir(const void* addr) { return directory_of(module_path(addr)); }

}  // namespace kv
