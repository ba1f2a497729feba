// The network pump: one select over the connection's registered sockets,
// bounded by the next due timer and, while a connection is being set up, by
// the time-out setting (one time-out longer per earlier failure).
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/alloc.h"
#include "common/fd_watch.h"
#include "common/log.h"
#include "plugin/resource.h"

// Collects the registered descriptors into ctx->pump_fds and the sets.
int pump_collect(connection_context* ctx, fd_set* rset, fd_set* wset, fd_set* xset, int* maxfd) {
    FD_ZERO(rset);
    FD_ZERO(wset);
    FD_ZERO(xset);
    *maxfd = -1;
    int n = 0, mask, iter;
    for (int fd = fd_watch_first(ctx->socket_registry, &mask, &iter); fd >= 0;
         fd = fd_watch_next(ctx->socket_registry, &mask, &iter)) {
        if (n >= ctx->pump_fds_size) {
            int size = n + 16;
            void* grown = kv::saferealloc(ctx->pump_fds, size_t(size), sizeof(int));
            if (!grown) return -1;
            ctx->pump_fds = static_cast<int*>(grown);
            ctx->pump_fds_size = size;
        }
        if (fd >= FD_SETSIZE) return -1;  // select cannot watch it
        ctx->pump_fds[n++] = fd;
        if (mask & FD_WATCH_READ) FD_SET(fd, rset);
        if (mask & FD_WATCH_WRITE) FD_SET(fd, wset);
        if (mask & FD_WATCH_EXCEPT) FD_SET(fd, xset);
        if (fd > *maxfd) *maxfd = fd;
    }
    return n;
}

bool pump_dispatch(connection_context* ctx, const int* fds, int n, fd_set* rset, fd_set* wset, fd_set* xset) {
    ctx->timer_now = frontend_tick_ms();
    bool fd0_readable = false;
    for (int i = 0; i < n; i++) {
        int fd = fds[i];
        if (FD_ISSET(fd, xset)) fd_watch_dispatch(ctx->socket_registry, fd, FD_WATCH_EXCEPT);
        if (FD_ISSET(fd, rset)) {
            if (fd == 0) fd0_readable = true;
            fd_watch_dispatch(ctx->socket_registry, fd, FD_WATCH_READ);
        }
        if (FD_ISSET(fd, wset)) fd_watch_dispatch(ctx->socket_registry, fd, FD_WATCH_WRITE);
    }
    return fd0_readable;
}

int network_pump(connection_context* ctx) {
    // Where the set-up wait times out: a wake of the lock's waiters (an
    // interrupt of another caller) does not start it again.
    bool setup_bounded = false;
    uint32_t setup_deadline = 0;
    for (;;) {
        int mask, iter;
        if (fd_watch_first(ctx->socket_registry, &mask, &iter) < 0) return -1;  // no socket left

        uint32_t next = 0;
        bool timer_pending = timer_run_due(ctx, frontend_tick_ms(), &next) != 0;
        // Collected after the timers, which may change the registry.
        fd_set rset, wset, xset;
        int maxfd;
        int n = pump_collect(ctx, &rset, &wset, &xset, &maxfd);
        if (n <= 0) return -1;

        long wait_ms = 0;
        if (timer_pending) {
            int32_t left = int32_t(next - frontend_tick_ms());
            wait_ms = left < 1 ? 1 : left;
        }
        // A connect given up before this wait (its wake already taken).
        if (connect_given_up(ctx)) return -1;
        bool setting_up = !ctx->resource || !ctx->resource->connected;
        int32_t timeout = ctx->resource ? ctx->resource->settings.GetTimeout() : 10;
        bool timeout_wait = false;
        long long limit_s = (long long)(ctx->timeout_count + 1) * timeout;
        if (!timer_pending || timeout < wait_ms / 1000) {
            wait_ms = long(limit_s * 1000 > 0x7fffffff ? 0x7fffffff : limit_s * 1000);
            timeout_wait = setting_up;
        }
        if (timeout_wait && !setup_bounded) {
            setup_bounded = true;
            setup_deadline = frontend_tick_ms() + uint32_t(wait_ms);
        } else if (timeout_wait) {
            int32_t left = int32_t(setup_deadline - frontend_tick_ms());
            wait_ms = left < 0 ? 0 : left;
        }
        bool logoff_bound = false;
        if (ctx->logoff_wait) {
            int32_t left = int32_t(ctx->logoff_deadline - frontend_tick_ms());
            if (left <= 0) return -1;
            if (left < wait_ms) {
                wait_ms = left;
                logoff_bound = true;
            }
        }
        // While an operation connects, the lock goes during the wait, so
        // that a log-off or an interrupt reaches it: both break the wait.
        const int wake = ctx->connect_wake_fd;
        bool let_go = ctx->connecting && wake >= 0 && wake < FD_SETSIZE;
        if (let_go) {
            FD_SET(wake, &rset);
            if (wake > maxfd) maxfd = wake;
            ctx->lock.unlock();
        }
        timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
        int ret = select(maxfd + 1, &rset, &wset, &xset, &tv);
        int err = errno;
        bool woken = false;
        if (let_go) {
            ctx->lock.lock();
            if (ret > 0 && FD_ISSET(wake, &rset)) {
                uint64_t count;
                ssize_t got = read(wake, &count, sizeof count);
                (void)got;
                FD_CLR(wake, &rset);
                ret--;
                woken = true;
            }
            if (connect_given_up(ctx)) return -1;
            if (woken && ret == 0) continue;
        }
        if (ret < 0) {
            if (err == EINTR) continue;
            return -1;
        }
        if (ret == 0) {
            if (timeout_wait) {
                diag_log("Timed out after %d seconds (count %d)!!!\n", int(limit_s), ctx->timeout_count);
                failure_note(ctx, "timeout", "", true);
                ctx->timeout_count++;
                return -1;
            }
            if (logoff_bound) return -1;
            if (timer_pending) ctx->timer_now = next;
            continue;
        }
        return pump_dispatch(ctx, ctx->pump_fds, n, &rset, &wset, &xset) ? 1 : 0;
    }
}

bool connect_given_up(const connection_context* ctx) {
    return ctx->connecting && (ctx->connect_abort || operation_interrupted());
}

void pump_wake(connection_context* ctx) {
    if (ctx->connect_wake_fd < 0) return;
    uint64_t one = 1;
    ssize_t put = write(ctx->connect_wake_fd, &one, sizeof one);
    (void)put;
}
