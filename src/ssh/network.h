// Network layer: name resolution, a non-blocking TCP connection that tries
// every resolved address in order, queued output and the socket's readiness
// registration in the connection's fd_watch registry. Nothing here blocks; the
// pump of the frame waits and hands readiness events back through fd_watch.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/bufchain.h"

struct fd_watch_registry;

// Candidate addresses of one host, in resolver order.
struct sk_address {
    const char* error = nullptr;  // set when the lookup failed; nothing else valid then
    int family = 0;               // of the current address; 0 after a failed lookup
    std::vector<sockaddr_storage> addresses;
    std::vector<socklen_t> lengths;
    size_t current = 0;
};

// Resolves host (IPv4 and IPv6 in resolver order). A numeric address is taken
// as it stands; canonical receives the canonical name (the text itself for a
// literal). Failures carry "Host does not exist", "Temporary name service
// failure" or "gethostbyname: unknown error".
sk_address* sk_resolve(const char* host, std::string* canonical, int address_family);
[[nodiscard]] bool sk_next_address(sk_address* addr);
// The current address as numeric text, cut to size - 1 characters.
void sk_getaddr(const sk_address* addr, char* buf, size_t size);
void sk_release_address(sk_address* addr);

// What the socket tells its owner (the SSH connection).
struct sk_owner {
    void* ctx = nullptr;
    // kind 0: connecting to address:port; kind 1: that attempt failed.
    void (*on_log)(void* ctx, int kind, const char* address, int port, const char* error, int err) = nullptr;
    // The connection ended (error null: end of stream).
    void (*on_closing)(void* ctx, const char* error, int err) = nullptr;
    // Incoming bytes; returns 0 when what was received closed the session.
    int (*on_receive)(void* ctx, int urgent, const uint8_t* data, size_t len) = nullptr;
    void (*on_sent)(void* ctx, size_t queued) = nullptr;
    // Light noise for the random pool: event numbers, receive and send results.
    void (*on_noise)(void* ctx, int32_t code) = nullptr;
};

struct sk_socket {
    const char* error = nullptr;
    int handle = -1;
    sk_owner owner;
    bufchain output;
    bool connected = false;
    bool writable = false;
    bool frozen = false;
    bool frozen_readable = false;
    bool at_mark_pending = false;
    bool oobinline = false;
    int pending_error = 0;
    bool nodelay = false;
    bool keepalive = false;
    int port = 0;
    sk_address* addr = nullptr;
    fd_watch_registry* registry = nullptr;
};

// Opens a socket to the current address of addr (taking ownership of it),
// moving on to the next address while an attempt fails at once. error is set
// when no address could be tried.
sk_socket* sk_connect(fd_watch_registry* reg, sk_address* addr, int port, bool oobinline, bool nodelay,
                      bool keepalive, const sk_owner& owner);
// Closes the handle, forgets its registration and frees the socket.
void sk_close(sk_socket* s);
// Queues data and sends what the stack accepts; returns the bytes still queued.
size_t sk_write(sk_socket* s, const void* data, size_t len);
void sk_set_frozen(sk_socket* s, bool frozen);
size_t sk_queued(const sk_socket* s);
// The readiness event handler registered for every socket (fd_watch_fn).
void sk_event(void* owner, int fd, int event);
