// Connecting, logging off, and the bracket's PreOp and PostOp.
#include <algorithm>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/fd_watch.h"
#include "common/log.h"
#include "common/tree234.h"
#include "common/wipe.h"
#include "plugin/resource.h"
#include "plugin/sftp_calls.h"

// Weak, so that the frame links (and tests run) before the SSH layer exists.
extern const backend_alg ssh_backend __attribute__((weak));

namespace {
const backend_alg* backend_override = nullptr;  // per process, tests only

// How long a log-off waits for the server to end the session at most, so
// that log-off and unmount act within a second whatever is in flight.
constexpr int logoff_grace_ms = 500;

char* copy_text(const char* s) {
    size_t n = strlen(s) + 1;
    char* p = static_cast<char*>(malloc(n));
    if (p) memcpy(p, s, n);
    return p;
}

uint32_t schedule_for_pool(void* owner, int ticks, kv::pool_timer_fn fn, void* timer_ctx) {
    return timer_schedule(static_cast<connection_context*>(owner), ticks, fn, timer_ctx);
}
}  // namespace

void set_backend_for_tests(const backend_alg* backend) { backend_override = backend; }
const backend_alg* plugin_backend() { return backend_override ? backend_override : &ssh_backend; }

connection_context::connection_context() : sftp(&stream) {
    for (int i = 0; i < max_channels - 1; i++) {
        lanes[i].stream.ctx = this;
        lanes[i].stream.lane = unsigned(i + 1);
        lanes[i].sftp.stream = &lanes[i].stream;
    }
    random_pool.schedule = schedule_for_pool;
    random_pool.schedule_owner = this;
}

connection_context::~connection_context() {
    // The pool's state predicts the next session keys and padding.
    kv::pool_clear(&random_pool);
    free(current_dir);
    free(home_dir);
    free(pump_fds);
}

void log_repeat_after_drop() { diag_log("The connection broke during the request: repeating it on a new connection\n"); }

void SftpResource::NoticeClosedConnection() {
    std::vector<pollfd> fds;
    int mask, iter;
    for (int fd = fd_watch_first(ctx.socket_registry, &mask, &iter); fd >= 0;
         fd = fd_watch_next(ctx.socket_registry, &mask, &iter))
        if (mask & FD_WATCH_READ) fds.push_back({fd, POLLIN, 0});
    if (fds.empty() || poll(fds.data(), nfds_t(fds.size()), 0) <= 0) return;
    // Readable now: the pump takes what came (the server's end among it)
    // without waiting.
    if (network_pump(&ctx) >= 0 && ctx.backend && ctx.backend->exitcode(ctx.backend_handle) < 0) return;
    diag_log("The server closed the connection; connecting again\n");
    ctx.sftp.set_error(-1, "the server closed the connection\n");
    LogOff();
    sftp_clear_error();
}

uint32_t SftpResource::PreOp() {
    // What this thread's last operation met is not this one's.
    sftp_clear_error();
    // A log-off in progress ends first; the next connection is a new one.
    // Waited for by itself: the owner's rounds stop once the connection is
    // gone, and a wait for them would return at once, the lock never let go.
    if (ctx.closing) {
        std::unique_lock<std::mutex> lk(ctx.lock, std::adopt_lock);
        ctx.changed.wait(lk, [this] { return !ctx.closing; });
        lk.release();
    }
    if (ctx.dead) DropConnection();
    // The owner thread notices a closed connection itself.
    if (connected && !ctx.stream_owned) NoticeClosedConnection();
    if (!connected && !operation_may_connect()) return KV_OK;
    if (!connected) {
        uint32_t rc = Connect();
        operation_note_session(ctx.session);
        if (rc == KV_OK) SettleOnConnection();
        return rc;
    }
    operation_note_session(ctx.session);
    uint32_t next;
    timer_run_due(&ctx, frontend_tick_ms(), &next);
    SettleOnConnection();
    return KV_OK;
}

void SftpResource::SettleOnConnection() {
    // Open files are where the renames their callers gave up on left them
    // before anything opens one by its path.
    if (unsettled_renames.empty()) return;
    SettleRenames(true);
    // What those asked is not this operation's result.
    sftp_clear_error();
}

uint32_t SftpResource::PostOp(uint32_t result) {
    // This operation's own requests met a lost stream; another's may have
    // broken it meanwhile, which logs off as well but is not this result.
    // That request may have been on a lane: file data goes there, and a read
    // that lost it must be repeated like one on the session channel, not
    // handed back short (which the kernel takes for the end of the file).
    const sftp_state* lost_on = sftp_error_type(&ctx.sftp) == -1 ? &ctx.sftp : nullptr;
    for (const sftp_lane& l : ctx.lanes)
        if (!lost_on && sftp_error_type(&l.sftp) == -1) lost_on = &l.sftp;
    bool lost = lost_on != nullptr;
    if (lost || sftp_broken(&ctx.sftp)) {
        // Only the connection this operation ran on: another thread may have
        // connected anew while it waited.
        if (ctx.session == operation_session() && (connected || ctx.dead)) {
            diag_log("Logging off: %s", lost ? sftp_error_text(lost_on) : sftp_broken_text(&ctx.sftp));
            LogOff();
        }
    }
    sftp_clear_error();
    if (lost) {
        operation_note_drop();
        // A file whose writes went unanswered says so (EIO); anything else
        // lost its connection.
        if (result != KV_SERVER_FAILURE) result = KV_NOT_CONNECTED;
    }
    if (ctx.user_abandoned) {
        ctx.user_abandoned = 0;
        result = KV_ACCESS_DENIED;
    }
    return result;
}

// Frees what a connection holds, except the back end (LogOff steps 2 to 4).
static void release_connection(connection_context& ctx) {
    free(ctx.current_dir);
    free(ctx.home_dir);
    ctx.current_dir = ctx.home_dir = nullptr;
    // The network layer closed its sockets when the back end was freed.
    fd_watch_free(ctx.socket_registry);
    ctx.socket_registry = nullptr;
    freetree234(ctx.socket_list);
    ctx.socket_list = nullptr;
    receive_state_clear(&ctx);
}

static void free_backend(connection_context& ctx) {
    // The owner may be opening a packet of this connection without the lock.
    if (ctx.owner_unlocked) {
        std::unique_lock<std::mutex> lk(ctx.lock, std::adopt_lock);
        ctx.changed.wait(lk, [&] {
            if (ctx.owner_unlocked) ctx.unlocked_waited = true;
            return !ctx.owner_unlocked;
        });
        lk.release();
    }
    if (ctx.backend && ctx.backend_handle) ctx.backend->free(ctx.backend_handle);
    sftp_drop_requests(&ctx.sftp);
    lanes_drop(&ctx);
    // What idle files read ahead went with the table; files in an
    // operation take their own queues off the count.
    if (ctx.resource) ctx.resource->DropIdleReads();
    ctx.backend = nullptr;
    ctx.backend_handle = nullptr;
}

// Log-off while the owner thread has the stream: every waiting operation
// gets its error at once, the server has a moment to end the session, and
// the connection goes whatever is in flight.
static void log_off_owned(SftpResource& r, connection_context& ctx) {
    using steady = std::chrono::steady_clock;
    ctx.closing = true;
    ctx.changed.notify_all();
    if (ctx.backend && !sftp_broken(&ctx.sftp)) {
        ctx.backend->special(ctx.backend_handle, TS_EOF);
        owner_wake(&ctx);
        int timeout_ms = std::min(r.settings.GetTimeout() * 1000, logoff_grace_ms);
        auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
        while (ctx.stream_owned && !ctx.dead && ctx.backend && ctx.backend->exitcode(ctx.backend_handle) < 0 &&
               owner_wait_round(&ctx, deadline)) {
        }
    }
    if (ctx.stream_owned) r.DropConnection();
    ctx.closing = false;
    ctx.changed.notify_all();
}

void SftpResource::DropConnection() {
    // Replies that came for renames their callers gave up on go with the tables.
    SettleRenames(false);
    ctx.stream_owned = false;
    ctx.dead = false;
    free_backend(ctx);
    release_connection(ctx);
    connected = false;
    link_state = 12;
    ctx.changed.notify_all();
}

void SftpResource::LogOff() {
    if (ctx.dead) return DropConnection();
    if (!connected) return;
    // Another thread is logging off: the next operation waits for it (PreOp).
    if (ctx.closing) return;
    SettleRenames(false);
    if (ctx.stream_owned) return log_off_owned(*this, ctx);
    if (ctx.backend) {
        if (!sftp_broken(&ctx.sftp)) {
            ctx.backend->special(ctx.backend_handle, TS_EOF);
            // Wait for the server to close the session, but not forever: a
            // dead server must not hang log-off and unmount.
            ctx.logoff_wait = true;
            ctx.logoff_deadline = frontend_tick_ms() + uint32_t(settings.GetTimeout()) * 1000u;
            unsigned char byte;
            // Ends when the server closes (the usual case), fails or the
            // deadline passes: the connection goes either way.
            (void)frontend_receive(&ctx, &byte, 1);
            ctx.logoff_wait = false;
        }
        free_backend(ctx);
    }
    release_connection(ctx);
    connected = false;
    link_state = 12;
}

namespace {

// Runs one exchange with the server and keeps the shortest time any took as
// the connection's round trip (each is one; the shortest leaves out a busy
// moment of either machine).
template <class F>
auto timed_exchange(connection_context& ctx, F exchange) {
    auto started = std::chrono::steady_clock::now();
    auto result = exchange();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (ctx.round_trip_ms <= 0 || ms < ctx.round_trip_ms) ctx.round_trip_ms = ms;
    return result;
}

}  // namespace

// Resolves the home directory and the default directory (steps 7 and 8).
void SftpResource::ResolveDirectories() {
    sftp_reply r = timed_exchange(ctx, [&] { return sftp_await(&ctx.sftp, sftp_request_realpath(&ctx.sftp, ".")); });
    auto home = sftp_reply_realpath(&ctx.sftp, std::move(r.pkt), std::move(r.req));
    if (home) {
        diag_log("Remote working directory is %s\n", home.value.c_str());
        ctx.home_dir = copy_text(home.value.c_str());
    } else {
        diag_log("Warning: failed to resolve home directory: %s\n", home.text);
        ctx.home_dir = copy_text(".");
    }
    ctx.current_dir = ctx.home_dir ? copy_text(ctx.home_dir) : nullptr;

    const char* dir = settings.GetDefaultDir();
    if (!*dir) return;
    if (!strcmp(dir, "/") || !strcmp(dir, "\\")) {
        settings.SetResolvedDefaultDir("");
        return;
    }
    r = timed_exchange(ctx, [&] { return sftp_await(&ctx.sftp, sftp_request_realpath(&ctx.sftp, dir)); });
    auto resolved = sftp_reply_realpath(&ctx.sftp, std::move(r.pkt), std::move(r.req));
    if (resolved) {
        diag_log("Remote default directory is %s\n", resolved.value.c_str());
        // The server's root is the empty default directory, as "/" given
        // directly is; kept as "/" every child path would start with "//".
        settings.SetResolvedDefaultDir(resolved.value == "/" ? "" : resolved.value.c_str());
    } else {
        diag_log("Warning: failed to resolve default directory: %s\n", resolved.text);
        snprintf(ctx.default_dir_error, sizeof ctx.default_dir_error, "%s", resolved.text);
        settings.SetResolvedDefaultDir("");
    }
}

// Connection steps 1 to 6: the back end up and the SFTP session started.
static bool start_session(connection_context& ctx, SftpSettings& settings, ssh_settings& ssh) {
    failure_clear(&ctx);
    ctx.credentials.offered = 0;
    ctx.socket_registry = fd_watch_new();
    ctx.socket_list = newtree234(nullptr);
    if (!ctx.socket_registry || !ctx.socket_list) return false;
    const char* why = nullptr;
    if (!FillSshSettings(settings, &ssh, &why)) {
        diag_log("ssh_init: %s\n", why);
        return false;
    }
    ssh.protocol_preference = 2;
    ctx.backend = plugin_backend();
    if (!ctx.backend) {
        diag_log("ssh_init: %s\n", "no SSH back end");
        return false;
    }
    char* canonical = nullptr;
    const char* err = ctx.backend->init(&ctx.frontend, &ctx.backend_handle, &ssh, ssh.host, ssh.port, &canonical, 1, 0);
    free(canonical);
    if (err) {
        diag_log("ssh_init: %s\n", err);
        failure_note_event(&ctx, err);
        return false;
    }
    if (ctx.backend->provide_logctx) ctx.backend->provide_logctx(ctx.backend_handle, nullptr);
    while (ctx.backend->sendok(ctx.backend_handle) != 1) {
        if (network_pump(&ctx) < 0) {
            diag_log("ssh_init: error during SSH connection setup\n");
            return false;
        }
    }
    // INIT and VERSION, the limits and the directories below are one round
    // trip each: the measure of the network.
    ctx.round_trip_ms = 0;
    int ok = timed_exchange(ctx, [&] {
        sftp_send_init(&ctx.sftp);
        return sftp_take_version(&ctx.sftp);
    });
    // Without limits offered there is no exchange to time.
    if (ok && ctx.sftp.extensions.offered(SFTP_EXT_LIMITS))
        ok = timed_exchange(ctx, [&] { return sftp_query_limits(&ctx.sftp); });
    else if (ok)
        ok = sftp_query_limits(&ctx.sftp);
    if (!ok) {
        diag_log("Fatal: unable to initialise SFTP: %s\n", sftp_error_text(&ctx.sftp));
        // A session that ends before SFTP speaks: no sftp-server behind it.
        failure_note(&ctx, "nosftp", "", false);
        return false;
    }
    return true;
}

uint32_t SftpResource::Connect() {
    ctx.refusal[0] = 0;
    // Open files and listings of an earlier session wait for this one.
    if (ctx.session) {
        link_state = 14;
        diag_log("Connecting again to %s\n", settings.GetHost());
    }
    if (start_session(ctx, settings, ssh)) {
        ReadTransferLimits(settings, &ctx.limits);
        ResolveDirectories();
        start_lanes(&ctx);
        ctx.credentials.credentials_confirmed = 1;
        ctx.user_abandoned = 0;
        ctx.session++;
        connected = true;
        link_state = 13;
        owner_take_stream(&ctx);
        return KV_OK;
    }
    // Nobody else will say why open files and the next operations fail.
    if (ctx.session)
        diag_log("Could not connect again (%s): %s\n", ctx.failure.cause[0] ? ctx.failure.cause : "failed",
                 ctx.failure.detail[0] ? ctx.failure.detail : "see above");
    // Whatever was typed may be what failed: it is asked for again. A
    // server that could not be reached refused nothing: a later attempt
    // logs in with what worked before.
    const char* cause = ctx.failure.cause;
    bool unreached = !strcmp(cause, "refused") || !strcmp(cause, "timeout") || !strcmp(cause, "network") ||
                     !strcmp(cause, "resolve");
    if (!(unreached && ctx.credentials.credentials_confirmed)) {
        kv::smemclr(ctx.credentials.cached_user, sizeof ctx.credentials.cached_user);
        ctx.credentials.cached_secret.clear();
        ctx.credentials.credentials_confirmed = 0;
    }
    free_backend(ctx);
    release_connection(ctx);
    link_state = 12;
    return KV_NOT_CONNECTED;
}
