// A Unix stream socket used as a client with a deadline: connect, write all,
// read exactly. Every call returns 0 or -errno; -ETIMEDOUT once the deadline
// (a monotonic millisecond time from deadline_after) has passed, -ECONNRESET
// when the peer closed before all bytes came.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kv {

int64_t deadline_after(int timeout_ms);

// The connected socket's descriptor, or -errno (-ENAMETOOLONG for a path
// that does not fit a socket address).
int unix_stream_connect(const std::string& path, int64_t deadline);
[[nodiscard]] int unix_stream_write_all(int fd, const uint8_t* data, size_t n, int64_t deadline);
[[nodiscard]] int unix_stream_read_exact(int fd, uint8_t* data, size_t n, int64_t deadline);
void unix_stream_close(int fd);

}  // namespace kv
