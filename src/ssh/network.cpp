/*
 * Runs a TCP connection by readiness events, from name lookup to close. sk_resolve yields a list
 * of addresses, and sk_connect takes it over and starts the first attempt that does not fail at
 * once. From then on sk_event drives the socket: a write event finishes the connect or sends
 * queued output, a read event hands bytes to the owner's callbacks. The address list is kept until
 * the first bytes arrive, and while it exists a failure moves on to the next address. The owner
 * may free the socket inside on_receive or on_closing, so the code must not touch it after those
 * calls.
 */
#include "ssh/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fd_watch.h"

namespace {

// One read takes several channel packets, so a transfer costs few calls; the
// buffer is on the stack, as the receiver may close the socket. The socket
// buffers are left to the kernel, which grows them with the connection's
// bandwidth-delay product; a fixed size would stop that and cap a transfer
// at one buffer per round trip.
constexpr size_t read_chunk = 64 * 1024;

// The kernel takes at most about this much unsent data; the rest waits in
// the connection's own queues, where a request of another channel can go
// ahead of it. In-flight data is not limited by it, so the kernel still
// grows the window with the bandwidth-delay product.
constexpr int unsent_limit = 128 * 1024;

// Keeps errno: callers look at it after passing a result on.
void noise(sk_socket* s, ssize_t code) {
    int saved = errno;
    if (s->owner.on_noise) s->owner.on_noise(s->owner.ctx, int32_t(code));
    errno = saved;
}

// strerror's texts for known numbers are constant, so they can be returned.
void set_error(sk_socket* s, int err) { s->error = strerror(err); }

// Derives the watched events from the socket's state, so it must run again after connected, frozen
// or the output queue changes. Write is watched only during a connect or while output is queued,
// because an idle socket is nearly always writable.
void register_readiness(sk_socket* s) {
    if (s->handle < 0 || !s->registry) return;
    int mask = 0;
    if (!s->connected) {
        mask = FD_WATCH_WRITE;
    } else {
        if (!s->frozen) mask |= FD_WATCH_READ | FD_WATCH_EXCEPT;
        if (bufchain_size(&s->output)) mask |= FD_WATCH_WRITE;
    }
    fd_watch_set(s->registry, s->handle, mask, sk_event, s);
}

void close_handle(sk_socket* s) {
    if (s->handle < 0) return;
    // The registration goes before the close, since the kernel may give the same number to the
    // next descriptor opened.
    if (s->registry) fd_watch_remove(s->registry, s->handle);
    ::close(s->handle);
    s->handle = -1;
}

void log_attempt(sk_socket* s, int kind, const char* err, int errnum) {
    if (!s->owner.on_log || !s->addr) return;
    char text[INET6_ADDRSTRLEN + 1];
    sk_getaddr(s->addr, text, sizeof text);
    s->owner.on_log(s->owner.ctx, kind, text, s->port, err, errnum);
}

// One attempt at the current address: 0 when started, else the error number.
int try_connect(sk_socket* s) {
    // The handle of an earlier attempt is closed first, so a socket has at most one open at a
    // time.
    close_handle(s);
    s->connected = s->writable = false;
    log_attempt(s, 0, nullptr, 0);
    const sockaddr_storage& sa = s->addr->addresses[s->addr->current];
    socklen_t salen = s->addr->lengths[s->addr->current];
    int err = 0;
    int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
    } else {
        s->handle = fd;
        int on = 1;
        if (s->oobinline) setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
        if (s->nodelay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (s->keepalive) setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        int unsent = unsent_limit;
        setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
        int flags = fcntl(fd, F_GETFL);
        // Non-blocking mode must be set before connect, which would otherwise wait for the peer.
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            err = errno;
        } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), salen) == 0) {
            s->connected = s->writable = true;
        } else if (errno != EINPROGRESS) {
            // EINPROGRESS is not a failure: err stays 0 and connected stays false, and the outcome
            // comes with the write event in sk_event.
            err = errno;
        }
    }
    if (err) {
        close_handle(s);
        set_error(s, err);
        log_attempt(s, 1, s->error, err);
        return err;
    }
    // Clears the text left by an address that failed earlier, so a started attempt shows no error.
    s->error = nullptr;
    register_readiness(s);
    return 0;
}

// Moves on through the remaining addresses; false when none could be started.
bool try_remaining(sk_socket* s) {
    // The step comes before the attempt, so the address that just failed is not tried again. With
    // three addresses and a failure at index 0, indexes 1 and 2 follow.
    while (sk_next_address(s->addr))
        if (try_connect(s) == 0) return true;
    return false;
}

void send_queued(sk_socket* s) {
    while (bufchain_size(&s->output)) {
        void* data;
        size_t len;
        bufchain_prefix(&s->output, &data, &len);
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that
        // could end the process.
        ssize_t n = ::send(s->handle, data, len, MSG_NOSIGNAL);
        noise(s, n < 0 ? -errno : n);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The kernel's buffer is full. The rest stays queued, and register_readiness below
            // asks for the write event that resumes sending.
            s->writable = false;
            break;
        }
        if (n <= 0) {
            // The error is recorded and the data stays queued; on_closing is not called from the
            // sending path.
            s->pending_error = n < 0 ? errno : EPIPE;
            break;
        }
        // send may take part of the block, so just the accepted bytes are removed and the loop
        // goes on with the rest.
        bufchain_consume(&s->output, size_t(n));
    }
    register_readiness(s);
}

// A failed attempt before any data arrived moves on to the next address.
void attempt_failed(sk_socket* s, int err) {
    set_error(s, err);
    // Serves failed connects and receive errors alike. Once data has arrived addr is null, so the
    // error goes straight to the owner.
    if (s->addr) {
        log_attempt(s, 1, s->error, err);
        if (try_remaining(s)) return;
    }
    close_handle(s);
    if (s->owner.on_closing) s->owner.on_closing(s->owner.ctx, s->error, err);
}

void handle_readable(sk_socket* s) {
    if (s->frozen) {
        // The bytes stay in the kernel while frozen. The event is noted for sk_set_frozen, and
        // registering again drops the read watch.
        s->frozen_readable = true;
        register_readiness(s);
        return;
    }
    int urgent = 0;
    size_t want = read_chunk;
    if (s->at_mark_pending) {
        int atmark = 0;
        // Until the urgent mark is reached, bytes are read singly and passed on as urgent, so no
        // read runs past it. With three bytes before the mark, three calls deliver one each; the
        // fourth finds the mark and reads a full chunk as normal data.
        if (ioctl(s->handle, SIOCATMARK, &atmark) == 0 && atmark) s->at_mark_pending = false;
        if (s->at_mark_pending) { want = 1; urgent = 1; }
    }
    uint8_t buf[read_chunk];
    ssize_t n = ::recv(s->handle, buf, want, 0);
    noise(s, n < 0 ? -errno : n);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        attempt_failed(s, errno);
        return;
    }
    if (n == 0) {
        // End of stream is told by a null error. The handle stays open until the owner calls
        // sk_close.
        if (s->owner.on_closing) s->owner.on_closing(s->owner.ctx, nullptr, 0);
        return;
    }
    // Received data shows that this address works, so the alternatives are dropped and a later
    // error cannot start a new connection in mid-session.
    if (s->addr) {
        sk_release_address(s->addr);
        s->addr = nullptr;
    }
    if (s->owner.on_receive) s->owner.on_receive(s->owner.ctx, urgent, buf, size_t(n));
}

}  // namespace

// Returns an object even on failure, with error set, and the caller must release it or pass it to
// sk_connect. The last parameter is not used.
sk_address* sk_resolve(const char* host, std::string* canonical, int) {
    auto* a = new sk_address;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    // A literal address is taken as typed, without asking a resolver.
    hints.ai_flags |= AI_NUMERICHOST;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    bool literal = rc == 0;
    if (!literal) {
        hints.ai_flags &= ~AI_NUMERICHOST;
        rc = getaddrinfo(host, nullptr, &hints, &res);
    }
    if (rc != 0) {
        switch (rc) {
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
            a->error = "Host does not exist";
            break;
        case EAI_AGAIN: a->error = "Temporary name service failure"; break;
        default: a->error = "gethostbyname: unknown error"; break;
        }
        return a;
    }
    for (addrinfo* p = res; p; p = p->ai_next) {
        // Other families must be dropped here, because sk_getaddr and sk_connect treat whatever is
        // not AF_INET as IPv6.
        if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
        if (p->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage ss{};
        memcpy(&ss, p->ai_addr, p->ai_addrlen);
        a->addresses.push_back(ss);
        a->lengths.push_back(p->ai_addrlen);
    }
    if (canonical) {
        std::string name = literal || !res->ai_canonname ? std::string(host) : std::string(res->ai_canonname);
        if (name.size() > 8191) name.resize(8191);
        *canonical = name;
    }
    freeaddrinfo(res);
    // A lookup can succeed and still leave no usable address; an empty list must carry an error,
    // as try_connect indexes it unchecked.
    if (a->addresses.empty()) {
        a->error = "Host does not exist";
        return a;
    }
    a->family = a->addresses[0].ss_family;
    return a;
}

// At the last address it returns false and leaves current where it is.
bool sk_next_address(sk_address* a) {
    if (!a || a->current + 1 >= a->addresses.size()) return false;
    a->current++;
    a->family = a->addresses[a->current].ss_family;
    return true;
}

void sk_getaddr(const sk_address* a, char* buf, size_t size) {
    if (!size) return;
    buf[0] = 0;
    if (!a || a->current >= a->addresses.size()) return;
    char text[INET6_ADDRSTRLEN] = "";
    const sockaddr_storage& ss = a->addresses[a->current];
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, text, sizeof text);
    snprintf(buf, size, "%s", text);
}

void sk_release_address(sk_address* a) { delete a; }

sk_socket* sk_connect(fd_watch_registry* reg, sk_address* addr, int port, bool oobinline, bool nodelay,
                      bool keepalive, const sk_owner& owner) {
    auto* s = new sk_socket;
    bufchain_init(&s->output);
    s->registry = reg;
    s->owner = owner;
    s->oobinline = oobinline;
    s->nodelay = nodelay;
    s->keepalive = keepalive;
    s->port = port;
    s->addr = addr;
    // The port is written into every address in network byte order now, so later attempts can pass
    // them to connect unchanged.
    for (size_t i = 0; i < addr->addresses.size(); i++) {
        sockaddr_storage& ss = addr->addresses[i];
        if (ss.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(uint16_t(port));
        else
            reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(uint16_t(port));
    }
    // If no attempt starts, the socket is still returned, with the last failure in error and no
    // on_closing call. The caller must check error and free the socket with sk_close.
    if (try_connect(s) != 0) try_remaining(s);
    return s;
}

void sk_close(sk_socket* s) {
    if (!s) return;
    close_handle(s);
    bufchain_clear(&s->output);
    if (s->addr) sk_release_address(s->addr);
    delete s;
}

// New data joins the end of the queue even when the socket could take it at once, which keeps the
// byte order. Before the connect finishes it just waits there.
size_t sk_write(sk_socket* s, const void* data, size_t len) {
    if (len && !bufchain_add(&s->output, data, len)) s->pending_error = ENOMEM;
    if (s->handle >= 0 && s->writable) send_queued(s);
    else register_readiness(s);
    return bufchain_size(&s->output);
}

size_t sk_queued(const sk_socket* s) { return bufchain_size(&s->output); }

void sk_set_frozen(sk_socket* s, bool frozen) {
    if (s->frozen == frozen) return;
    s->frozen = frozen;
    if (!frozen && s->frozen_readable && s->handle >= 0) {
        char c;
        (void)::recv(s->handle, &c, 1, MSG_PEEK);
    }
    s->frozen_readable = false;
    register_readiness(s);
}

void sk_event(void* owner, int fd, int event) {
    auto* s = static_cast<sk_socket*>(owner);
    // Drops an event meant for a handle that has since been closed or replaced.
    if (!s || s->handle != fd) return;
    noise(s, event);
    switch (event) {
    case FD_WATCH_EXCEPT:
        s->at_mark_pending = true;
        break;
    case FD_WATCH_READ:
        handle_readable(s);
        break;
    case FD_WATCH_WRITE:
        if (!s->connected) {
            // Writability ends a connect; SO_ERROR says whether it worked.
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(s->handle, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
            if (err) {
                // The owner may have freed s in on_closing, so nothing may follow but the return.
                attempt_failed(s, err);
                return;
            }
            s->connected = s->writable = true;
            register_readiness(s);
            if (!bufchain_size(&s->output)) return;
        }
        {
            size_t before = bufchain_size(&s->output);
            s->writable = true;
            send_queued(s);
            size_t after = bufchain_size(&s->output);
            // Reported only when the queue shrank: from 5000 to 2000 bytes gives on_sent 2000,
            // while a send that took nothing stays silent.
            if (after < before && s->owner.on_sent) s->owner.on_sent(s->owner.ctx, after);
        }
        break;
    default:
        break;
    }
}
