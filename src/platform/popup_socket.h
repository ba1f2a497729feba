// The popup pipe on Linux: a Unix stream socket in a private directory,
// $XDG_RUNTIME_DIR/kvpsftp/pipe, or /tmp/kvpsftp-<uid>/pipe when that
// variable is unset or empty. The directory is created with mode 0700 and
// refused unless it is a real directory owned by the user and not group- or
// world-accessible. Both ends check the peer's uid (SO_PEERCRED) and refuse
// any other. One connection carries exactly one request and its reply: the
// client writes the request and shuts its sending side; the server reads to
// end of input and answers by writing the reply and closing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kv {

std::string popup_socket_dir();
std::string popup_socket_path();  // popup_socket_dir() + "/pipe"

// Checks (and with create, makes) the private directory. 0, or an errno
// value: ENOENT when absent and not created, EPERM when it is not private.
int popup_dir_check(const std::string& dir, bool create);

// Client side.
enum class popup_connect_result { ok, not_found, busy, refused_peer, failed };
// Connects to the socket at path: not_found when there is no socket or the
// connection is refused, busy when the helper's queue is full, refused_peer
// when the directory is not private or the server runs as another user.
popup_connect_result popup_connect(const std::string& path, int* fd);
// Writes the whole request and shuts the sending side: 0 or errno.
[[nodiscard]] int popup_send_request(int fd, const uint8_t* buf, size_t n);
// Reads until end of input or cap bytes; the byte count, or -errno
// (-ETIMEDOUT once timeout_ms have passed in all; -1 waits for ever).
[[nodiscard]] long popup_read_all(int fd, uint8_t* buf, size_t cap, int timeout_ms);

// Server side.
struct popup_listener {
    int fd = -1;       // listening socket
    int lock_fd = -1;  // flock held while this instance serves
    std::string path;
};
// Makes the directory, takes the instance lock and listens on path (a stale
// socket left by a dead instance is replaced). 0, or errno: EWOULDBLOCK when
// another instance holds the lock.
int popup_listen(const std::string& path, popup_listener& out);
// Closes the socket and unlinks it; 0 or errno of the unlink.
int popup_unlisten(popup_listener& l);
// Accepts one client: its fd, or -errno. A client of another uid is closed
// and reported as -EPERM.
int popup_accept(const popup_listener& l, int timeout_ms);

// The uid at the other end of a connected Unix socket, or -1.
long popup_peer_uid(int fd);

}  // namespace kv
