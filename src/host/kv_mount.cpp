// kv's mount: the plug-in loaded, one resource created from the request,
// connected before kv detaches, then served through FUSE.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/wipe.h"
#include "host/kv_commands.h"
#include "host/kv_control.h"
#include "host/kv_failure.h"
#include "host/kv_memory.h"

namespace kv {

namespace {

// Free memory the allocator may keep resident while the mount serves: a
// few transfer packets' worth, kept for reuse without fresh pages.
constexpr size_t heap_slack = 16u << 20;

// FUSE threads at most: one per request in progress, so enough for every
// caller that may wait on the server at once (each caller thread has one
// request of its own, and the kernel adds a few of its read-ahead).
constexpr unsigned max_fuse_threads = 1024;

// Longest password the plug-in's parameter buffer holds.
constexpr size_t max_password = 255;

// The first line of text read from fd, without its line end; false when it
// is too long or cannot be read.
bool read_secret_line(int fd, secret_string& out, std::string& error) {
    out.clear();
    char c;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("cannot read the password: ") + std::strerror(errno);
            return false;
        }
        if (n == 0 || c == '\n') break;
        if (out.size() >= max_password) {
            error = "the password is longer than 255 bytes";
            out.wipe();
            return false;
        }
        out += c;
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    kv::smemclr(&c, 1);
    return true;
}

// password_file: only a regular file of the user's own, closed to others.
bool read_password_file(const std::string& path, secret_string& out, std::string& error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open password_file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (!ok || !S_ISREG(st.st_mode)) {
        error = "password_file " + path + " is not a regular file";
    } else if (st.st_uid != geteuid()) {
        error = "password_file " + path + " is not owned by you; it must be yours with mode 0600";
        ok = false;
    } else if (st.st_mode & 077) {
        error = "password_file " + path + " is open to other users; chmod 600 " + path;
        ok = false;
    }
    ok = ok && S_ISREG(st.st_mode) && read_secret_line(fd, out, error);
    close(fd);
    return ok;
}

// password_stdin: one line; typed without echo when stdin is a terminal.
bool read_password_stdin(secret_string& out, std::string& error) {
    termios saved{};
    bool tty = isatty(0) && tcgetattr(0, &saved) == 0;
    if (tty) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(0, TCSAFLUSH, &quiet);
        std::fputs("password: ", stderr);
    }
    bool ok = read_secret_line(0, out, error);
    if (tty) {
        tcsetattr(0, TCSAFLUSH, &saved);
        std::fputc('\n', stderr);
    }
    return ok;
}

// The password from password_file or password_stdin into the request.
bool settle_password(mount_request& req, std::string& error) {
    if (req.password_file.empty() && !req.password_stdin) return true;
    secret_string password;
    bool ok = req.password_stdin ? read_password_stdin(password, error)
                                 : read_password_file(req.password_file, password, error);
    if (ok) req.set_parameter("password", std::string(password.data(), password.size()));
    return ok;
}

// The password leaves the request once the plug-in holds it; the rest stays
// for the messages.
void wipe_password(mount_request& req) {
    for (auto it = req.parameters.begin(); it != req.parameters.end();) {
        if (it->first != "password") {
            ++it;
            continue;
        }
        if (!it->second.empty()) smemclr(it->second.data(), it->second.size());
        it = req.parameters.erase(it);
    }
}

struct fuse_argv {
    std::vector<std::string> store;
    std::vector<char*> pointers;
    fuse_args args;
    explicit fuse_argv(std::vector<std::string> s) : store(std::move(s)) {
        for (auto& a : store) pointers.push_back(a.data());
        args = FUSE_ARGS_INIT(int(pointers.size()), pointers.data());
    }
    ~fuse_argv() { fuse_opt_free_args(&args); }
};

std::string info_line(kv_filesystem* fs, const mount_request& req, const std::string& mount_point) {
    const std::string* user = req.parameter("user");
    const std::string* host = req.parameter("host");
    return "mount=" + mount_point + "\tserver=" + (host ? *host : "") + "\tuser=" + (user ? *user : "") +
           "\tremote=" + req.remote + "\tstate=" + fs->state() + "\tread=" + std::to_string(fs->bytes_read()) +
           "\twritten=" + std::to_string(fs->bytes_written()) + "\tpid=" + std::to_string(getpid());
}

int serve(fuse_session* se, kv_filesystem* fs, const mount_request& req, const std::string& mount_point) {
    control_server control;
    control.start(
        mount_point,
        [fs](uint32_t code, const std::string& module, const std::string& type, uintptr_t p1, uintptr_t p2,
             uintptr_t p3) -> uint32_t {
            if (module != "kvpsftp" || type != "sftp") return KV_NO_OBJECT;
            return fs->control(code, uint32_t(p1), uint32_t(p2), uint32_t(p3));
        },
        [fs, &req, mount_point] { return info_line(fs, req, mount_point); });
    heap_trimmer trimmer(heap_slack);
    // Several threads: what the caches answer does not wait for a transfer.
    // A thread stays with its request while that waits on the server, and
    // only a free one reads the next request, an INTERRUPT among them: with
    // libfuse's own cap (10 threads) ten waiting callers left every other
    // caller, and every signal to them, unread in the kernel.
    std::unique_ptr<fuse_loop_config, void (*)(fuse_loop_config*)> loop(fuse_loop_cfg_create(),
                                                                         fuse_loop_cfg_destroy);
    if (!loop) return exit_failure;
    fuse_loop_cfg_set_clone_fd(loop.get(), 0);
    fuse_loop_cfg_set_idle_threads(loop.get(), 10);
    fuse_loop_cfg_set_max_threads(loop.get(), max_fuse_threads);
    int status = fuse_session_loop_mt(se, loop.get()) == 0 ? exit_ok : exit_failure;
    control.stop();
    return status;
}

// Detaching forks, and the plug-in's connection threads would not survive a
// fork: kv forks before it loads the plug-in. The parent waits for the
// child's verdict (a status byte once mounted, or the child's own exit) and
// ends with it; the child returns the descriptor it reports on.
int detach_early(int* verdict_fd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        close(fds[0]);
        *verdict_fd = fds[1];
        return -2;
    }
    close(fds[1]);
    unsigned char status = 0;
    ssize_t n;
    do n = read(fds[0], &status, 1);
    while (n < 0 && errno == EINTR);
    close(fds[0]);
    if (n == 1) return status;
    int wstatus = 0;
    while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : exit_failure;
}

// The mounted child leaves the terminal and tells the parent.
void finish_detach(int verdict_fd) {
    setsid();
    if (chdir("/") != 0) {
    }
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
    }
    unsigned char ok = exit_ok;
    ssize_t put = write(verdict_fd, &ok, 1);
    (void)put;
    close(verdict_fd);
}

// Why the remote directory asked for cannot be the mount's root, or "". A
// path the server cannot resolve would leave the root at the server's "/",
// and one that resolves but is not there at a root nothing can be read in.
std::string remote_directory_problem(const loaded_plugin& p, kv_handle resource, const mount_request& req) {
    const std::string* dir = req.parameter("defaultdir");
    if (!dir || dir->empty() || *dir == "/") return {};
    std::string host = req.parameter("host") ? *req.parameter("host") : std::string("the server");
    std::string why;
    char buf[2048];
    uint32_t length = 0;
    if (p.table->g2->QueryResource(resource, 4, buf, sizeof buf, &length) == KV_OK &&
        length >= 2 && buf[0] == '0')
        why = std::string(buf + 2, std::min<size_t>(length, sizeof buf) - 2);
    if (why.empty()) {
        kv_posix_attr a{};
        uint32_t e = p.module.posix->Stat(resource, "", 1, &a);
        if (e) why = std::strerror(int(e));
        else if ((a.valid & KV_PA_MODE) && !S_ISDIR(a.mode)) why = "not a directory";
        else return {};
    }
    for (char& c : why)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    why[0] = char(std::tolower(static_cast<unsigned char>(why[0])));
    return "the remote directory " + *dir + " on " + host + " cannot be used (" + why +
           "); check the path after ':'";
}

}  // namespace

int run_mount(mount_request& req) {
    std::string error;
    if (!settle_password(req, error)) {
        std::fprintf(stderr, "kv: %s\n", error.c_str());
        wipe_password(req);
        return exit_usage;
    }
    struct stat st;
    if (stat(req.mount_point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "kv: mount point %s is not a directory\n", req.mount_point.c_str());
        wipe_password(req);
        return exit_mount_failed;
    }
    // Before kv detaches (which moves to /): kv list shows where it is.
    std::string mount_point = absolute_path(req.mount_point);
    int verdict_fd = -1;
    if (!req.foreground) {
        int parent = detach_early(&verdict_fd);
        if (parent == -1) {
            std::fprintf(stderr, "kv: cannot detach: %s\n", std::strerror(errno));
            wipe_password(req);
            return exit_failure;
        }
        if (parent >= 0) {
            wipe_password(req);
            return parent;
        }
    }
    loaded_plugin p;
    if (!load_plugin_of_type(req.type, p)) {
        wipe_password(req);
        return exit_failure;
    }
    kv_handle params = host::new_parameter_set("");
    for (auto& [k, v] : req.parameters) host::set_parameter(params, k, v);
    // The further connections carry open files only: names, attributes and
    // listings stay on the first's session channel, so they open no channel
    // for them.
    kv_handle file_params = 0;
    if (req.max_conns > 1) {
        file_params = host::new_parameter_set("");
        for (auto& [k, v] : req.parameters) host::set_parameter(file_params, k, v);
        host::set_parameter(file_params, "metadata_channel", "no");
    }
    wipe_password(req);
    kv_handle resource = 0;
    uint32_t rc = p.table->g2->CreateResource(params, &resource);
    if (rc != KV_OK) {
        std::fprintf(stderr, "kv: cannot create the resource for %s (result %u)\n", req.remote.c_str(), rc);
        return exit_failure;
    }
    if (!p.module.posix) {
        std::fprintf(stderr, "kv: the %s plug-in has no POSIX extension table\n", req.type.c_str());
        p.table->g2->DestroyResource(resource);
        return exit_failure;
    }
    auto fs = std::make_unique<kv_filesystem>(p.table, p.module.posix, resource, req.fs);
    // More connections for open files (max_conns): they log in when first used.
    std::vector<kv_handle> file_resources{resource};
    for (int i = 1; i < req.max_conns; i++) {
        kv_handle more = 0;
        if (p.table->g2->CreateResource(file_params, &more) != KV_OK) break;
        file_resources.push_back(more);
    }
    fs->set_file_resources(file_resources);
    auto destroy_resources = [&] {
        for (kv_handle r : file_resources) p.table->g2->DestroyResource(r);
    };
    // Connect before detaching: questions can still be answered on this
    // terminal, and a failure fails the command.
    rc = fs->open_root();
    if (rc != KV_OK) {
        connection_failure f = query_connection_failure(p.table, resource, rc);
        if (auto refusal = host::get_parameter(params, "error")) f.refusal = *refusal;
        std::fprintf(stderr, "kv: cannot mount %s: %s\n", req.remote.c_str(), failure_message(f, req).c_str());
        fs.reset();
        destroy_resources();
        return failure_exit_status(f.cause);
    }

    std::string missing = remote_directory_problem(p, resource, req);
    if (!missing.empty()) {
        std::fprintf(stderr, "kv: cannot mount %s: %s\n", req.remote.c_str(), missing.c_str());
        fs.reset();
        destroy_resources();
        return exit_no_directory;
    }

    std::vector<std::string> argv = {"kv", "-o", "fsname=" + fuse_option_escape("kvpsftp:" + req.remote), "-o",
                                     "subtype=kvpsftp", "-o", "default_permissions"};
    if (req.fs.read_only) argv.insert(argv.end(), {"-o", "ro"});
    for (const std::string& o : req.fuse_options) argv.insert(argv.end(), {"-o", o});
    if (req.debug) argv.push_back("-d");
    fuse_argv args(std::move(argv));
    fuse_session* se = fuse_session_new(&args.args, &kv_filesystem::operations(), sizeof(fuse_lowlevel_ops), fs.get());
    int status = exit_failure;
    if (!se) {
        std::fprintf(stderr, "kv: cannot start FUSE for %s\n", mount_point.c_str());
    } else if (fuse_set_signal_handlers(se) != 0 || fuse_session_mount(se, mount_point.c_str()) != 0) {
        std::fprintf(stderr, "kv: cannot mount on %s (see the FUSE message above; is /dev/fuse usable?)\n",
                     mount_point.c_str());
        fuse_session_destroy(se);
        se = nullptr;
        status = exit_mount_failed;
    }
    if (se) {
        if (verdict_fd >= 0) finish_detach(verdict_fd);
        verdict_fd = -1;
        status = serve(se, fs.get(), req, mount_point);
        fuse_session_unmount(se);
        fuse_remove_signal_handlers(se);
        fuse_session_destroy(se);
    }
    fs->release_all();
    fs.reset();
    destroy_resources();
    return status;
}

}  // namespace kv
