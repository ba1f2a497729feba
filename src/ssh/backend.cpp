// The back-end operation table of the SSH layer, the connection record's life,
// the close sequence and the one fatal path.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fd_watch.h"
#include "ssh/backend.h"
#include "ssh/crypto_glue.h"
#include "ssh/ssh.h"
#include "ssh/ssh1.h"
#include "ssh/frontend.h"

namespace {

// Formats in two passes: the first only measures, on a copy because a va_list cannot be reused
// once vsnprintf has consumed it. "%d" with 1234 measures 4, and the second pass writes 5 bytes,
// the last being the terminator std::string already has room for. A formatting error gives an
// empty string.
std::string vformat(const char* fmt, va_list ap) {
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    std::string s(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) vsnprintf(s.data(), s.size() + 1, fmt, ap);
    return s;
}

// Common end for a close reported by the socket and one made by ssh_terminate. The connection is
// shut down first, so the front end hears of it when the state is already closed. A given error
// text takes precedence over the two default ones.
void socket_closing(ssh_conn* c, const char* error) {
    ssh_do_close(c, false);
    std::string text = error ? error
                             : c->close_expected ? "Server closed network connection"
                                                 : "Server unexpectedly closed network connection";
    // An orderly close without a recorded exit status counts as success; a status already set is
    // kept.
    if (c->close_expected && c->clean_exit && c->exitcode < 0) c->exitcode = 0;
    ssh_logevent(c, "%s", text.c_str());
    // Only a close that is both expected and clean stays a mere log line. An expected but unclean
    // one is still reported as fatal.
    if (!c->close_expected || !c->clean_exit) c->frontend->connection_fatal(text.c_str());
}

void on_log(void* ctx, int kind, const char* address, int port, const char* error, int) {
    auto* c = static_cast<ssh_conn*>(ctx);
    if (kind == 0) ssh_logevent(c, "Connecting to %s port %d", address, port);
    else ssh_logevent(c, "Failed to connect to %s: %s", address, error ? error : "");
}

void on_closing(void* ctx, const char* error, int) { socket_closing(static_cast<ssh_conn*>(ctx), error); }

// Returns 1 while the connection lives and 0 once it is closed. The bytes may have closed it
// already through bombout, so ssh_do_close can run a second time here and has to tolerate that.
int on_receive(void* ctx, int, const uint8_t* data, size_t len) {
    auto* c = static_cast<ssh_conn*>(ctx);
    ssh_receive_bytes(c, data, len);
    if (c->state == SSH_STATE_CLOSED) {
        ssh_do_close(c, true);
        return 0;
    }
    return 1;
}

// The socket took some of the backlog: the channels' data may follow.
void on_sent(void* ctx, size_t) {
    auto* c = static_cast<ssh_conn*>(ctx);
    if (c->send_room && !ssh_closed(c)) c->send_room(c);
}

void on_noise(void* ctx, int32_t code) { glue_add_noise(static_cast<ssh_conn*>(ctx)->pool, code); }

// Returns an error text if the lookup fails, otherwise whatever ssh_transport_connect returns. The
// handle is stored before the lookup, so a failed start still leaves the caller a record to pass
// to ssh_free.
const char* ssh_init(ssh_frontend* frontend, void** handle, const ssh_settings* settings,
                     const char* host, int port, char** canonical_host, int nodelay, int keepalive) {
    auto* c = new ssh_conn;
    c->frontend = frontend;
    c->cfg = *settings;
    // The settings are copied as they are, so a text that fills its array would have no
    // terminator; the last byte of each is forced to zero.
    c->cfg.host[sizeof c->cfg.host - 1] = 0;
    c->cfg.user_name[sizeof c->cfg.user_name - 1] = 0;
    c->cfg.key_file[sizeof c->cfg.key_file - 1] = 0;
    c->cfg.rekey_volume[sizeof c->cfg.rekey_volume - 1] = 0;
    bufchain_init(&c->banner);
    c->host = host ? host : "";
    // Only a negative port selects 22; 0 is passed on unchanged.
    c->port = port < 0 ? 22 : port;
    c->pool = frontend->random_pool();
    // This reference is paired with glue_pool_unref in ssh_free.
    glue_pool_ref(c->pool);
    *handle = c;

    const char* suffix = c->cfg.address_family == 1 ? " (IPv4)" : c->cfg.address_family == 2 ? " (IPv6)" : "";
    ssh_logevent(c, "Looking up host \"%s\"%s", c->host.c_str(), suffix);
    std::string canonical;
    sk_address* addr = sk_resolve(c->host.c_str(), &canonical, c->cfg.address_family);
    if (addr->error) {
        // Read out before the release, because addr must not be touched after it.
        const char* err = addr->error;
        sk_release_address(addr);
        return err;
    }
    // Written only when the lookup succeeded. The copy comes from strdup, so it has to be released
    // with free.
    if (canonical_host) *canonical_host = strdup(canonical.c_str());
    sk_owner owner;
    owner.ctx = c;
    owner.on_log = on_log;
    owner.on_closing = on_closing;
    owner.on_receive = on_receive;
    owner.on_sent = on_sent;
    owner.on_noise = on_noise;
    return ssh_transport_connect(c, addr, nodelay != 0, keepalive != 0, owner);
}

// Accepts null. The timer, keepalive and channel calls repeat work of ssh_do_close because that is
// skipped when no socket is open. The front end must still exist here, and the pool reference goes
// just before the record that holds it.
void ssh_free(void* handle) {
    auto* c = static_cast<ssh_conn*>(handle);
    if (!c) return;
    if (ssh_socket_open(c)) ssh_do_close(c, true);
    c->frontend->timer_forget_context(c);
    ssh2_keepalive_stop(c);
    ssh2_channels_free(c);
    ssh1_free(c);
    bufchain_clear(&c->banner);
    glue_pool_unref(c->pool);
    delete c;
}

void ssh_reconfig(void* handle, const ssh_settings* settings) {
    auto* c = static_cast<ssh_conn*>(handle);
    if (c && settings) c->cfg = *settings;
}

// Bytes still queued on the main channel, capped at INT_MAX to fit the return type; 0 without an
// open socket or a main channel.
int ssh_sendbuffer(void* handle) {
    auto* c = static_cast<ssh_conn*>(handle);
    if (!c || !ssh_socket_open(c) || !c->mainchan) return 0;
    size_t n = bufchain_size(&c->mainchan->output);
    return n > INT_MAX ? INT_MAX : int(n);
}

// Returns the backlog left after queuing, not the bytes accepted; version 1 always reports 0. A
// negative len is refused before the cast to size_t would turn it into a huge one.
int ssh_send(void* handle, const char* data, int len) {
    auto* c = static_cast<ssh_conn*>(handle);
    if (!c || !ssh_socket_open(c) || len < 0) return 0;
    if (c->version == 1) {
        ssh1_send_data(c, data, size_t(len));
        return 0;
    }
    ssh2_channel_send_data(c, data, size_t(len));
    return ssh_sendbuffer(handle);
}

void ssh_size(void*, int, int) {}

void ssh_special(void* handle, int code) {
    auto* c = static_cast<ssh_conn*>(handle);
    if (c && code == TS_EOF) ssh_send_eof(c);
}

const void* ssh_get_specials(void*) { return nullptr; }
int ssh_connected(void* handle) { return ssh_socket_open(static_cast<ssh_conn*>(handle)); }
// Gives -1 while the socket is open, INT_MAX if it closed without an exit status, and otherwise
// the status itself.
int ssh_exitcode(void* handle) {
    auto* c = static_cast<ssh_conn*>(handle);
    if (ssh_socket_open(c)) return -1;
    return c->exitcode < 0 ? INT_MAX : c->exitcode;
}
int ssh_sendok(void* handle) { return static_cast<ssh_conn*>(handle)->send_ok; }
int ssh_ldisc(void*, int) { return 0; }
void ssh_provide_ldisc(void*, void*) {}
void ssh_provide_logctx(void*, void*) {}
void ssh_unthrottle(void*, int) {}
int ssh_cfg_info(void* handle) { return static_cast<ssh_conn*>(handle)->version; }

// Lanes need version 2, a main channel and a finished login, that is, the session stage. On
// success the result is the number asked for; ssh_lane_state tells how each one stands.
int ssh_open_lanes(void* handle, int count) {
    auto* c = static_cast<ssh_conn*>(handle);
    if (!c || !ssh_socket_open(c) || c->version != 2 || !c->mainchan || c->auth != auth_stage::session || count <= 0) return 0;
    ssh2_open_lanes(c, count);
    return count;
}
int ssh_lane_state(void* handle, int lane) {
    auto* c = static_cast<ssh_conn*>(handle);
    return c && ssh_socket_open(c) && c->version == 2 ? ssh2_lane_state(c, lane) : -1;
}
// The result is 0 or -1, not a byte count as a caller might expect from a send.
int ssh_send_on(void* handle, int lane, const char* data, int len) {
    auto* c = static_cast<ssh_conn*>(handle);
    if (!c || !ssh_socket_open(c) || c->version != 2 || len < 0) return -1;
    return ssh2_lane_send(c, lane, data, size_t(len)) ? 0 : -1;
}
// Runs the same hook as on_sent, without waiting for the socket to take bytes.
void ssh_flush(void* handle) {
    auto* c = static_cast<ssh_conn*>(handle);
    if (c && ssh_socket_open(c) && c->send_room && !ssh_closed(c)) c->send_room(c);
}

}  // namespace

// Filled by position, so the entries must keep the member order of backend_alg, with the port 22
// between ssh_cfg_info and ssh_open_lanes.
const backend_alg ssh_backend = {
    ssh_init, ssh_free, ssh_reconfig, ssh_send, ssh_sendbuffer, ssh_size, ssh_special, ssh_get_specials,
    ssh_connected, ssh_exitcode, ssh_sendok, ssh_ldisc, ssh_provide_ldisc, ssh_provide_logctx,
    ssh_unthrottle, ssh_cfg_info, 22, ssh_open_lanes, ssh_lane_state, ssh_send_on, ssh_flush,
};

void ssh_logevent(ssh_conn* c, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    c->frontend->log_event(s.c_str());
}

void ssh_show(ssh_conn* c, const char* text) { c->frontend->deliver(1, text, strlen(text)); }

bool ssh_closed(const ssh_conn* c) { return c->state == SSH_STATE_CLOSED; }

// The text is built before the close, while arguments that point into channel data are still
// valid. On a closed connection it returns silently, so follow-up errors do not reach the user.
void bombout(ssh_conn* c, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    if (ssh_closed(c)) return;
    ssh_do_close(c, false);
    ssh_logevent(c, "%s", s.c_str());
    c->frontend->connection_fatal(s.c_str());
}

// The state changes first, so code run by the later steps already sees a closed connection. The
// flag is ignored. The result tells whether a socket was open, and the record itself stays until
// ssh_free.
bool ssh_do_close(ssh_conn* c, bool) {
    c->state = SSH_STATE_CLOSED;
    c->send_ok = false;
    c->frontend->timer_forget_context(c);
    ssh2_keepalive_stop(c);
    bool had_socket = ssh_socket_close(c);
    ssh2_channels_free(c);
    return had_socket;
}

// local_reason is what the user sees and wins over message, which is what the peer is sent. With
// "idle" and "bye" the log says "Disconnected: idle" while the server gets "bye". Without a
// message nothing is sent.
void ssh_terminate(ssh_conn* c, const char* local_reason, const char* message, int code, bool clean) {
    std::string text = local_reason ? std::string("Disconnected: ") + local_reason
                       : message    ? std::string("Disconnected: ") + message
                                    : std::string("Disconnected");
    if (ssh_closed(c)) return;
    if (message && ssh_socket_open(c) && c->version == 1) {
        ssh1_send_disconnect(c, message);
    } else if (message && ssh_socket_open(c) && !ssh_closed(c)) {
        pkt_builder b(SSH2_MSG_DISCONNECT);
        b.put_uint32(uint32_t(code));
        b.put_string(message);
        b.put_string("en");
        ssh2_send_now(c, b.take());
    }
    // Both flags must be set before socket_closing reads them: clean turns a missing exit status
    // into 0 and keeps the close from being reported as fatal.
    c->close_expected = true;
    c->clean_exit = clean;
    socket_closing(c, text.c_str());
}

uint8_t ssh_random_byte(ssh_conn* c) { return glue_random_byte(c->pool); }
