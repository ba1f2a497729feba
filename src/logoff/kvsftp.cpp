// kvsftp: asks the kv serving a mounted path to log its resource off; the
// plug-in connects again on the next access.
#include <dlfcn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/kv_control.h"
#include "kv_build_info.h"
#include "platform/module_path.h"

namespace {

const char* const hint = "Type kvsftp for help.";

using plugin_ioctl_fn = uint32_t (*)(uint32_t, const char*, const char*, const char*, uintptr_t, uintptr_t,
                                     uintptr_t);

// bind looks up each of these and refuses a library that lacks one, although only KvPluginIoctl is
// called.
const char* const entry_names[] = {
    "KvQueryInfo", "KvAttach",           "KvDetach",           "KvSetDriveInfo", "KvMount",
    "KvRemount",   "KvUnmount",          "KvIoctl",            "KvPluginIoctl",  "KvCreateMountPoint",
    "KvDeleteMountPoint", "KvKill",      "KvLoadPlugin",       "KvFreePlugin",   "KvReplacePlugin",
};

// stat follows symbolic links, so a link to a directory counts. A path that cannot be examined
// counts as no directory.
bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// KVFSDIR when it names a directory, else this program's own directory.
std::string framework_directory() {
    if (const char* env = std::getenv("KVFSDIR")) {
        std::string dir = env;
        // Drops one trailing slash, since bind adds its own, but keeps "/" itself from becoming
        // empty.
        if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        if (!dir.empty() && is_directory(dir)) return dir;
    }
    return kv::program_dir();
}

// Owns the loaded library. plugin_ioctl points into it and may be called only after bind has
// returned true and while this object lives.
struct client_library {
    void* handle = nullptr;
    plugin_ioctl_fn plugin_ioctl = nullptr;
    ~client_library() {
        if (handle) dlclose(handle);
    }
    bool bind() {
        std::string dir = framework_directory();
        // RTLD_NOW resolves the library's function references at load time, so a missing one fails
        // here and not in the middle of a call.
        if (!dir.empty()) handle = dlopen((dir + "/libkvcalls.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        // A name without a slash makes the loader search its usual library directories.
        if (!handle) handle = dlopen("libkvcalls.so", RTLD_NOW | RTLD_LOCAL);
        if (!handle) return false;
        for (const char* name : entry_names) {
            void* sym = dlsym(handle, name);
            if (!sym) {
                dlclose(handle);
                // Cleared so that the destructor does not close the library a second time.
                handle = nullptr;
                return false;
            }
            if (std::string(name) == "KvPluginIoctl") plugin_ioctl = reinterpret_cast<plugin_ioctl_fn>(sym);
        }
        return true;
    }
};

// Upper-cased in the C locale, without one leading "/" or "-" (or the "--"
// of a long option).
std::string command_word(const char* arg) {
    std::string s = arg;
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    // Only one prefix is removed: "--logoff", "-logoff" and "/logoff" all give "LOGOFF", but
    // "---x" gives "-X".
    if (s.rfind("--", 0) == 0) s.erase(0, 2);
    else if (!s.empty() && (s[0] == '/' || s[0] == '-')) s.erase(0, 1);
    return s;
}

bool is_help(const char* arg) {
    std::string w = command_word(arg);
    // Anything starting with "?" after the prefix counts as help, so "/?" and "-?" both work.
    return (!w.empty() && w[0] == '?') || w == "H" || w == "HELP";
}

void print_help() {
    std::printf("kvsftp " KV_VERSION " - SFTP command line utility for kvpsftp on Linux.\n");
    std::printf(
        "Usage: kvsftp <command> [arguments]>\n  Commands:\n    logoff <path>     - log off and disconnect from "
        "the SFTP server mounted at 'path'.\n                        The SFTP plugin will connect to the SFTP "
        "server again when the server is accessed.\n");
}

}  // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // The version is answered before the library is loaded, so it works without one.
    std::string first = argc > 1 ? argv[1] : "";
    if (first == "--version" || first == "-V") {
        std::printf("kvsftp %s (built %s) for Linux\n", KV_VERSION, KV_BUILD_DATE);
        return 0;
    }
    client_library lib;
    // Loading comes before the help and command checks, so those too end with status 1 when the
    // library cannot be bound.
    if (!lib.bind()) {
        std::fprintf(stderr, "kvsftp: failed to load kvcalls.dll.\n");
        return 1;
    }
    if (argc < 2 || is_help(argv[1])) {
        print_help();
        return 0;
    }
    if (command_word(argv[1]) != "LOGOFF") {
        std::fprintf(stderr, "kvsftp: unrecognized command '%s'. %s\n", argv[1], hint);
        // Status 2 marks a mistake on the command line; 1 marks a failure to load the library or
        // to log off.
        return 2;
    }
    if (argc < 3) {
        std::fprintf(stderr, "kvsftp: logoff: path is missing. %s\n", hint);
        return 2;
    }
    // A relative path has meaning only in this process's working directory, so it is made absolute
    // before it is passed on.
    std::string full = kv::absolute_path(argv[2]);
    uint32_t rc = lib.plugin_ioctl(1, "kvpsftp", "sftp", full.c_str(), 0, 0, 0);
    if (rc != 0) {
        // The cast shows large codes as negative numbers: 0xffffffff prints as -1.
        std::fprintf(stderr, "kvsftp: failed to log off: %d\n", int(rc));
        return 1;
    }
    std::printf("kvsftp: logged off successfully.\n");
    return 0;
}
