// kv: the stand-in for the remote-drive framework's host process. It loads
// the plug-in, creates one resource from a mount string and mounts it with
// FUSE; one kv process serves one mount.
//
//   kv mount [-f] [-d] sftp MOUNTPOINT 'MOUNTSTRING[;key=value]...' [r|w]
//   kv unmount MOUNTPOINT
//   kv list
//   kv help sftp
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/kv_control.h"
#include "host/kv_fs.h"
#include "platform/module_path.h"

namespace {

const char* const usage_text =
    "usage: kv mount [-f] [-d] sftp MOUNTPOINT 'MOUNTSTRING[;key=value]...' [r|w]\n"
    "       kv unmount MOUNTPOINT\n"
    "       kv list\n"
    "       kv help sftp\n";

struct plugin {
    kv::host::loaded_module module;
    kv_plugin_table* table = nullptr;
};

bool load_plugin(const std::string& type, plugin& out) {
    if (type != "sftp") {
        std::fprintf(stderr, "kv: unknown plug-in type '%s' (this kv knows sftp)\n", type.c_str());
        return false;
    }
    std::string path = kv::program_dir() + "/libkvpsftp.so";
    std::string error;
    uint32_t rc = kv::host::load_plugin_library(path, &out.module, &error);
    if (rc != KV_OK) {
        std::fprintf(stderr, "kv: cannot load %s: %s (result %u)\n", path.c_str(), error.c_str(), rc);
        return false;
    }
    out.table = kv::host::plugin_table();
    return true;
}

const char* result_text(uint32_t rc) {
    switch (rc) {
    case KV_ACCESS_DENIED: return "access denied (login or host key refused)";
    case KV_NOT_CONNECTED: return "could not connect";
    case KV_NO_MEMORY: return "out of memory";
    case KV_NOT_FOUND: return "no such file or directory";
    default: return "failed";
    }
}

struct mount_request {
    bool foreground = false;
    bool debug = false;
    std::string type, mount_point, mount_string;
    bool read_only = false;
    std::vector<std::pair<std::string, std::string>> options;
    kv::fs_options fs;
};

// MOUNTSTRING[;key=value]...: the options kv reads itself are taken out, the
// rest become parameters of the resource.
bool split_mount_string(const std::string& text, mount_request& req) {
    size_t semi = text.find(';');
    req.mount_string = text.substr(0, semi);
    while (semi != std::string::npos) {
        size_t next = text.find(';', semi + 1);
        std::string item = text.substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1);
        semi = next;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) {
            std::fprintf(stderr, "kv: option '%s' is not key=value\n", item.c_str());
            return false;
        }
        std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        if (key == "attr_timeout" || key == "entry_timeout") {
            char* end = nullptr;
            double v = std::strtod(value.c_str(), &end);
            if (!end || *end || v < 0) {
                std::fprintf(stderr, "kv: %s needs a number of seconds\n", key.c_str());
                return false;
            }
            (key == "attr_timeout" ? req.fs.attr_timeout : req.fs.entry_timeout) = v;
            continue;
        }
        if (key == "idmap") {
            if (value != "user" && value != "none") {
                std::fprintf(stderr, "kv: idmap is user or none, not '%s'\n", value.c_str());
                return false;
            }
            req.fs.idmap = value == "none" ? kv::id_map::none : kv::id_map::user;
            continue;
        }
        if (key == "directory") key = "defaultdir";
        req.options.emplace_back(key, value);
    }
    return true;
}

int run_mount(mount_request& req) {
    plugin p;
    if (!load_plugin(req.type, p)) return 1;
    kv_handle params = kv::host::new_parameter_set(req.mount_string);
    uint32_t rc = p.table->g1->ParseMountString(params);
    if (rc != KV_OK) {
        std::fprintf(stderr, "kv: bad mount string '%s' (result %u)\n", req.mount_string.c_str(), rc);
        return 1;
    }
    for (auto& [k, v] : req.options) kv::host::set_parameter(params, k, v);
    std::string where = kv::host::get_parameter(params, "host").value_or(req.mount_string);
    kv_handle resource = 0;
    rc = p.table->g2->CreateResource(params, &resource);
    if (rc != KV_OK) {
        std::fprintf(stderr, "kv: cannot create the resource for %s (result %u)\n", where.c_str(), rc);
        return 1;
    }
    req.fs.read_only = req.read_only;
    if (!p.module.posix) {
        std::fprintf(stderr, "kv: %s has no POSIX extension table\n", req.type.c_str());
        p.table->g2->DestroyResource(resource);
        return 1;
    }
    auto fs = std::make_unique<kv::kv_filesystem>(p.table, p.module.posix, resource, req.fs);
    // Connect before detaching: questions can still be answered on this
    // terminal, and a failure fails the command.
    rc = fs->open_root();
    if (rc != KV_OK) {
        std::fprintf(stderr, "kv: cannot mount %s: %s (result %u)\n", where.c_str(), result_text(rc), rc);
        fs.reset();
        p.table->g2->DestroyResource(resource);
        return 1;
    }

    std::vector<std::string> argv_store = {"kv", "-o", "fsname=kvpsftp:" + where, "-o", "subtype=kvpsftp",
                                           "-o", "default_permissions"};
    if (req.read_only) argv_store.insert(argv_store.end(), {"-o", "ro"});
    if (req.debug) argv_store.push_back("-d");
    std::vector<char*> argv;
    for (auto& s : argv_store) argv.push_back(s.data());
    fuse_args args = FUSE_ARGS_INIT(int(argv.size()), argv.data());
    fuse_session* se = fuse_session_new(&args, &kv::kv_filesystem::operations(), sizeof(fuse_lowlevel_ops), fs.get());
    int status = 1;
    if (!se) {
        std::fprintf(stderr, "kv: cannot start FUSE for %s\n", req.mount_point.c_str());
    } else if (fuse_set_signal_handlers(se) != 0 || fuse_session_mount(se, req.mount_point.c_str()) != 0) {
        std::fprintf(stderr, "kv: cannot mount on %s\n", req.mount_point.c_str());
        fuse_session_destroy(se);
        se = nullptr;
    }
    if (se) {
        fuse_daemonize(req.foreground ? 1 : 0);
        kv::control_server control;
        kv::kv_filesystem* raw = fs.get();
        control.start(kv::absolute_path(req.mount_point),
                      [raw](uint32_t code, const std::string& module, const std::string& type, uintptr_t p1,
                            uintptr_t p2, uintptr_t p3) -> uint32_t {
                          if (module != "kvpsftp" || type != "sftp") return KV_NO_OBJECT;
                          return raw->control(code, uint32_t(p1), uint32_t(p2), uint32_t(p3));
                      });
        status = fuse_session_loop(se) == 0 ? 0 : 1;
        control.stop();
        fuse_session_unmount(se);
        fuse_remove_signal_handlers(se);
        fuse_session_destroy(se);
    }
    fs->release_all();
    fs.reset();
    p.table->g2->DestroyResource(resource);
    fuse_opt_free_args(&args);
    return status;
}

int parse_mount(int argc, char** argv) {
    mount_request req;
    int i = 2;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (std::strcmp(argv[i], "-f") == 0) req.foreground = true;
        else if (std::strcmp(argv[i], "-d") == 0) req.debug = req.foreground = true;
        else {
            std::fprintf(stderr, "kv: unknown option %s\n%s", argv[i], usage_text);
            return 2;
        }
    }
    if (argc - i < 3 || argc - i > 4) {
        std::fputs(usage_text, stderr);
        return 2;
    }
    req.type = argv[i];
    req.mount_point = argv[i + 1];
    if (!split_mount_string(argv[i + 2], req)) return 2;
    if (argc - i == 4) {
        std::string mode = argv[i + 3];
        if (mode != "r" && mode != "w") {
            std::fprintf(stderr, "kv: the access mode is r or w, not '%s'\n", mode.c_str());
            return 2;
        }
        req.read_only = mode == "r";
    }
    struct stat st;
    if (stat(req.mount_point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "kv: mount point %s is not a directory\n", req.mount_point.c_str());
        return 1;
    }
    return run_mount(req);
}

int run_unmount(const char* mount_point) {
    if (geteuid() == 0 && umount2(mount_point, 0) == 0) return 0;
    pid_t pid = fork();
    if (pid == 0) {
        execlp("fusermount3", "fusermount3", "-u", "--", mount_point, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "kv: cannot unmount %s\n", mount_point);
        return 1;
    }
    return 0;
}

int run_list() {
    for (auto& m : kv::control_list_mounts()) std::printf("%s\tsftp\n", m.mount_point.c_str());
    return 0;
}

int run_help(const char* type) {
    plugin p;
    if (!load_plugin(type, p)) return 1;
    const kv_module_resource* usage = kv::host::find_module_resource(p.module.resources, KV_RT_RCDATA, 300);
    if (!usage) {
        std::fprintf(stderr, "kv: the plug-in has no usage text\n");
        return 1;
    }
    std::string text(reinterpret_cast<const char*>(usage->bytes), usage->size);
    text = text.c_str();  // up to its terminating zero
    std::fputs(text.c_str(), stdout);
    if (!text.empty() && text.back() != '\n') std::fputc('\n', stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "mount") return parse_mount(argc, argv);
    if (verb == "unmount" && argc == 3) return run_unmount(argv[2]);
    if (verb == "list" && argc == 2) return run_list();
    if (verb == "help" && argc == 3) return run_help(argv[2]);
    std::fputs(usage_text, verb.empty() || verb == "help" ? stdout : stderr);
    return verb.empty() || verb == "help" ? 0 : 2;
}
