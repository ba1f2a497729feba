// The front-end hooks that need the connection context: the SFTP byte
// stream, the logs, the user-abandoned mark, the pool, timers and sockets,
// and what the prompt code needs of the resource.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/alloc.h"
#include "common/log.h"
#include "platform/tick.h"
#include "plugin/resource.h"

uint32_t frontend_tick_ms() { return kv::tick_ms(); }

// A drained pending buffer up to this size is kept for the next round.
constexpr size_t pending_kept = 1 << 20;

// Appends bytes nobody waits for yet to the pending buffer. Reads take from
// the front without moving the rest; the held bytes move down only when the
// tail has no room, and the buffer grows by doubling, so a burst of replies
// costs a copy of each byte, not one per reply.
static bool keep_pending(sftp_receive_state& rs, const unsigned char* p, size_t n) {
    if (rs.start + rs.held + n > rs.capacity) {
        if (rs.held + n <= rs.capacity) {
            memmove(rs.pending, rs.pending + rs.start, rs.held);
        } else {
            size_t cap = rs.held + n < 4096 ? 4096 : rs.held + n;
            if (cap < 2 * rs.capacity) cap = 2 * rs.capacity;
            void* grown = kv::safemalloc(cap, 1);
            if (!grown) return false;
            if (rs.held) memcpy(grown, rs.pending + rs.start, rs.held);
            kv::safefree(rs.pending);
            rs.pending = static_cast<unsigned char*>(grown);
            rs.capacity = cap;
        }
        rs.start = 0;
    }
    memcpy(rs.pending + rs.start + rs.held, p, n);
    rs.held += n;
    return true;
}

void pending_consume(sftp_receive_state& rs, size_t n) {
    rs.held -= n;
    rs.start += n;
    // Drained: a buffer of common size is kept for the next round, which
    // would otherwise take as much again from the owner's heap, around the
    // small replies it left there.
    if (!rs.held) {
        rs.start = 0;
        if (rs.capacity > pending_kept) {
            kv::safefree(rs.pending);
            rs.pending = nullptr;
            rs.capacity = 0;
        }
    }
}

int frontend_deliver(connection_context* ctx, int is_stderr, const void* data, size_t len) {
    return frontend_deliver_on(ctx, 0, is_stderr, data, len);
}

int frontend_deliver_on(connection_context* ctx, unsigned lane, int is_stderr, const void* data, size_t len) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (is_stderr) {
        for (size_t i = 0; i < len; i++) diag_log("%c", p[i]);
        return 0;
    }
    if (lane >= unsigned(max_channels)) return 0;
    sftp_receive_state& rs = *channel_receive(ctx, int(lane));
    if (!rs.started) return 0;  // nothing of this connection was asked for yet
    size_t n = len < rs.wanted ? len : rs.wanted;
    if (n) {
        memcpy(rs.target, p, n);
        rs.target += n;
        rs.wanted -= n;
    }
    if (len > n && !keep_pending(rs, p + n, len - n)) {
        // Losing stream bytes would desynchronise every later reply.
        channel_sftp(ctx, int(lane))->set_error(-1, "Out of memory!");
    }
    return 0;
}

int from_backend_untrusted(connection_context*, const char* data, size_t len) {
    for (size_t i = 0; i < len; i++) diag_log("%c", static_cast<unsigned char>(data[i]));
    return 0;
}

int frontend_receive(connection_context* ctx, void* buf, size_t len) { return frontend_receive_on(ctx, 0, buf, len); }

int frontend_receive_on(connection_context* ctx, unsigned lane, void* buf, size_t len) {
    if (lane >= unsigned(max_channels)) return 0;
    sftp_receive_state& rs = *channel_receive(ctx, int(lane));
    rs.started = true;
    rs.target = static_cast<unsigned char*>(buf);
    rs.wanted = len;
    if (rs.held) {
        size_t n = rs.held < len ? rs.held : len;
        memcpy(rs.target, rs.pending + rs.start, n);
        rs.target += n;
        rs.wanted -= n;
        pending_consume(rs, n);
    }
    int ok = 1;
    while (rs.wanted) {
        if (!ctx->backend || ctx->backend->exitcode(ctx->backend_handle) >= 0 ||
            (lane && ctx->backend->lane_state(ctx->backend_handle, int(lane)) < 0) || network_pump(ctx) < 0) {
            ok = 0;
            break;
        }
    }
    // Later deliveries go to the pending buffer, never into the caller's.
    rs.target = nullptr;
    rs.wanted = 0;
    return ok;
}

int frontend_send(connection_context* ctx, const void* data, size_t len) {
    if (ctx->backend && ctx->backend_handle)
        ctx->backend->send(ctx->backend_handle, static_cast<const char*>(data), int(len));
    // What the socket did not take waits for the owner to see it writable.
    owner_wake(ctx);
    return 1;
}

int frontend_send_on(connection_context* ctx, unsigned lane, const void* data, size_t len) {
    if (!lane) return frontend_send(ctx, data, len);
    int sent = -1;
    if (ctx->backend && ctx->backend_handle && ctx->backend->send_on)
        sent = ctx->backend->send_on(ctx->backend_handle, int(lane), static_cast<const char*>(data), int(len));
    // A lane that is gone ends the connection at the owner's next round.
    owner_wake(ctx);
    return sent == 0;
}

bool frontend_stream_owned(connection_context* ctx) { return ctx && ctx->stream_owned; }

int frontend_wait_reply(connection_context* ctx) {
    auto ended = [ctx] { return ctx->closing || ctx->dead || !ctx->stream_owned; };
    if (!operation_interrupted() && !ended()) {
        std::unique_lock<std::mutex> lk(ctx->lock, std::adopt_lock);
        uint64_t seen = ctx->owner_rounds;
        ctx->changed.wait(lk, [&] { return ctx->owner_rounds != seen || ended() || operation_interrupted(); });
        lk.release();
    }
    if (operation_interrupted()) return -1;
    return ended() ? 0 : 1;
}

void receive_state_clear(connection_context* ctx) {
    for (int lane = 0; lane < max_channels; lane++) {
        sftp_receive_state& rs = *channel_receive(ctx, lane);
        kv::safefree(rs.pending);
        rs = sftp_receive_state{};
    }
}

void frontend_log_char(connection_context*, int c) { diag_log("%c", c & 0xff); }
void frontend_log_event(connection_context* ctx, const char* text) {
    diag_log("%s\n", text);
    if (!ctx) return;
    snprintf(ctx->last_event, sizeof ctx->last_event, "%s", text);
    failure_note_event(ctx, text);
}

// A fatal text as one line of the log. The SSH layer logs the same text as
// an event just before: that line is not written twice.
static void log_fatal(connection_context* ctx, const char* fmt, va_list ap) {
    char buf[2048];
    vsnprintf(buf, sizeof buf, fmt, ap);
    size_t n = strlen(buf);
    while (n && buf[n - 1] == '\n') buf[--n] = 0;
    if (ctx) failure_note_event(ctx, buf);
    if (ctx && strcmp(buf, ctx->last_event) == 0) return;
    diag_log("%s\n", buf);
}

void frontend_fatal(connection_context* ctx, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_fatal(ctx, fmt, ap);
    va_end(ap);
}

void frontend_connection_fatal(connection_context* ctx, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_fatal(ctx, fmt, ap);
    va_end(ap);
}

void frontend_connection_failed(connection_context* ctx, const char* cause, const char* detail, int final) {
    if (ctx) failure_note(ctx, cause, detail, final != 0);
}

int frontend_accept_weak_algorithm(connection_context*) { return 1; }
int frontend_has_agent(connection_context*) { return 0; }
void frontend_user_abandoned(connection_context* ctx) { ctx->user_abandoned = 1; }
void frontend_login_refusal(connection_context* ctx, const char* cause) {
    snprintf(ctx->refusal, sizeof ctx->refusal, "%s", cause);
}
void frontend_host_key_refusal(connection_context* ctx, const char* cause) {
    failure_note(ctx, "hostkey", cause, true);
}
void frontend_warn_old_key_format(connection_context*) {}

entropy_pool* frontend_random_pool(connection_context* ctx) { return &ctx->random_pool; }
fd_watch_registry* frontend_fd_watch(connection_context* ctx) { return ctx->socket_registry; }
credential_cache* plugin_prompt_source::credentials() { return &ctx->credentials; }
bool plugin_prompt_source::has_resource() { return ctx && ctx->resource; }

bool plugin_prompt_source::mount_option(const char* key, kv::secret_string& out) {
    if (!ctx || !ctx->resource) return false;
    kv::secret_string buf(1024, '\0');
    if (!ctx->resource->settings.Read(key, buf.data(), uint32_t(buf.size()))) return false;
    out.assign(buf.c_str());
    return true;
}

// The interfaces of the layers below, made of the hooks above.

int plugin_frontend::deliver(int is_stderr, const void* data, size_t len) {
    return frontend_deliver(ctx, is_stderr, data, len);
}
int plugin_frontend::deliver_on(unsigned lane, int is_stderr, const void* data, size_t len) {
    return frontend_deliver_on(ctx, lane, is_stderr, data, len);
}
void plugin_frontend::log_event(const char* text) { frontend_log_event(ctx, text); }
void plugin_frontend::connection_fatal(const char* text) { frontend_connection_fatal(ctx, "%s", text); }
void plugin_frontend::connection_failed(const char* cause, const char* detail, int final) {
    frontend_connection_failed(ctx, cause, detail, final);
}
void plugin_frontend::user_abandoned() { frontend_user_abandoned(ctx); }
void plugin_frontend::login_refusal(const char* cause) { frontend_login_refusal(ctx, cause); }
void plugin_frontend::host_key_refusal(const char* cause) { frontend_host_key_refusal(ctx, cause); }
int plugin_frontend::answer_prompts(prompt_list* list) {
    list->frontend = &ctx->prompts;
    return ::answer_prompts(list, nullptr, 0);
}
char plugin_frontend::pop_up(const char* console_text, const char* dialog_text, const char* title,
                             const char* accepted) {
    return rmtsPopUp(console_text, dialog_text, title, accepted);
}
entropy_pool* plugin_frontend::random_pool() { return frontend_random_pool(ctx); }
fd_watch_registry* plugin_frontend::fd_watch() { return frontend_fd_watch(ctx); }
uint32_t plugin_frontend::tick_ms() { return frontend_tick_ms(); }
uint32_t plugin_frontend::timer_schedule(int ticks, timer_fn fn, void* timer_ctx) {
    return ::timer_schedule(ctx, ticks, fn, timer_ctx);
}
void plugin_frontend::timer_forget_context(void* timer_ctx) { ::timer_forget_context(ctx, timer_ctx); }

// The owner opens received packets (decryption and MAC, most of its work)
// without the lock, so that operations file requests and take replies
// meanwhile. Anyone else (a connection being set up) keeps it.
void plugin_frontend::unlocked(void (*fn)(void* arg), void* arg) {
    if (!ctx->stream_owned || std::this_thread::get_id() != ctx->owner.get_id()) return fn(arg);
    ctx->owner_unlocked = true;
    ctx->lock.unlock();
    fn(arg);
    ctx->lock.lock();
    ctx->owner_unlocked = false;
    if (ctx->unlocked_waited) {
        ctx->unlocked_waited = false;
        ctx->changed.notify_all();
    }
}

bool plugin_frontend::drains_elsewhere() {
    return ctx->stream_owned && !ctx->dead && std::this_thread::get_id() != ctx->owner.get_id();
}

int plugin_sftp_stream::send(const void* data, size_t len) { return frontend_send_on(ctx, lane, data, len); }
int plugin_sftp_stream::receive(void* buf, size_t len) { return frontend_receive_on(ctx, lane, buf, len); }
bool plugin_sftp_stream::stream_owned() { return frontend_stream_owned(ctx); }
int plugin_sftp_stream::wait_reply() { return frontend_wait_reply(ctx); }
