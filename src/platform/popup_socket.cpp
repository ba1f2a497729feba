/*
 * Carries one request and its reply between a client and a helper over a Unix stream socket, with
 * access limited to one uid. The helper calls popup_listen, then popup_accept per client, and
 * popup_unlisten at the end; the client calls popup_connect, popup_send_request and
 * popup_read_all. Both ends derive the directory from the socket path and pass it through
 * popup_dir_check before they use the socket, then compare the peer's uid with their own. The
 * listener's lock descriptor, held from popup_listen to popup_unlisten, keeps a second helper out.
 */
#include "platform/popup_socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/env.h"
#include "platform/tick.h"

namespace kv {

namespace {

bool make_address(const std::string& path, sockaddr_un& sa) {
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    // The terminating NUL must fit too: with Linux's 108-byte sun_path the longest path is 107
    // bytes.
    if (path.size() >= sizeof sa.sun_path) return false;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The caller's errno is read as an argument, before close runs and can overwrite it.
int close_keep_errno(int fd, int err) {
    close(fd);
    return err;
}

}  // namespace

// With XDG_RUNTIME_DIR=/run/user/1000 this gives /run/user/1000/kvpsftp; without it, uid 1000 gets
// /tmp/kvpsftp-1000.
std::string popup_socket_dir() {
    const char* xdg = kv::env_get("XDG_RUNTIME_DIR");
    if (xdg && *xdg) return std::string(xdg) + "/kvpsftp";
    return "/tmp/kvpsftp-" + std::to_string(geteuid());
}

std::string popup_socket_path() { return popup_socket_dir() + "/pipe"; }

int popup_dir_check(const std::string& dir, bool create) {
    struct stat st;
    // lstat looks at a symbolic link itself, so a link to a private directory fails the S_ISDIR
    // test below.
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || !create) return errno;
        // EEXIST means another process made the directory since the lstat; the second lstat puts
        // it through the same checks as one made here. Mode 0750 would fail them, as 0750 & 077 is
        // 050.
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        if (lstat(dir.c_str(), &st) != 0) return errno;
    }
    // Anyone who could write here could answer a password question.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return EPERM;
    return 0;
}

long popup_peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return -1;
    return long(cred.uid);
}

popup_connect_result popup_connect(const std::string& path, int* fd) {
    *fd = -1;
    int dir_rc = popup_dir_check(parent_of(path), false);
    if (dir_rc == ENOENT) return popup_connect_result::not_found;
    if (dir_rc == EPERM) return popup_connect_result::refused_peer;
    if (dir_rc != 0) return popup_connect_result::failed;
    sockaddr_un sa;
    if (!make_address(path, sa)) return popup_connect_result::failed;
    // Non-blocking for the connect, so that a full queue gives EAGAIN (busy) at once and does not
    // stall the client.
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return popup_connect_result::failed;
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int err = errno;
        close(s);
        if (err == ENOENT || err == ECONNREFUSED) return popup_connect_result::not_found;
        if (err == EAGAIN) return popup_connect_result::busy;
        return popup_connect_result::failed;
    }
    if (popup_peer_uid(s) != long(geteuid())) {
        close(s);
        return popup_connect_result::refused_peer;
    }
    // Back to blocking mode: popup_send_request treats EAGAIN as a failure, so it needs a socket
    // that waits.
    int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(s);
        return popup_connect_result::failed;
    }
    *fd = s;
    return popup_connect_result::ok;
}

int popup_send_request(int fd, const uint8_t* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE; a plain write would raise SIGPIPE and
        // could end the process.
        ssize_t w = send(fd, buf + done, n - done, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += size_t(w);
    }
    // The peer's popup_read_all sees end of input through this; the descriptor stays open to
    // receive the reply.
    return shutdown(fd, SHUT_WR) == 0 ? 0 : errno;
}

long popup_read_all(int fd, uint8_t* buf, size_t cap, int timeout_ms) {
    // One budget for the whole message: a peer sending a byte now and then
    // must not hold the other end for longer.
    const uint32_t start = kv::tick_ms();
    size_t got = 0;
    while (got < cap) {
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            uint32_t spent = kv::tick_ms() - start;
            // With a budget of 5000 and 1200 spent, poll waits 3800. The unsigned difference stays
            // right when the tick counter wraps. A spent budget gives 0, which still picks up
            // bytes already there.
            wait_ms = spent >= uint32_t(timeout_ms) ? 0 : timeout_ms - int(spent);
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (r == 0) return -ETIMEDOUT;
        ssize_t n = read(fd, buf + got, cap - got);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -errno;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    // A result equal to cap does not tell whether the peer had more to send.
    return long(got);
}

int popup_listen(const std::string& path, popup_listener& out) {
    out = popup_listener{};
    std::string dir = parent_of(path);
    if (int rc = popup_dir_check(dir, true)) return rc;
    std::string lock = path + ".lock";
    // The lock file is left in place on exit; O_CLOEXEC keeps a program started from here from
    // inheriting the lock.
    int lf = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lf < 0) return errno;
    // The lock, not the socket, says whether another instance serves: a
    // socket file can outlive a helper that was killed.
    if (flock(lf, LOCK_EX | LOCK_NB) != 0) return close_keep_errno(lf, errno);
    // Bound under a temporary name and renamed once it listens: a client
    // that finds the socket is never refused by a helper still starting.
    std::string fresh = path + ".new";
    sockaddr_un sa;
    if (!make_address(fresh, sa)) return close_keep_errno(lf, ENAMETOOLONG);
    // A helper killed before its rename leaves this name behind, and bind fails on an existing
    // file.
    if (unlink(fresh.c_str()) != 0 && errno != ENOENT) return close_keep_errno(lf, errno);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return close_keep_errno(lf, errno);
    // Backlog 0: one client may wait for the helper; the next one is told
    // the helper is busy.
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || chmod(fresh.c_str(), 0600) != 0 ||
        listen(s, 0) != 0 || rename(fresh.c_str(), path.c_str()) != 0) {
        int err = errno;
        close(s);
        unlink(fresh.c_str());
        return close_keep_errno(lf, err);
    }
    // Filled in only on success, so after a failure the listener holds no descriptors.
    out.fd = s;
    out.lock_fd = lf;
    out.path = path;
    return 0;
}

int popup_unlisten(popup_listener& l) {
    int rc = 0;
    if (l.fd >= 0) {
        close(l.fd);
        // Unlinked while the lock is still held, so it cannot remove the socket of a helper that
        // starts next.
        if (unlink(l.path.c_str()) != 0) rc = errno;
    }
    if (l.lock_fd >= 0) close(l.lock_fd);
    l.fd = l.lock_fd = -1;
    return rc;
}

int popup_accept(const popup_listener& l, int timeout_ms) {
    pollfd p{l.fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0) return -errno;
    if (r == 0) return -ETIMEDOUT;
    // The listening socket is non-blocking: a client gone since the poll cannot make this hang.
    int c = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return -errno;
    if (popup_peer_uid(c) != long(geteuid())) {
        close(c);
        return -EPERM;
    }
    return c;
}

}  // namespace kv
