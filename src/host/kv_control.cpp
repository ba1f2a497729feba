/*
 * Both ends of the control socket: a server thread that answers questions about one mount, and
 * client functions that find such sockets and ask them. On the client side each question goes
 * through transact, which opens a connection, checks who is at the other end, sends one line and
 * reads one line back. On the server side serve accepts, checks the peer and reads the line. It
 * answers IOCTL from a separate task and everything else on its own thread. start must finish its
 * setup before the thread runs, and stop undoes it in a fixed order.
 */
#include "host/kv_control.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/popup_socket.h"

namespace kv {

namespace {

// Bounds the connect, each send and the wait for each next byte, on both ends.
constexpr int io_timeout_ms = 5000;
constexpr size_t max_line = 8192;

// The path must fit with its closing NUL, so on Linux, where sun_path holds 108 bytes, 107
// characters is the longest accepted.
bool fill_address(const std::string& path, sockaddr_un& sa) {
    if (path.size() >= sizeof sa.sun_path) return false;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Reads one line (without its LF), bounded in size and time.
bool read_line(int fd, std::string& line) {
    line.clear();
    char c;
    // A line may hold at most 8191 characters before its LF; at 8192 the loop ends and the line is
    // refused. End of file before the LF is also a failure, so a cut-off line is never taken for a
    // whole one.
    while (line.size() < max_line) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, io_timeout_ms) <= 0) return false;
        ssize_t n = read(fd, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
        line.push_back(c);
    }
    return false;
}

bool write_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; a plain write would raise
        // SIGPIPE and could end the process. A short send continues from off.
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

// One request, one reply.
bool transact(const std::string& socket_path, const std::string& request, std::string& reply) {
    sockaddr_un sa;
    if (!fill_address(socket_path, sa)) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A kv that takes no connections (hung, stopped) fills its backlog, and
    // a connect to it would then wait for ever.
    timeval limit{io_timeout_ms / 1000, (io_timeout_ms % 1000) * 1000};
    // On Linux this limit covers connect as well as send; the wait for the reply is bounded by the
    // poll in read_line.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    // The kv at the other end must be ours, or root's.
    long peer = ok ? popup_peer_uid(fd) : -1;
    // Checked before write_all, so a foreign process that holds the socket never sees the request.
    ok = ok && (peer == long(geteuid()) || peer == 0);
    ok = ok && write_all(fd, request) && read_line(fd, reply);
    close(fd);
    return ok;
}

std::vector<std::string> runtime_dirs() {
    std::vector<std::string> dirs{popup_socket_dir()};
    if (geteuid() != 0) return dirs;
    // Root may log off any user's mount.
    for (const char* base : {"/tmp", "/run/user"}) {
        DIR* d = opendir(base);
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (std::strcmp(base, "/tmp") == 0 && name.rfind("kvpsftp-", 0) == 0)
                dirs.push_back(std::string(base) + "/" + name);
            else if (std::strcmp(base, "/run/user") == 0 && name[0] != '.')
                dirs.push_back(std::string(base) + "/" + name + "/kvpsftp");
        }
        closedir(d);
    }
    // The user's own directory may also turn up in the scan.
    std::sort(dirs.begin(), dirs.end());
    // unique drops only neighbouring duplicates, hence the sort; a directory left in twice would
    // list its mounts twice.
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    return dirs;
}

}  // namespace

// On success the socket file, the pipe and the thread belong to this object until stop. The
// members that serve and handle read are set before the thread starts, so they need no lock.
int control_server::start(const std::string& mount_point, control_ioctl_fn ioctl, std::function<std::string()> info) {
    info_ = std::move(info);
    std::string dir = popup_socket_dir();
    if (int err = popup_dir_check(dir, true)) return err;
    mount_point_ = mount_point;
    ioctl_ = std::move(ioctl);
    path_ = dir + "/kv-" + std::to_string(getpid()) + ".ctl";
    sockaddr_un sa;
    if (!fill_address(path_, sa)) return ENAMETOOLONG;
    // A socket file left by a dead process with the same pid would make bind fail with EADDRINUSE.
    unlink(path_.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return errno;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_fd_, 8) != 0) {
        int err = errno;
        close(listen_fd_);
        listen_fd_ = -1;
        return err;
    }
    chmod(path_.c_str(), 0600);
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        // Saved first, because the close and unlink calls in stop may overwrite errno.
        int err = errno;
        stop();
        return err;
    }
    thread_ = std::thread([this] { serve(); });
    return 0;
}

// The order matters: once the thread is joined nothing can add to ioctls_, and clearing it waits
// for tasks that still use ioctl_. Only then are the descriptors closed. A second call, such as
// the destructor's, finds no thread, descriptors of -1 and an empty path, and does nothing.
void control_server::stop() {
    if (thread_.joinable()) {
        char c = 0;
        if (write(wake_[1], &c, 1) < 0) { /* the thread ends with the pipe */ }
        thread_.join();
    }
    ioctls_.clear();  // waits for those still running
    for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    if (!path_.empty()) unlink(path_.c_str());
    path_.clear();
}

void control_server::serve() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listening socket, so a stop request wins over waiting connections.
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        long peer = popup_peer_uid(fd);
        std::string line;
        // The uid test comes first, so nothing is read from a peer that is neither this user nor
        // root.
        if ((peer != long(geteuid()) && peer != 0) || !read_line(fd, line)) {
            close(fd);
            continue;
        }
        if (line.rfind("IOCTL ", 0) != 0) {
            handle(fd, line);
            close(fd);
            continue;
        }
        // Finished tasks are dropped here so that the list does not grow with each request. Only
        // this thread touches ioctls_ while it runs, so the list has no lock.
        std::erase_if(ioctls_, [](std::future<void>& f) {
            return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        // The task takes over fd and closes it, and holds its own copy of line, since the loop
        // goes on to the next connection at once.
        ioctls_.push_back(std::async(std::launch::async, [this, fd, line] {
            std::lock_guard<std::mutex> one_at_a_time(ioctl_lock_);
            handle(fd, line);
            close(fd);
        }));
    }
}

void control_server::handle(int fd, const std::string& line) {
    if (line == "WHERE") {
        write_all(fd, "MOUNT " + mount_point_ + "\n");
        return;
    }
    if (line == "INFO") {
        std::string info = info_ ? info_() : "";
        // read_line on the client stops at the first LF, so a newline inside the text would cut
        // the reply short.
        std::replace(info.begin(), info.end(), '\n', ' ');
        write_all(fd, "INFO " + info + "\n");
        return;
    }
    std::istringstream in(line);
    std::string verb, module, type;
    uint32_t code = 0;
    unsigned long long p1 = 0, p2 = 0, p3 = 0;
    // A missing or non-numeric field, or an unknown verb, gets the same reply as a server without
    // a handler: "RESULT 3".
    if (!(in >> verb >> code >> module >> type >> p1 >> p2 >> p3) || verb != "IOCTL") {
        write_all(fd, "RESULT 3\n");
        return;
    }
    uint32_t result = ioctl_ ? ioctl_(code, module, type, p1, p2, p3) : 3;
    write_all(fd, "RESULT " + std::to_string(result) + "\n");
}

std::vector<control_mount> control_list_mounts() {
    std::vector<control_mount> mounts;
    for (const std::string& dir : runtime_dirs()) {
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // The length test must come before substr: for a name of three characters, size() - 4
            // would wrap around and substr would throw.
            if (name.rfind("kv-", 0) != 0 || name.size() < 7 || name.substr(name.size() - 4) != ".ctl") continue;
            control_mount m;
            m.socket_path = dir + "/" + name;
            std::string reply;
            if (!transact(m.socket_path, "WHERE\n", reply) || reply.rfind("MOUNT ", 0) != 0) continue;
            m.mount_point = reply.substr(6);
            mounts.push_back(std::move(m));
        }
        closedir(d);
    }
    return mounts;
}

// Compares text only, so path should be absolute and normalized, as absolute_path returns it. With
// mounts /mnt/a and /mnt/a/b, the path /mnt/a/b/c yields /mnt/a/b.
bool control_find_mount(const std::string& path, control_mount& out) {
    bool found = false;
    for (auto& m : control_list_mounts()) {
        const std::string& mp = m.mount_point;
        // The '/' after the prefix keeps /mnt/ab out of /mnt/a, as path[6] is 'b' there. The root
        // needs its own case because its slash is already part of the prefix.
        bool inside = path == mp || mp == "/" ||
                      (path.size() > mp.size() && path.compare(0, mp.size(), mp) == 0 && path[mp.size()] == '/');
        if (inside && (!found || mp.size() > out.mount_point.size())) {
            out = m;
            found = true;
        }
    }
    return found;
}

bool control_ioctl(const std::string& socket_path, uint32_t code, const std::string& module,
                   const std::string& type, uintptr_t p1, uintptr_t p2, uintptr_t p3, uint32_t& result) {
    // Words travel space-separated: refuse names that would split.
    for (const std::string* s : {&module, &type})
        if (s->empty() || s->find_first_of(" \n") != std::string::npos) return false;
    // An empty name would shift the fields: the server would read type as the module and p1 as the
    // type.
    std::string request = "IOCTL " + std::to_string(code) + " " + module + " " + type + " " +
                          std::to_string(p1) + " " + std::to_string(p2) + " " + std::to_string(p3) + "\n";
    std::string reply;
    if (!transact(socket_path, request, reply) || reply.rfind("RESULT ", 0) != 0) return false;
    result = uint32_t(std::strtoul(reply.c_str() + 7, nullptr, 10));
    return true;
}

// Adds to pairs without clearing it first.
bool control_info(const std::string& socket_path, std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string reply;
    if (!transact(socket_path, "INFO\n", reply) || reply.rfind("INFO ", 0) != 0) return false;
    std::istringstream in(reply.substr(5));
    std::string item;
    while (std::getline(in, item, '\t')) {
        // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c"; an item without '='
        // is skipped.
        size_t eq = item.find('=');
        if (eq != std::string::npos) pairs.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    return true;
}

// In /home/me, "../x/" becomes /home/me/../x/ and then /home/x. An empty path gives the current
// directory.
std::string absolute_path(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[4096];
        std::string base = getcwd(cwd, sizeof cwd) ? cwd : "/";
        full = base + "/" + full;
    }
    std::vector<std::string> parts;
    std::istringstream in(full);
    std::string part;
    while (std::getline(in, part, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." at the root stays at the root.
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

}  // namespace kv
