#include "platform/module_path.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace kv {

std::string module_path(const void* addr) {
    Dl_info info{};
    if (!dladdr(addr, &info) || !info.dli_fname || !*info.dli_fname) return {};
    std::string path = info.dli_fname;
    if (path.find('/') == std::string::npos) {
        // The main program reports a bare name; ask the kernel instead.
        char buf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return {};
        path.assign(buf, size_t(n));
    }
    char real[PATH_MAX];
    if (realpath(path.c_str(), real)) path = real;
    return path;
}

std::string module_dir(const void* addr) {
    std::string p = module_path(addr);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

}  // namespace kv
