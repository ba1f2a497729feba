/*
 * Runs a non-blocking Unix stream socket against an absolute deadline on the monotonic clock. A
 * caller gets one deadline from deadline_after and can pass it to connect, write and read in turn,
 * so the steps share one time budget. The transfers try the socket first and go to wait_for when
 * it would block.
 */
#include "platform/unix_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv {

namespace {

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for events on fd until the deadline: 0, or -errno.
int wait_for(int fd, short events, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0) return -ETIMEDOUT;
        pollfd p{fd, events, 0};
        // Sleeps at most a minute at a time, which also keeps the 64-bit remainder within poll's
        // int.
        int n = poll(&p, 1, int(left > 60000 ? 60000 : left));
        // An error or hang-up also counts as ready; the caller's next send or recv then reports
        // it.
        if (n > 0) return 0;
        if (n < 0 && errno != EINTR) return -errno;
    }
}

}  // namespace

// Zero or a negative time-out makes a deadline that is already due: transfers that need no waiting
// still go through.
int64_t deadline_after(int timeout_ms) { return now_ms() + (timeout_ms > 0 ? timeout_ms : 0); }

int unix_stream_connect(const std::string& path, int64_t deadline) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof sa.sun_path) return -ENAMETOOLONG;
    // No NUL is copied: the zeroed address and the size check above leave one after the path.
    memcpy(sa.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -errno;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int e = errno;
        if (e != EINPROGRESS && e != EAGAIN) {
            close(fd);
            return -e;
        }
        int w = wait_for(fd, POLLOUT, deadline);
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (w == 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
        if (w != 0 || soerr != 0) {
            close(fd);
            return w != 0 ? w : -soerr;
        }
    }
    return fd;
}

int unix_stream_write_all(int fd, const uint8_t* data, size_t n, int64_t deadline) {
    while (n > 0) {
        ssize_t k = send(fd, data, n, MSG_NOSIGNAL);
        if (k > 0) {
            data += k;
            n -= size_t(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
        // After a wait the send is tried again from the first unsent byte.
        if (int w = wait_for(fd, POLLOUT, deadline)) return w;
    }
    return 0;
}

int unix_stream_read_exact(int fd, uint8_t* data, size_t n, int64_t deadline) {
    while (n > 0) {
        ssize_t k = recv(fd, data, n, 0);
        if (k > 0) {
            data += k;
            n -= size_t(k);
            continue;
        }
        // End of input before n bytes is an error here; the bytes read so far stay in data, but
        // their count is not returned.
        if (k == 0) return -ECONNRESET;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
        if (int w = wait_for(fd, POLLIN, deadline)) return w;
    }
    return 0;
}

void unix_stream_close(int fd) {
    if (fd >= 0) close(fd);
}

}  // namespace kv
