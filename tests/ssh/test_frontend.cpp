/*
 * Drives an SSH backend from a single thread, with poll and a timer map in place of a real event
 * loop. connect_session starts the backend and run_until then calls pump in short rounds; each
 * round fires due timers and dispatches ready descriptors, and the backend calls back into
 * connection_context with data, events and fatal messages. Tests read those records afterwards.
 * Settings must be filled by default_settings or by hand before connecting, and the context has to
 * outlive the backend handle it owns.
 */
#include "test_frontend.h"

#include <poll.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "common/fd_watch.h"
#include "common/ssh_settings.h"

connection_context::connection_context() : reg(fd_watch_new()) {}

connection_context::~connection_context() {
    // The backend goes first, while the registry and the timer map it can reach through this
    // object still exist.
    if (handle) be->free(handle);
    fd_watch_free(reg);
}

bool connection_context::pump(int timeout_ms) {
    uint32_t now = frontend_tick_ms();
    // The signed difference makes a timer due at or after its tick: at now 1000, due 1000 gives 0
    // and fires, due 1010 gives 10 and waits.
    while (!timers.empty() && int32_t(timers.begin()->first - now) <= 0) {
        auto t = timers.begin()->second;
        uint32_t due = timers.begin()->first;
        // Copied out and erased before the call, because the callback may add or forget timers and
        // so change the map.
        timers.erase(timers.begin());
        t.first(t.second, due);
    }
    // The watches are copied into a list first, since a dispatched handler may change the registry
    // while it would still be iterated.
    std::vector<pollfd> fds;
    int mask, iter;
    for (int fd = fd_watch_first(reg, &mask, &iter); fd >= 0; fd = fd_watch_next(reg, &mask, &iter)) {
        pollfd p{fd, 0, 0};
        if (mask & FD_WATCH_READ) p.events |= POLLIN;
        if (mask & FD_WATCH_WRITE) p.events |= POLLOUT;
        if (mask & FD_WATCH_EXCEPT) p.events |= POLLPRI;
        fds.push_back(p);
    }
    // Returns at once without waiting, and timers fired above do not count as activity.
    if (fds.empty()) return false;
    int n = poll(fds.data(), fds.size(), timeout_ms);
    if (n <= 0) return false;
    for (auto& p : fds) {
        if (p.revents & POLLPRI) fd_watch_dispatch(reg, p.fd, FD_WATCH_EXCEPT);
        // poll reports hang-up and error even when not asked for; passing them on as readable lets
        // the reader meet the end of the stream or the error.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) fd_watch_dispatch(reg, p.fd, FD_WATCH_READ);
        if (p.revents & (POLLOUT | POLLERR)) fd_watch_dispatch(reg, p.fd, FD_WATCH_WRITE);
    }
    return true;
}

bool connection_context::run_until(const std::function<bool()>& pred, int timeout_ms) {
    uint32_t start = frontend_tick_ms();
    while (!pred()) {
        // Unsigned subtraction keeps the elapsed time right when the tick wraps: start 0xFFFFFFF0
        // and now 0x10 give 32 ms.
        int left = timeout_ms - int(frontend_tick_ms() - start);
        if (left <= 0) return pred();
        // Rounds of at most 100 ms let pred and the timers be looked at again on a quiet socket. A
        // quiet round on a closed connection ends the wait early.
        if (!pump(left < 100 ? left : 100) && handle && !be->connected(handle)) return pred();
    }
    return true;
}

bool connection_context::has_event(const std::string& text) const {
    for (auto& e : events)
        if (e == text) return true;
    return false;
}

bool connection_context::has_event_prefix(const std::string& prefix) const {
    for (auto& e : events)
        if (e.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

std::string connection_context::event_log() const {
    std::string s;
    for (auto& e : events) s += e + "\n";
    // Fatal messages come after all events, so their place in the text says nothing about when
    // they arrived.
    for (auto& f : fatal) s += "FATAL: " + f + "\n";
    return s;
}

void default_settings(ssh_settings& s, const char* host, int port, const char* user) {
    // Whatever is not set below stays zero or empty, including the user name when user is null.
    memset(&s, 0, sizeof s);
    snprintf(s.host, sizeof s.host, "%s", host);
    s.port = port;
    s.tcp_nodelay = 1;
    snprintf(s.session_command, sizeof s.session_command, "sftp");
    s.command_is_subsystem = 1;
    s.suppress_pty = 1;
    s.fallback_command = SFTP_FALLBACK_COMMAND;
    int32_t kex[] = {KEX_DHGEX, KEX_DHGROUP14, KEX_DHGROUP1, KEX_WARN};
    memcpy(s.kex_order, kex, sizeof kex);
    int32_t ciphers[] = {CIPHER_AES, CIPHER_BLOWFISH, CIPHER_3DES, CIPHER_DES, CIPHER_ARCFOUR, CIPHER_WARN};
    memcpy(s.cipher_order, ciphers, sizeof ciphers);
    for (auto& m : s.server_bug_modes) m = BUG_AUTO;
    s.try_keyboard_interactive = 1;
    s.rekey_minutes = 60;
    s.protocol_preference = 2;
    if (user) snprintf(s.user_name, sizeof s.user_name, "%s", user);
}

bool connect_session(connection_context& ctx, const ssh_settings& s, int timeout_ms) {
    char* canonical = nullptr;
    const char* err = ctx.be->init(&ctx, &ctx.handle, &s, s.host, s.port, &canonical, 1, 0);
    // Released before the error check so that both paths free it; free accepts null.
    free(canonical);
    if (err) {
        ctx.fatal.push_back(std::string("init: ") + err);
        return false;
    }
    // The wait ends on success or on a closed connection, so sendok is asked once more to tell the
    // two apart.
    return ctx.run_until([&] { return ctx.be->sendok(ctx.handle) || !ctx.be->connected(ctx.handle); },
                         timeout_ms) &&
           ctx.be->sendok(ctx.handle);
}

void close_session(connection_context& ctx, int timeout_ms) {
    ctx.be->special(ctx.handle, TS_EOF);
    ctx.run_until([&] { return !ctx.be->connected(ctx.handle); }, timeout_ms);
}

// The front end.

int connection_context::deliver(int is_stderr, const void* data, size_t len) {
    (is_stderr ? shown : received).append(static_cast<const char*>(data), len);
    return 0;
}

// Stderr text of every lane joins the one shown string; a lane's own entry is created by its first
// data.
int connection_context::deliver_on(unsigned lane, int is_stderr, const void* data, size_t len) {
    (is_stderr ? shown : lane_received[lane]).append(static_cast<const char*>(data), len);
    return 0;
}

int connection_context::answer_prompts(prompt_list* list) {
    // The free answer_prompts gets only the list, so this pointer is its way back to the context.
    // The :: below is needed because the member hides the free function's name.
    list->frontend = &prompts;
    return ::answer_prompts(list, nullptr, 0);
}

char connection_context::pop_up(const char* console_text, const char* dialog_text, const char* title,
                                const char* accepted) {
    return rmtsPopUp(console_text, dialog_text, title, accepted);
}

uint32_t connection_context::timer_schedule(int ticks, timer_fn fn, void* timer_ctx) {
    uint32_t due = frontend_tick_ms() + uint32_t(ticks);
    // A multimap, so timers due on the same tick coexist and fire in the order they were added.
    timers.emplace(due, std::make_pair(fn, timer_ctx));
    return due;
}

void connection_context::timer_forget_context(void* timer_ctx) {
    for (auto it = timers.begin(); it != timers.end();) {
        // erase returns the next iterator, as the erased one is no longer valid.
        if (it->second.second == timer_ctx) it = timers.erase(it);
        else ++it;
    }
}

// What the real answer_prompts and the pop-ups ask of the front end (the popup test).

uint32_t frontend_tick_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Milliseconds cut to 32 bits, wrapping after about 49.7 days: 5 s and 250000000 ns give 5250.
    return uint32_t(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
}

credential_cache* test_prompt_source::credentials() { return &ctx->credentials; }
bool test_prompt_source::mount_option(const char* key, kv::secret_string& out) {
    auto it = ctx->mount_options.find(key);
    // A missing key leaves out untouched.
    if (it == ctx->mount_options.end()) return false;
    out = it->second.c_str();
    return true;
}
