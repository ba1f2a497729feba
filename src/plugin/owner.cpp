// The thread that owns a connection once it is up. It alone runs the pump
// (socket reads, the packet layer, channel windows), the timers (keep-alive
// and re-keying, idle or not) and the SFTP reader, which files each whole
// reply on its request record. Operations of any thread send their requests
// themselves and wait on the connection's condition variable for their own
// records; the lock is released while the owner waits on the sockets and
// while an operation waits for its reply.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "plugin/resource.h"

namespace {

using steady = std::chrono::steady_clock;

// The longest the owner sleeps without a timer due; any event ends it early.
constexpr long idle_wait_ms = 60000;

bool backend_alive(connection_context* ctx) {
    return ctx->backend && ctx->backend_handle && ctx->backend->exitcode(ctx->backend_handle) < 0;
}

// Whether the receive buffer holds a whole reply (or a length the reader
// refuses, which it logs before it fails).
bool reply_held(const sftp_receive_state& rs) {
    if (rs.reply) return !rs.wanted;
    if (rs.held < 4) return false;
    uint32_t len = kv::get_u32_be(rs.pending + rs.start);
    return !len || len > SFTP_MAX_PACKET_LENGTH || rs.held - 4 >= len;
}

bool any_reply_held(connection_context* ctx) {
    for (int lane = 0; lane <= ctx->lanes_up; lane++)
        if (reply_held(*channel_receive(ctx, lane))) return true;
    return false;
}

// The next reply, whose length has come but not all of it, gets a buffer of
// its own: what is held moves there, and the rest arrives in place (a DATA
// reply is copied once less). False when memory ran out.
bool start_reply_in_place(sftp_receive_state& rs) {
    if (rs.reply || rs.target || rs.held < 4 || reply_held(rs)) return true;
    size_t len = kv::get_u32_be(rs.pending + rs.start);
    sftp_buffer buf = sftp_buffer_alloc(len);
    if (!buf) return false;
    size_t have = rs.held - 4;
    if (have) memcpy(buf.get(), rs.pending + rs.start + 4, have);
    pending_consume(rs, rs.held);
    rs.target = buf.get() + have;
    rs.wanted = len - have;
    rs.reply = std::move(buf);
    rs.reply_length = len;
    return true;
}

// The next whole reply of a lane: the one filled in place, or one read
// from the held bytes.
sftp_packet_ptr take_reply(sftp_state* st, sftp_receive_state& rs) {
    if (!rs.reply) return sftp_receive_packet(st);
    rs.target = nullptr;
    return sftp_pkt_from_bytes(std::move(rs.reply), rs.reply_length);
}

// Files every whole reply the receive buffers hold, each on its channel's
// request; false when a stream can no longer be trusted.
bool file_held_replies(connection_context* ctx) {
    for (int lane = 0; lane <= ctx->lanes_up; lane++) {
        sftp_state* st = channel_sftp(ctx, lane);
        sftp_receive_state& rs = *channel_receive(ctx, lane);
        while (reply_held(rs)) {
            sftp_packet_ptr pkt = take_reply(st, rs);
            if (!pkt) return false;
            sftp_file_reply(st, std::move(pkt));
        }
        if (!start_reply_in_place(rs)) {
            st->set_error(-1, "Out of memory!");
            return false;
        }
    }
    return true;
}

// Whether every lane in use still runs: one that closed takes its requests
// with it, so the connection ends as a whole.
bool lanes_alive(connection_context* ctx) {
    for (int lane = 1; lane <= ctx->lanes_up; lane++)
        if (ctx->backend->lane_state(ctx->backend_handle, lane) != 1) return false;
    return true;
}

// The connection is gone. Replies already filed stay with their records
// for the operations that wait on them; the next operation (or log-off)
// frees the rest.
void drop(connection_context* ctx, const char* why) {
    diag_log("Connection lost: %s\n", why);
    ctx->dead = true;
    if (ctx->resource) {
        ctx->resource->connected = false;
        ctx->resource->link_state = 12;
    }
}

// One wait on the sockets and what it brought. The lock is held on entry
// and on return.
void owner_round(connection_context* ctx, std::unique_lock<std::mutex>& lk) {
    // Replies that came in before the owner took the stream over.
    if (any_reply_held(ctx)) {
        if (!file_held_replies(ctx)) drop(ctx, "the SFTP stream is out of step");
        return;
    }
    uint32_t epoch = ctx->sftp.epoch;
    uint32_t next = 0;
    bool timer_pending = timer_run_due(ctx, frontend_tick_ms(), &next) != 0;
    if (!backend_alive(ctx)) return drop(ctx, "the SSH session has ended");
    // The channels' data the callers queued: the owner seals it (without the
    // lock) and gives the socket as much as it takes.
    if (ctx->backend->flush) {
        ctx->backend->flush(ctx->backend_handle);
        if (ctx->owner_stop || !ctx->stream_owned || ctx->dead || ctx->sftp.epoch != epoch) return;
        if (!backend_alive(ctx)) return drop(ctx, "the SSH session has ended");
    }
    fd_set rset, wset, xset;
    int maxfd;
    int n = pump_collect(ctx, &rset, &wset, &xset, &maxfd);
    if (n <= 0 || ctx->wake_fd >= FD_SETSIZE) return drop(ctx, "no socket to wait on");
    std::vector<int> fds(ctx->pump_fds, ctx->pump_fds + n);
    FD_SET(ctx->wake_fd, &rset);
    maxfd = std::max(maxfd, ctx->wake_fd);
    long wait_ms = idle_wait_ms;
    if (timer_pending) wait_ms = std::clamp<long>(int32_t(next - frontend_tick_ms()), 1, idle_wait_ms);
    timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};

    ctx->owner_selecting = true;
    lk.unlock();
    int ret = select(maxfd + 1, &rset, &wset, &xset, &tv);
    int err = errno;
    lk.lock();
    ctx->owner_selecting = false;
    if (ret > 0 && FD_ISSET(ctx->wake_fd, &rset)) {
        uint64_t count;
        ssize_t got = read(ctx->wake_fd, &count, sizeof count);
        (void)got;
    }
    ctx->wake_pending = false;
    // Logged off or stopped meanwhile: the descriptors waited on are gone.
    if (ctx->owner_stop || !ctx->stream_owned || ctx->dead || ctx->sftp.epoch != epoch) return;
    if (ret < 0) {
        if (err == EINTR) return;
        return drop(ctx, strerror(err));
    }
    if (ret > 0) pump_dispatch(ctx, fds.data(), n, &rset, &wset, &xset);
    else if (timer_pending) ctx->timer_now = next;
    if (!file_held_replies(ctx)) drop(ctx, "the SFTP stream is out of step");
    else if (!backend_alive(ctx)) drop(ctx, "the SSH session has ended");
    else if (!lanes_alive(ctx)) drop(ctx, "an SFTP channel has closed");
}

void owner_main(connection_context* ctx) {
    std::unique_lock<std::mutex> lk(ctx->lock);
    while (!ctx->owner_stop) {
        if (!ctx->stream_owned || ctx->dead) {
            ctx->owner_work.wait(lk);
            continue;
        }
        owner_round(ctx, lk);
        ctx->owner_rounds++;
        ctx->changed.notify_all();
    }
}

}  // namespace

void owner_start(connection_context* ctx) {
    ctx->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ctx->connect_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ctx->owner = std::thread(owner_main, ctx);
}

void owner_stop(connection_context* ctx) {
    {
        std::lock_guard<std::mutex> g(ctx->lock);
        ctx->owner_stop = true;
        ctx->owner_work.notify_all();
        ctx->wake_pending = false;
        owner_wake(ctx);
    }
    if (ctx->owner.joinable()) ctx->owner.join();
    for (int* fd : {&ctx->wake_fd, &ctx->connect_wake_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void owner_take_stream(connection_context* ctx) {
    // Bytes already held are filed by the owner's first round.
    ctx->stream_owned = true;
    ctx->owner_work.notify_all();
}

void owner_wake(connection_context* ctx) {
    if (ctx->wake_fd < 0 || ctx->wake_pending) return;
    if (!ctx->owner_selecting && !ctx->owner_stop) return;  // it looks at everything before it waits again
    ctx->wake_pending = true;
    uint64_t one = 1;
    ssize_t put = write(ctx->wake_fd, &one, sizeof one);
    (void)put;
}

bool owner_wait_round(connection_context* ctx, steady::time_point deadline) {
    std::unique_lock<std::mutex> lk(ctx->lock, std::adopt_lock);
    uint64_t seen = ctx->owner_rounds;
    auto moved = [&] { return ctx->owner_rounds != seen || !ctx->stream_owned || ctx->dead; };
    if (deadline == steady::time_point::max()) ctx->changed.wait(lk, moved);
    else ctx->changed.wait_until(lk, deadline, moved);
    lk.release();
    return steady::now() < deadline;
}
