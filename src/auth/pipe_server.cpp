/*
 * Runs the helper's serving loop: wait for a client or the stop descriptor, read one request, let
 * kvauth_handle_request() answer it, send the reply and close. One buffer carries both request and
 * reply, so clients are served strictly in turn. Trouble with a single client is logged or skipped
 * and the loop goes on; a quit request or a readable stop descriptor ends it.
 */
#include "auth/pipe_server.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "common/wipe.h"
#include "platform/env.h"
#include "ui/popup_protocol.h"

namespace {

// A client that connects and never finishes its request must not keep the
// helper from everyone else.
constexpr int request_read_ms = 5000;

// ms must stay below 1000, since tv_nsec has to be less than a full second; 100 gives 100000000.
void sleep_ms(int ms) {
    timespec ts{0, long(ms) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Looks without waiting and consumes nothing, so a stop byte stays visible to later checks.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// Waits for a client or the stop signal: true when a connection is pending.
bool wait_for_client(int listen_fd, int stop_fd, const kvauth_idle& idle) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (idle.wait) idle.wait(idle.ctx, listen_fd, stop_fd);
    // After idle.wait a descriptor is already ready, so poll() only collects the events with
    // timeout 0; without it, -1 blocks.
    while (poll(p, 2, idle.wait ? 0 : -1) < 0)
        if (errno != EINTR) return false;
    // Stop wins when both descriptors are ready.
    return !(p[1].revents & POLLIN) && (p[0].revents & POLLIN);
}

void reply(int c, const uint8_t* buf, size_t size, const pmpipe_log& log) {
    size_t written = 0;
    while (written < size) {
        // May send only part: after 100 of 260 bytes the next call starts at buf + 100 with 160
        // left.
        ssize_t w = send(c, buf + written, size - written, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            log.line("DosWrite error: return code = %d\n", errno);
            break;
        }
        written += size_t(w);
    }
    log.line("writen %d\n", int(written));
}

}  // namespace

void pmpipe_log::line(const char* fmt, ...) const {
    if (path.empty()) return;
    FILE* f = std::fopen(path.c_str(), "a");
    if (!f) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
    std::fclose(f);
}

pmpipe_log pmpipe_log_from_env() {
    const char* p = kv::env_get("RMTS_LOG_PMPIPE");
    return {p ? p : ""};
}

serve_end kvauth_serve(const kv::popup_listener& listener, const kvauth_dialogs& dialogs,
                       int stop_fd, const pmpipe_log& log, kvauth_idle idle) {
    kv::secret_bytes buf(popup_message_max, 0);
    for (;;) {
        if (!wait_for_client(listener.fd, stop_fd, idle)) {
            if (readable(stop_fd)) return serve_end::terminated;
            continue;
        }
        int c = kv::popup_accept(listener, 0);
        if (c == -EPERM || c == -EAGAIN || c == -ETIMEDOUT) continue;  // refused peer, or gone
        if (c < 0) {
            log.line("DosConnectNPipe error: return code = %d\n", -c);
            // Keeps a lasting accept error from turning the loop into a busy one.
            sleep_ms(100);
            continue;
        }
        log.line("Reading data from pipe 0x%08X...\n", unsigned(c));
        long n = kv::popup_read_all(c, buf.data(), buf.size(), request_read_ms);
        if (n < 0) {
            log.line("DosRead error: return code = %d\n", int(-n));
            close(c);
            continue;
        }
        kvauth_result r = kvauth_handle_request(buf.data(), size_t(n), dialogs);
        // Checked again after the dialog, because a stop request also closes it; the client then
        // gets no reply.
        if (r.stop || readable(stop_fd)) {
            kv::smemclr(buf.data(), buf.size());
            close(c);
            return r.stop ? serve_end::quit : serve_end::terminated;
        }
        log.line("cbWrite %d\n", int(r.reply_size));
        if (r.reply_size) reply(c, buf.data(), r.reply_size, log);
        kv::smemclr(buf.data(), buf.size());
        if (close(c) != 0) {
            log.line("DosDisConnectNPipe error: return code = %d\n", errno);
            sleep_ms(100);
        }
    }
}
