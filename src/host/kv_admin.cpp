// kv's verbs besides mount: unmount, list, help and version.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/kv_commands.h"
#include "host/kv_control.h"
#include "kv_build_info.h"
#include "platform/module_path.h"

namespace kv {

// Only the one known type gets past the first test, so no file name is ever built from the
// caller's text. The library is looked for beside the program, not along the loader's search path.
// out.table is set only after a successful load, because the plug-in fills the host's table while
// it loads; on failure it keeps its old value.
bool load_plugin_of_type(const std::string& type, loaded_plugin& out) {
    if (type != "sftp") {
        std::fprintf(stderr, "kv: unknown plug-in type '%s' (this kv knows sftp)\n", type.c_str());
        return false;
    }
    std::string path = program_dir() + "/libkvpsftp.so";
    std::string error;
    uint32_t rc = host::load_plugin_library(path, &out.module, &error);
    if (rc != KV_OK) {
        std::fprintf(stderr, "kv: cannot load %s: %s (result %u)\n", path.c_str(), error.c_str(), rc);
        return false;
    }
    out.table = host::plugin_table();
    return true;
}

int run_unmount(const std::string& mount_point) {
    std::string where = absolute_path(mount_point);
    // Root tries the system call first, with no flags, so a busy mount is not forced off. When
    // that fails, or for other users, control goes on to fusermount3.
    if (geteuid() == 0 && umount2(where.c_str(), 0) == 0) return exit_ok;
    pid_t pid = fork();
    if (pid == 0) {
        execlp("fusermount3", "fusermount3", "-u", "--", where.c_str(), static_cast<char*>(nullptr));
        // Reached only when execlp fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which would otherwise run or be written twice.
        _exit(127);
    }
    int status = 0;
    // The order of these tests matters: status holds a result only once fork and waitpid have both
    // succeeded. A helper killed by a signal counts as a failure too.
    if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "kv: cannot unmount %s (is it a kv mount of yours?)\n", where.c_str());
        return exit_failure;
    }
    return exit_ok;
}

namespace {

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') out += '\\', out += char(c);
        else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else out += char(c);
    }
    return out + "\"";
}

// The first match wins, and a missing key gives the same empty string as an empty value.
std::string value_of(const std::vector<std::pair<std::string, std::string>>& pairs, const char* key) {
    for (auto& [k, v] : pairs)
        if (k == key) return v;
    return {};
}

}  // namespace

int run_list(bool json) {
    const char* fields[] = {"mount", "server", "user", "state", "read", "written", "remote", "pid"};
    if (json) std::fputs("[", stdout);
    else std::printf("%-30s %-20s %-12s %-11s %12s %12s\n", "MOUNT", "SERVER", "USER", "STATE", "READ", "WRITTEN");
    bool first = true;
    for (auto& m : control_list_mounts()) {
        std::vector<std::pair<std::string, std::string>> info;
        // A mount that does not answer on its socket is still listed, with its state as unknown
        // and its other columns empty.
        if (!control_info(m.socket_path, info)) info = {{"mount", m.mount_point}, {"state", "unknown"}};
        if (value_of(info, "mount").empty()) info.emplace_back("mount", m.mount_point);
        if (json) {
            std::printf("%s\n  {", first ? "" : ",");
            for (size_t i = 0; i < std::size(fields); i++) {
                std::string v = value_of(info, fields[i]);
                // Indexes 4, 5 and 7 are read, written and pid, which are printed as bare JSON
                // numbers. An empty one is printed as "" instead, since nothing after the colon
                // would be invalid JSON. Reordering fields means changing these indexes.
                bool number = (i == 4 || i == 5 || i == 7) && !v.empty();
                std::printf("%s\"%s\": %s", i ? ", " : "", fields[i], number ? v.c_str() : json_string(v).c_str());
            }
            std::fputs("}", stdout);
        } else {
            std::printf("%-30s %-20s %-12s %-11s %12s %12s\n", value_of(info, "mount").c_str(),
                        value_of(info, "server").c_str(), value_of(info, "user").c_str(),
                        value_of(info, "state").c_str(), value_of(info, "read").c_str(),
                        value_of(info, "written").c_str());
        }
        first = false;
    }
    // If first is still true no mount was printed, and the output is [] on one line.
    if (json) std::fputs(first ? "]\n" : "\n]\n", stdout);
    return exit_ok;
}

int run_help_type(const std::string& type) {
    // The option names alone, for shell completion: nothing is loaded.
    if (type == "options") {
        // A trailing = marks the options that take a value, so completion offers port= but plain
        // ro.
        for (const kv_option& o : kv_options()) std::printf("%s%s\n", o.name, *o.value ? "=" : "");
        return exit_ok;
    }
    // Loading it also tells a login helper left running to end.
    loaded_plugin p;
    if (!load_plugin_of_type(type, p)) return exit_failure;
    std::printf("An sftp mount is written:\n"
                "  kv [user@]host:[dir] MOUNTPOINT [-p PORT] [-o opt[,opt...]] [-f] [-d]\n"
                "  kv mount sftp MOUNTPOINT '[user@]host[:port][/dir][;opt...]' [r|w]\n"
                "IPv6 addresses go in brackets: [::1]:/srv, '[::1]:2222/srv'.\n");
    std::fputs(option_help_text().c_str(), stdout);
    return exit_ok;
}

int run_version(const char* program) {
    std::printf("%s %s (built %s) for Linux\n", program, KV_VERSION, KV_BUILD_DATE);
    return exit_ok;
}

// Blanks password values inside argv itself, so anything that needs the password must have copied
// it before this runs. For -opassword=ab,ro the key is found at 2 and the value ends at 13, which
// leaves -opassword=,ro.
void scrub_password_arguments(int argc, char** argv) {
    static const char key[] = "password=";
    const size_t key_len = sizeof key - 1;
    for (int i = 1; i < argc; i++) {
        char* a = argv[i];
        size_t len = std::strlen(a);
        for (size_t at = 0; at + key_len <= len; at++) {
            bool item_start = at == 0 || a[at - 1] == ',' || a[at - 1] == ';' || (at == 2 && a[0] == '-' && a[1] == 'o');
            if (!item_start || std::strncmp(a + at, key, key_len) != 0) continue;
            // The value runs to the next separator that is not escaped.
            size_t end = at + key_len;
            while (end < len && a[end] != ',' && a[end] != ';') end += (a[end] == '\\' && end + 1 < len) ? 2 : 1;
            if (end > len) end = len;
            // The count includes the terminating zero. The text is now shorter, so the memset
            // below clears the leftover bytes at the old end, which would otherwise stay in the
            // argument area.
            std::memmove(a + at + key_len, a + end, len - end + 1);
            size_t new_len = len - (end - at - key_len);
            std::memset(a + new_len, 0, len - new_len);
            len = new_len;
        }
    }
}

}  // namespace kv
